/*
 * Builds and sends requests to the account service and reads its replies. account_request sets the
 * shared URL form and limits. The AccountCall overload of account_send adds the method, query,
 * JSON body, bearer and timeouts, then passes the request to the other overload. That overload
 * refuses to send unless check_base accepts the configured base URL, using is_loopback_host to
 * decide which plain-http bases pass.
 */
#include "core/account_api.h"

#include "base/bounded_json.h"
#include "base/text.h"

namespace qm::core {

std::string account_url(const BuildSettings& settings, std::string_view path) {
  std::string url = settings.account_base_url;
  url += "/api/v1/";
  url.append(path);
  return url;
}

namespace {

bool is_loopback_ipv4(std::string_view host) {
  int parts = 0;
  int first = -1;
  std::size_t i = 0;
  while (i <= host.size()) {
    std::size_t j = host.find('.', i);
    if (j == std::string_view::npos) j = host.size();
    auto octet = host.substr(i, j - i);
    if (octet.empty() || octet.size() > 3) return false;
    int value = 0;
    for (char c : octet) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    i = j + 1;
    if (j == host.size()) break;
  }
  return parts == 4 && first == 127;
}

// The token travels to this base, so it must be https; plain http only on
// this machine (tests and local stand-ins).
std::optional<std::string> check_base(std::string_view base) {
  std::string b = base::lower_ascii(base);
  if (b.starts_with("https://")) return std::nullopt;
  if (!b.starts_with("http://")) return "账号服务地址无效: " + std::string(base);
  std::string_view rest = std::string_view(b).substr(7);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return "账号服务地址无效: " + std::string(base);
  std::string_view host;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return "账号服务地址无效: " + std::string(base);
    host = authority.substr(0, close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (is_loopback_host(host)) return std::nullopt;
  return "账号服务地址必须使用 HTTPS: " + std::string(base);
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  std::string h = base::lower_ascii(host);
  return h == "localhost" || h == "[::1]" || is_loopback_ipv4(h);
}

platform::HttpRequest account_request(const BuildSettings& settings, std::string_view path_and_query) {
  platform::HttpRequest req;
  req.url = account_url(settings, path_and_query);
  req.connect_timeout = kConnectLimit;
  req.stall_timeout = settings.http_stall_limit;
  req.max_body = kMaxJsonReply;
  return req;
}

std::expected<platform::HttpResponse, platform::HttpError> account_send(const BuildSettings& settings,
                                                                       const platform::HttpRequest& request) {
  // The check is on the configured base, not on request.url, so it covers requests that
  // account_request built from the same settings.
  if (auto bad = check_base(settings.account_base_url)) {
    return std::unexpected(platform::HttpError{platform::HttpErrorKind::Setup, *bad});
  }
  return platform::http_send(request);
}

std::expected<platform::HttpResponse, platform::HttpError> account_send(const BuildSettings& settings,
                                                                       const AccountCall& call) {
  std::string path = call.path;
  if (call.query && !call.query->empty()) path += "?" + *call.query;
  platform::HttpRequest req = account_request(settings, path);
  req.method = call.method;
  if (call.body) {
    req.headers.emplace_back("Content-Type", "application/json");
    // Compact dump; with the replace handler, invalid UTF-8 in strings becomes U+FFFD instead of
    // throwing.
    req.body = call.body->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  req.bearer = call.bearer;
  req.total_timeout = call.timeout;
  if (call.connect_timeout) req.connect_timeout = call.connect_timeout;
  return account_send(settings, req);
}

std::optional<std::string> reply_error_text(std::string_view body) {
  auto parsed = base::parse_bounded_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("error");
  if (it == parsed->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Every byte outside the unreserved set is encoded with upper-case hex, '&' and '=' included: a
// space gives "%20", and the bytes C3 A9 give "%C3%A9".
std::string url_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace qm::core
