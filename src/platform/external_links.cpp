/*
 * Checks the addresses a page asks the desktop to open, and keeps each window's account of real
 * presses that decides which navigations and downloads may use them. Addresses go through
 * external_scheme_of, then in_external_scope as a quick filter or check_external_uri as the full
 * check, with host_of for http and https. The shell reports input through note_click and
 * note_key_press, which add credits; decide_navigation and spend_for_download erase them;
 * note_download_answer and end_navigations move or drop credits of navigations inside the site.
 * Every call that takes a time first drops expired credits, so all times must come from the same
 * monotonic clock.
 */
#include "platform/external_links.h"

#include "base/ascii.h"

#include <algorithm>

namespace qm::platform {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Unreserved, reserved and '%': everything else must be percent-encoded.
bool is_uri_char(char c) {
  if (is_alpha(c) || is_digit(c)) return true;
  // '%' passes here; the caller checks the two hex digits that must follow it.
  static constexpr std::string_view kOthers = "-._~:/?#[]@!$&'()*+,;=%";
  return kOthers.find(c) != std::string_view::npos;
}

// The host of "//authority..." after an http(s) scheme, without user info and port.
std::string_view host_of(std::string_view rest) {
  if (!rest.starts_with("//")) return {};
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the user info, so "//a@b@host" yields "host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // An IPv6 literal keeps its brackets: "//[::1]:8080/" yields "[::1]"; an unclosed bracket yields
  // an empty host, which fails the host check.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    return close == std::string_view::npos ? std::string_view{} : authority.substr(0, close + 1);
  }
  // "//example.org:443" yields "example.org"; "//:80" yields an empty host.
  return authority.substr(0, authority.find(':'));
}

}  // namespace

const ExternalScheme* external_scheme_of(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos) return nullptr;
  // Only the text before the first colon is compared, ignoring ASCII case.
  for (const auto& s : kExternalSchemes)
    if (base::iequals_ascii(uri.substr(0, colon), s.name)) return &s;
  return nullptr;
}

bool in_external_scope(std::string_view uri) {
  const ExternalScheme* scheme = external_scheme_of(uri);
  // A hierarchical scheme needs "//" right after "name:", so "http:foo" is out of scope while
  // "mailto:x" is in.
  return scheme && (!scheme->hierarchical || uri.substr(scheme->name.size() + 1).starts_with("//"));
}

std::expected<void, std::string> check_external_uri(std::string_view uri) {
  if (uri.empty()) return std::unexpected(std::string("not a URI: empty"));
  for (std::size_t i = 0; i < uri.size(); ++i) {
    char c = uri[i];
    auto byte = static_cast<unsigned char>(c);
    // 0x20 is the space; bytes of 0x80 and above fail is_uri_char below, so non-ASCII text must
    // arrive percent-encoded.
    if (byte <= 0x20 || byte == 0x7f)
      return std::unexpected("not a URI: white space or control character at " + std::to_string(i));
    if (!is_uri_char(c)) return std::unexpected("not a URI: character not allowed at " + std::to_string(i));
    // i + 2 >= size means fewer than two characters follow, so a trailing "%4" fails.
    if (c == '%' && (i + 2 >= uri.size() || !is_hex(uri[i + 1]) || !is_hex(uri[i + 2])))
      return std::unexpected("not a URI: bad escape at " + std::to_string(i));
  }
  auto colon = uri.find(':');
  // The character loop has already run, so a bad character is reported before a missing scheme; a
  // scheme must start with a letter, so "1http:" fails here.
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(uri[0]))
    return std::unexpected(std::string("not a URI: no scheme"));
  const ExternalScheme* scheme = external_scheme_of(uri);
  // The error shows the scheme lowercased.
  if (!scheme) return std::unexpected("scheme not allowed: " + base::lower_ascii(uri.substr(0, colon)));
  if (scheme->hierarchical && host_of(uri.substr(colon + 1)).empty())
    return std::unexpected(std::string("not a URI: no host"));
  return {};
}

bool is_new_click(std::optional<std::uint32_t> last_press, std::uint32_t press, std::uint32_t double_click_ms) {
  // The unsigned subtraction wraps with the 32-bit GDK clock: last press 4294967290 and press 10
  // differ by 16 ms.
  return !last_press || static_cast<std::uint32_t>(press - *last_press) > double_click_ms;
}

