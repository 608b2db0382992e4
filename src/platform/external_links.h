// What web content may hand to the desktop's URL handler, and when. The
// harness window shows pages that an AI agent wrote, so neither its texts nor
// its timing are trusted.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

// The schemes whose addresses may go to the system's handler. A scheme is
// compared without regard to case (RFC 3986, 3.1), so "HTTPS:" is "https:".
struct ExternalScheme {
  std::string_view name;
  bool hierarchical;  // "name://" and a host follow
};
inline constexpr std::array<ExternalScheme, 4> kExternalSchemes{{
    {"mailto", false},
    {"tel", false},
    {"http", true},
    {"https", true},
}};

// The row of uri's scheme, or nullptr when it has none of them.
const ExternalScheme* external_scheme_of(std::string_view uri);

// The quick test of a page's request to open an address: one of the schemes
// above, and "//" after a hierarchical one ("http://*", "mailto:*").
bool in_external_scope(std::string_view uri);

// A URI that may go to the system's handler: only the characters of RFC 3986
// (printable ASCII, so no white space or control characters) with well-formed
// percent escapes, a scheme of kExternalSchemes, and for http and https a
// host. The error says what is wrong.
std::expected<void, std::string> check_external_uri(std::string_view uri);

// Whether a button press is a click of its own rather than the second press
// of a double click (GDK event times in ms, which wrap; the desktop's double
// click time). A double click on a link is one click: it opens one program.
bool is_new_click(std::optional<std::uint32_t> last_press, std::uint32_t press, std::uint32_t double_click_ms);

// One navigation of a page, as the shell sees it when WebKit asks.
struct Navigation {
  bool new_window = false;    // asks for a new top-level window (target=_blank, window.open)
  bool redirect = false;      // a server's redirect of an earlier navigation
  bool user_gesture = false;  // WebKit: started while the page handled the user's input
  // For a redirect: it is the top frame's (WebKit has already moved the view's
  // address to its target; a frame's redirect leaves that address alone).
  bool top_frame_redirect = false;
  bool stays_inside = false;  // the window's own site (the app, or the harness's origin)
  // http(s), data and blob: the response decision can still tell the top
  // frame from a sub frame, so such a load may go on that far.
  bool decided_at_response = false;
  // WebKit: a link was followed (clicked, or Enter on it). Not a script's
  // location change, nor a form sent, nor a window a script opens.
  bool link_activation = false;
};

// The window's clock for its credits: monotonic, in ms.
using GestureClock = std::chrono::milliseconds;

// How long a press may be spent by the navigation it starts. A real link is
// decided in a few ms; WebKit counts anything the page does for a while
// after (timers, fetch answers) as the same gesture, and that must not be.
inline constexpr GestureClock kCreditLifetime{1000};
// How long the navigation a press started inside the site may still turn into
// a redirect out or a download: a slow server's answer still belongs to it.
inline constexpr GestureClock kNavigationCreditLifetime{10000};

// One real press that no navigation or download has spent yet.
struct Credit {
  enum class Kind { Click, Enter };
  Kind kind = Kind::Click;
  GestureClock pressed{};
  enum class Stage {
    Unspent,
    // Spent on a navigation inside the site: only a server redirect of it, or
    // the download it turns into, may still use it.
    Navigating,
    // That navigation was answered with a download: only the download may use
    // it (WebKit may end the load before it reports the download).
    Downloading,
  };
  Stage stage = Stage::Unspent;
};

// The user's input that a window has not spent yet. WebKit counts everything
// a page does within a while of a press as that press, so the window keeps its
// own account of real presses, each its own credit.
struct GestureState {
  std::vector<Credit> credits;
  bool enter_held = false;  // an Enter press not released yet: what follows is auto-repeat
};

// A button press that is a click of its own (see is_new_click). The latest
// input is what WebKit's gesture stands for, so an earlier unspent press goes.
void note_click(GestureState& gesture, GestureClock now);
// A key press: any key ends the unspent presses before it; Enter earns a
// credit, once per press (auto-repeat without a release earns nothing).
void note_key_press(GestureState& gesture, bool enter, GestureClock now);
void note_key_release(GestureState& gesture, bool enter);
// The window lost the keyboard: a release may never come.
void note_focus_lost(GestureState& gesture);
// A navigation of the site was answered with a download: the oldest press
// still navigating now belongs to that download alone.
void note_download_answer(GestureState& gesture, GestureClock now);
// The window's top-frame load is over (committed, failed or stopped, as with
// a 204 answer): no redirect or download of it can follow.
void end_navigations(GestureState& gesture);

enum class NavigationVerdict {
  Load,    // let WebKit go on
  Ignore,  // stop it; nothing is launched
  Launch,  // stop it and hand the address to the system's handler
};

// Decides one navigation and spends the credit it uses: one real press gives
// at most one launch (or one download), whatever frames, redirects or fetches
// follow, and only within kCreditLifetime of the press. Enter counts only for
// a link it follows.
NavigationVerdict decide_navigation(const Navigation& nav, GestureState& gesture, GestureClock now);

// Whether a download may go ahead: only one a press started; spends that
// press's credit and no other.
bool spend_for_download(GestureState& gesture, GestureClock now);

}  // namespace qm::platform
