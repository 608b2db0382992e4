#include "platform/external_links.h"

#include "platform/ascii.h"

namespace qm::platform {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Unreserved, reserved and '%': everything else must be percent-encoded.
bool is_uri_char(char c) {
  if (is_alpha(c) || is_digit(c)) return true;
  static constexpr std::string_view kOthers = "-._~:/?#[]@!$&'()*+,;=%";
  return kOthers.find(c) != std::string_view::npos;
}

// The host of "//authority..." after an http(s) scheme, without user info and port.
std::string_view host_of(std::string_view rest) {
  if (!rest.starts_with("//")) return {};
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    return close == std::string_view::npos ? std::string_view{} : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

}  // namespace

const ExternalScheme* external_scheme_of(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos) return nullptr;
  for (const auto& s : kExternalSchemes)
    if (iequals_ascii(uri.substr(0, colon), s.name)) return &s;
  return nullptr;
}

bool in_external_scope(std::string_view uri) {
  const ExternalScheme* scheme = external_scheme_of(uri);
  return scheme && (!scheme->hierarchical || uri.substr(scheme->name.size() + 1).starts_with("//"));
}

std::expected<void, std::string> check_external_uri(std::string_view uri) {
  if (uri.empty()) return std::unexpected(std::string("not a URI: empty"));
  for (std::size_t i = 0; i < uri.size(); ++i) {
    char c = uri[i];
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f)
      return std::unexpected("not a URI: white space or control character at " + std::to_string(i));
    if (!is_uri_char(c)) return std::unexpected("not a URI: character not allowed at " + std::to_string(i));
    if (c == '%' && (i + 2 >= uri.size() || !is_hex(uri[i + 1]) || !is_hex(uri[i + 2])))
      return std::unexpected("not a URI: bad escape at " + std::to_string(i));
  }
  auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(uri[0]))
    return std::unexpected(std::string("not a URI: no scheme"));
  const ExternalScheme* scheme = external_scheme_of(uri);
  if (!scheme) return std::unexpected("scheme not allowed: " + lower_ascii(uri.substr(0, colon)));
  if (scheme->hierarchical && host_of(uri.substr(colon + 1)).empty())
    return std::unexpected(std::string("not a URI: no host"));
  return {};
}

bool is_new_click(std::optional<std::uint32_t> last_press, std::uint32_t press, std::uint32_t double_click_ms) {
  return !last_press || static_cast<std::uint32_t>(press - *last_press) > double_click_ms;
}

NavigationVerdict decide_navigation(const Navigation& nav, GestureState& gesture) {
  if (nav.stays_inside && !nav.new_window) {
    // The click's own navigation inside the site: it may still redirect out once.
    if (!nav.redirect && nav.user_gesture && gesture.armed) {
      gesture.armed = false;
      gesture.inside_navigation = true;
    }
    return NavigationVerdict::Load;
  }
  if (nav.redirect) {
    if (nav.top_frame_redirect && nav.user_gesture && gesture.inside_navigation) {
      gesture.inside_navigation = false;
      return NavigationVerdict::Launch;
    }
    // A top frame leaving the site is never loaded; a frame's redirect goes on
    // to its response, which decides what a frame may show.
    return nav.decided_at_response && !nav.top_frame_redirect ? NavigationVerdict::Load : NavigationVerdict::Ignore;
  }
  if (nav.user_gesture && gesture.armed) {
    gesture = {};
    return NavigationVerdict::Launch;
  }
  if (nav.new_window) return NavigationVerdict::Ignore;
  return nav.decided_at_response ? NavigationVerdict::Load : NavigationVerdict::Ignore;
}

bool spend_for_download(GestureState& gesture) {
  bool earned = gesture.armed || gesture.inside_navigation;
  gesture = {};
  return earned;
}

}  // namespace qm::platform