namespace {

// Credits past their time are gone before anything is decided.
void drop_expired(GestureState& gesture, GestureClock now) {
  std::erase_if(gesture.credits, [now](const Credit& c) {
    // The lifetime counts from the press, not from when the credit was spent.
    return now - c.pressed > (c.stage == Credit::Stage::Unspent ? kCreditLifetime : kNavigationCreditLifetime);
  });
}

void drop_unspent(GestureState& gesture) {
  std::erase_if(gesture.credits, [](const Credit& c) { return c.stage == Credit::Stage::Unspent; });
}

// The unspent press that this navigation may use: WebKit must report the
// user's gesture, and Enter counts only for a link it follows.
std::vector<Credit>::iterator unspent_for(const Navigation& nav, GestureState& gesture) {
  // Without WebKit's gesture flag no credit applies, however recent the press.
  if (!nav.user_gesture) return gesture.credits.end();
  return std::ranges::find_if(gesture.credits, [&nav](const Credit& c) {
    // An Enter credit serves only a followed link; a click credit serves any navigation.
    return c.stage == Credit::Stage::Unspent && (c.kind == Credit::Kind::Click || nav.link_activation);
  });
}

// Credits are appended in press order, so the first match is the oldest.
std::vector<Credit>::iterator oldest_at(GestureState& gesture, Credit::Stage stage) {
  return std::ranges::find_if(gesture.credits, [stage](const Credit& c) { return c.stage == stage; });
}

}  // namespace

void note_click(GestureState& gesture, GestureClock now) {
  drop_expired(gesture, now);
  // All unspent credits go before the new one is added, so at most one unspent credit exists;
  // credits already navigating or downloading stay.
  drop_unspent(gesture);
  gesture.credits.push_back({.kind = Credit::Kind::Click, .pressed = now});
}

void note_key_press(GestureState& gesture, bool enter, GestureClock now) {
  drop_expired(gesture, now);
  drop_unspent(gesture);
  // Any key, Enter or not, has already cleared the unspent credits above.
  if (!enter) return;
  // enter_held blocks auto-repeat until note_key_release or note_focus_lost clears it.
  if (!gesture.enter_held) gesture.credits.push_back({.kind = Credit::Kind::Enter, .pressed = now});
  gesture.enter_held = true;
}

void note_key_release(GestureState& gesture, bool enter) {
  if (enter) gesture.enter_held = false;
}

void note_focus_lost(GestureState& gesture) { gesture.enter_held = false; }

void note_download_answer(GestureState& gesture, GestureClock now) {
  drop_expired(gesture, now);
  // Only the oldest navigating credit moves; later ones still wait for their own answers.
  if (auto credit = oldest_at(gesture, Credit::Stage::Navigating); credit != gesture.credits.end()) {
    credit->stage = Credit::Stage::Downloading;
  }
}

void end_navigations(GestureState& gesture) {
  std::erase_if(gesture.credits, [](const Credit& c) { return c.stage == Credit::Stage::Navigating; });
}

NavigationVerdict decide_navigation(const Navigation& nav, GestureState& gesture, GestureClock now) {
  drop_expired(gesture, now);
  // Inside the site a navigation always loads; a fresh one (not a redirect) turns the unspent
  // credit into Navigating so a later redirect out or download can still use it.
  if (nav.stays_inside && !nav.new_window) {
    // The press's own navigation inside the site: it may still redirect out once.
    if (!nav.redirect) {
      if (auto credit = unspent_for(nav, gesture); credit != gesture.credits.end()) {
        credit->stage = Credit::Stage::Navigating;
      }
    }
    return NavigationVerdict::Load;
  }
  if (nav.redirect) {
    // A top-frame redirect out of the site launches once per navigating credit; erasing it stops a
    // second redirect of the chain from launching too.
    if (nav.top_frame_redirect && nav.user_gesture) {
      if (auto credit = oldest_at(gesture, Credit::Stage::Navigating); credit != gesture.credits.end()) {
        gesture.credits.erase(credit);
        return NavigationVerdict::Launch;
      }
    }
    // A top frame leaving the site is never loaded; a frame's redirect goes on
    // to its response, which decides what a frame may show.
    return nav.decided_at_response && !nav.top_frame_redirect ? NavigationVerdict::Load : NavigationVerdict::Ignore;
  }
  // A navigation out of the site with an unspent credit opens in the system's handler and uses up
  // that press.
  if (auto credit = unspent_for(nav, gesture); credit != gesture.credits.end()) {
    gesture.credits.erase(credit);
    return NavigationVerdict::Launch;
  }
  // A new window without a credit is never opened, not even when decided_at_response is set.
  if (nav.new_window) return NavigationVerdict::Ignore;
  return nav.decided_at_response ? NavigationVerdict::Load : NavigationVerdict::Ignore;
}

bool spend_for_download(GestureState& gesture, GestureClock now) {
  drop_expired(gesture, now);
  // The press whose navigation was answered with this download, else one
  // still navigating, else a click (Enter starts a download only through a
  // link it followed).
  auto credit = oldest_at(gesture, Credit::Stage::Downloading);
  // A credit already Downloading is preferred, so a press whose navigation was answered with a
  // download is the one spent.
  if (credit == gesture.credits.end()) credit = oldest_at(gesture, Credit::Stage::Navigating);
  if (credit == gesture.credits.end()) {
    credit = std::ranges::find_if(gesture.credits, [](const Credit& c) { return c.kind == Credit::Kind::Click; });
  }
  // No credit of any kind means the download did not come from a real press.
  if (credit == gesture.credits.end()) return false;
  gesture.credits.erase(credit);
  return true;
}

}  // namespace qm::platform
