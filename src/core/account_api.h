// Requests to the account service: ACCOUNT_BASE_URL + "/api/v1/" + path,
// JSON bodies with byte-ordered members, the bearer token only on works calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings.h"
#include "platform/http.h"

namespace qm::core {

using Json = nlohmann::json;  // keys in byte order

std::string account_url(const BuildSettings& settings, std::string_view path);  // path like "pin-login"

// JSON replies of the account service are read up to this many bytes.
inline constexpr std::uint64_t kMaxJsonReply = 16u << 20;
// Connecting to the service or the relay gives up after this long.
inline constexpr std::chrono::seconds kConnectLimit{30};

// A request to ACCOUNT_BASE_URL + "/api/v1/" + path_and_query with the common
// limits: connect and stall limits, and kept bodies bounded by kMaxJsonReply.
platform::HttpRequest account_request(const BuildSettings& settings, std::string_view path_and_query);

// Sends a request made by account_request once the base is one the token may
// travel to; a refused base is a Setup failure.
std::expected<platform::HttpResponse, platform::HttpError> account_send(const BuildSettings& settings,
                                                                       const platform::HttpRequest& request);

struct AccountCall {
  std::string method = "GET";
  std::string path;                       // below /api/v1/
  std::optional<Json> body;               // sent as application/json
  std::optional<std::string> query;       // already encoded, without "?"
  std::optional<std::string> bearer;      // works calls only
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
};

// Sends the call; the reply body is kept whole, up to kMaxJsonReply bytes.
std::expected<platform::HttpResponse, platform::HttpError> account_send(const BuildSettings& settings,
                                                                       const AccountCall& call);

// The `error` text of a reply body, when it is a JSON object with a string `error`.
std::optional<std::string> reply_error_text(std::string_view body);

// A URL's host (as written, IPv6 in brackets) that names this machine:
// "localhost", "[::1]" or a dotted-quad 127.x.y.z; plain http goes only there.
bool is_loopback_host(std::string_view host);

// "a=b&c=d" with each value percent-encoded.
std::string url_encode_component(std::string_view text);

}  // namespace qm::core
