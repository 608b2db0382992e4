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
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::optional<std::uint64_t> content_length;
  std::string body;  // empty when on_chunk took it
};

enum class HttpErrorKind { Connect, Timeout, Tls, Body, Other };

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Other;
  std::string text;  // libcurl's description, with the URL where useful
};

std::expected<HttpResponse, HttpError> http_send(const HttpRequest& request);

// "404 Not Found"; "<unknown status code>" for codes without a standard phrase.
std::string status_with_reason(long status);

}  // namespace qm::platform
