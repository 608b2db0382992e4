// Blocking HTTP client on libcurl. Certificate checks always stay on.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::platform {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::filesystem::path> body_file;  // sent instead of body when set
  std::optional<std::string> bearer;                // "Authorization: Bearer ..."
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> total_timeout;
  bool follow_redirects = false;
  // Called once the status line and headers are in, before any body chunk.
  std::function<void(long status, std::optional<std::uint64_t> content_length)> on_headers;
  // When set, the body is streamed here chunk by chunk instead of being kept;
  // returning false aborts the transfer (a Body error).
  std::function<bool(std::string_view chunk)> on_chunk;
  // No byte moving either way for this long ends the call (a Timeout, or a
  // Body error once the status is in). Checked about once a second.
  std::optional<std::chrono::milliseconds> stall_timeout;
  // A kept body longer than this ends the call with TooLarge; nothing is
  // reserved from the declared length.
  std::optional<std::uint64_t> max_body;
  // Asked once the final headers are in: false ends the call there with the
  // status and the body unread.
  std::function<bool(long status)> wants_body;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::optional<std::uint64_t> content_length;
  std::string body;  // empty when on_chunk took it
  bool body_read = true;  // false when wants_body declined it
};

// Setup: no request could be made at all (the client or its settings).
enum class HttpErrorKind { Connect, Timeout, Tls, Body, TooLarge, Setup, Other };

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Other;
  std::string text;  // libcurl's description, with the URL where useful
  // The reply's status when its headers had come in before the failure: the
  // failure is then one of reading the body, never "no reply".
  std::optional<long> status;
};

std::expected<HttpResponse, HttpError> http_send(const HttpRequest& request);

// "404 Not Found"; "<unknown status code>" for codes without a standard phrase.
std::string status_with_reason(long status);

}  // namespace qm::platform
