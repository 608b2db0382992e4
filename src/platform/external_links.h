// What web content may hand to the desktop's URL handler, and when. The
// harness window shows pages that an AI agent wrote, so neither its texts nor
// its timing are trusted.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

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
};

// The user's input that a window has not spent yet. WebKit counts everything
// a page does within a while of a click (timers, fetch chains) as that click,
// so the window keeps its own account of real clicks.
struct GestureState {
  bool armed = false;  // a real click (or Enter), unused
  // The click went into a navigation inside the site; a server redirect of
  // that top-frame navigation, or the download it turns into, still belongs to it.
  bool inside_navigation = false;
};

enum class NavigationVerdict {
  Load,    // let WebKit go on
  Ignore,  // stop it; nothing is launched
  Launch,  // stop it and hand the address to the system's handler
};

// Decides one navigation and spends the gesture it uses: one real click gives
// at most one launch (or one download), whatever frames, redirects or fetches follow.
NavigationVerdict decide_navigation(const Navigation& nav, GestureState& gesture);

// Whether a download may go ahead: only one a click started; spends the click.
bool spend_for_download(GestureState& gesture);

}  // namespace qm::platform
