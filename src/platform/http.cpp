#include "platform/http.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <linux/tcp.h>  // tcp_info with tcpi_bytes_received
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/ascii.h"
#include "base/try.h"

namespace qm::platform {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse response;
  CURL* curl = nullptr;
  bool headers_complete = false;  // a final status line and its headers are in
  bool headers_reported = false;
  std::string abort_text;         // why a callback stopped the transfer
  std::FILE* body_file = nullptr;
  bool body_declined = false;     // wants_body said no: the call ends at the headers
  bool stalled = false;
  bool too_large = false;
  // Stall watch: header and body bytes we counted, libcurl's upload count and
  // the bytes the socket received.
  std::uint64_t received = 0;
  std::uint64_t last_body = 0;  // received plus the upload count, at the last move
  std::uint64_t last_wire = 0;  // the socket's count, when it was last asked
  curl_socket_t socket = CURL_SOCKET_BAD;
  std::chrono::steady_clock::time_point last_move_at = std::chrono::steady_clock::now();
};

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::optional<std::uint64_t> declared_length(CURL* curl) {
  curl_off_t len = -1;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) != CURLE_OK || len < 0) return std::nullopt;
  return static_cast<std::uint64_t>(len);
}

// Reports status and length once; false when the receiver failed.
bool report_headers(Transfer& t) {
  if (t.headers_reported) return true;
  t.headers_reported = true;
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = status;
  t.response.content_length = declared_length(t.curl);
  if (!t.request->on_headers) return true;
  try {
    t.request->on_headers(status, t.response.content_length);
    return true;
  } catch (const std::exception& e) {
    t.abort_text = e.what();
  } catch (...) {
    t.abort_text = "the header receiver failed";
  }
  return false;
}

bool is_followed_redirect(const Transfer& t, long status) {
  if (!t.request->follow_redirects || status < 300 || status > 399 || status == 304) return false;
  return std::any_of(t.response.headers.begin(), t.response.headers.end(),
                     [](const auto& h) { return h.first == "location"; });
}

size_t on_header_line(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  t.received += line.size();
  if (line.starts_with("HTTP/")) {
    // A new response (an interim 1xx or a followed redirect) starts over.
    t.response.headers.clear();
    t.headers_complete = false;
  } else if (trim(line).empty()) {
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    // The status is reported here, at the end of the final header block, so a
    // body that breaks before its first byte is still a reply with a status.
    if (status >= 200 && !is_followed_redirect(t, status)) {
      t.headers_complete = true;
      if (!report_headers(t)) return 0;
      if (t.request->wants_body && !t.request->wants_body(status)) {
        t.body_declined = true;
        return 0;
      }
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t.response.headers.emplace_back(base::lower_ascii(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t len = size * n;
  t.received += len;
  if (!report_headers(t)) return CURL_WRITEFUNC_ERROR;
  if (!t.request->on_chunk) {
    if (t.request->max_body && t.response.body.size() + len > *t.request->max_body) {
      t.too_large = true;
      t.abort_text = "the reply body is longer than " + std::to_string(*t.request->max_body) + " bytes";
      return CURL_WRITEFUNC_ERROR;
    }
    t.response.body.append(data, len);
    return len;
  }
  try {
    if (t.request->on_chunk(std::string_view(data, len))) return len;
    t.abort_text = "the transfer was stopped by its receiver";
  } catch (const std::exception& e) {
    t.abort_text = e.what();
  } catch (...) {
    t.abort_text = "the body receiver failed";
  }
  return CURL_WRITEFUNC_ERROR;
}

size_t on_read(char* buffer, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t got = std::fread(buffer, 1, size * n, t.body_file);
  if (got == 0 && std::ferror(t.body_file)) return CURL_READFUNC_ABORT;
  return got;
}

// Every byte the connection has received, TLS records and the parts of a
// header line not yet complete included; 0 when there is no TCP connection.
std::uint64_t socket_bytes_received(const Transfer& t) {
  if (t.socket == CURL_SOCKET_BAD) return 0;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(t.socket, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  if (len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return 0;
  return info.tcpi_bytes_received;
}

// libcurl names its socket only once a transfer is over, so the watch keeps
// the one it opened, and forgets it when it is closed.
int on_socket_opened(void* user, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Transfer*>(user)->socket = fd;
  return CURL_SOCKOPT_OK;
}

int on_socket_close(void* user, curl_socket_t fd) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.socket == fd) t.socket = CURL_SOCKET_BAD;
  return ::close(fd);
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto& t = *static_cast<Transfer*>(user);
  auto now = std::chrono::steady_clock::now();
  // Body bytes are counted for free; the socket is asked only while they
  // stand still, since header lines reach us only when complete and its count
  // sees each byte.
  const std::uint64_t body = t.received + static_cast<std::uint64_t>(ulnow < 0 ? 0 : ulnow);
  if (body != t.last_body) {
    t.last_body = body;
    t.last_move_at = now;
    return 0;
  }
  const std::uint64_t wire = socket_bytes_received(t);
  if (wire != t.last_wire) {
    t.last_wire = wire;
    t.last_move_at = now;
    return 0;
  }
  if (now - t.last_move_at < *t.request->stall_timeout) return 0;
  t.stalled = true;
  t.abort_text = "no data received for " +
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*t.request->stall_timeout).count()) +
                 " ms";
  return 1;
}

HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return HttpErrorKind::Tls;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_WRITE_ERROR:
      return HttpErrorKind::Body;
    default:
      return HttpErrorKind::Other;
  }
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The host of a URL that names this machine itself ("localhost", 127.0.0.0/8,
// ::1), as a no-proxy entry; empty for any other host.
std::string loopback_host(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  char* raw = nullptr;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK)
    return {};
  std::string host(raw);
  curl_free(raw);
  std::string lower = host;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower == "localhost" || lower.ends_with(".localhost")) return host;
  if (lower == "[::1]") return "::1";
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) return host;
  return {};
}

bool has_header(const HttpRequest& r, std::string_view name) {
  return std::any_of(r.headers.begin(), r.headers.end(),
                     [&](const auto& h) { return base::iequals_ascii(h.first, name); });
}

// Where the call goes and how it is watched: address, proxy, TLS, redirects,
// the reply's callbacks, the time bounds and the stall watch.
void set_transfer_options(CURL* c, const HttpRequest& request, Transfer& t, char* errbuf) {
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // A call to this machine never goes out through a proxy (it may carry the
  // login token); other hosts keep curl's handling of the proxy variables.
  const std::string loopback = loopback_host(request.url);
  if (!loopback.empty()) curl_easy_setopt(c, CURLOPT_NOPROXY, loopback.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (request.connect_timeout)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, request.connect_timeout->count())));
  if (request.total_timeout)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, request.total_timeout->count())));
  if (request.stall_timeout) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, on_socket_opened);
    curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, &t);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, on_socket_close);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, &t);
  }
}

// The method and what is sent: a body file (kept open in file), a body in
// memory, or none. True when the request carries a body.
std::expected<bool, HttpError> set_method_and_body(CURL* c, const HttpRequest& request, Transfer& t,
                                                   std::unique_ptr<std::FILE, FileCloser>& file) {
  const std::string& method = request.method;
  bool has_body = request.body_file.has_value() || !request.body.empty() || method == "POST" || method == "PUT" ||
                  method == "PATCH";
  if (request.body_file) {
    file.reset(std::fopen(request.body_file->c_str(), "rb"));
    if (!file) {
      return std::unexpected(HttpError{HttpErrorKind::Other, "error sending request for url (" + request.url +
                                                                 "): the body file could not be opened: " +
                                                                 request.body_file->string()});
    }
    std::error_code ec;
    auto size = std::filesystem::file_size(*request.body_file, ec);
    if (ec) {
      return std::unexpected(HttpError{HttpErrorKind::Other,
                                       "error sending request for url (" + request.url + "): " + ec.message()});
    }
    t.body_file = file.get();
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (has_body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  return has_body;
}

std::unique_ptr<curl_slist, SlistDeleter> header_list(const HttpRequest& request, bool has_body) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  if (request.bearer) list = curl_slist_append(list, ("Authorization: Bearer " + *request.bearer).c_str());
  // No waiting for "100 Continue", and no form content type the caller did not ask for.
  if (!has_header(request, "expect")) list = curl_slist_append(list, "Expect:");
  if (has_body && !has_header(request, "content-type")) list = curl_slist_append(list, "Content-Type:");
  return std::unique_ptr<curl_slist, SlistDeleter>(list);
}

// The reply, or what broke: before the reply began a sending error, after it
// a body error.
std::expected<HttpResponse, HttpError> transfer_outcome(CURLcode code, Transfer& t, const char* errbuf,
                                                        const HttpRequest& request) {
  if (code == CURLE_OK || t.body_declined) {
    if (!report_headers(t)) {
      return std::unexpected(
          HttpError{HttpErrorKind::Body, "error decoding response body: " + t.abort_text, t.response.status});
    }
    t.response.body_read = !t.body_declined;
    return std::move(t.response);
  }

  std::string detail = !t.abort_text.empty() ? t.abort_text : errbuf[0] ? std::string(errbuf) : curl_easy_strerror(code);
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  HttpErrorKind kind = t.stalled ? HttpErrorKind::Timeout : kind_of(code);
  if (t.headers_complete || t.headers_reported) {
    // The reply had begun: whatever broke, broke while reading its body.
    kind = t.too_large ? HttpErrorKind::TooLarge : HttpErrorKind::Body;
    return std::unexpected(HttpError{kind, "error decoding response body: " + detail, t.response.status});
  }
  if (kind == HttpErrorKind::Body) kind = HttpErrorKind::Other;
  return std::unexpected(HttpError{kind, "error sending request for url (" + request.url + "): " + detail});
}

}  // namespace

std::expected<HttpResponse, HttpError> http_send(const HttpRequest& request) {
  global_init();
  // Outlives the handle: closing the handle's socket reports to it.
  Transfer t;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(HttpError{HttpErrorKind::Setup, "the HTTP client could not be created"});
  CURL* c = curl.get();
  t.request = &request;
  t.curl = c;
  char errbuf[CURL_ERROR_SIZE] = {0};

  set_transfer_options(c, request, t, errbuf);
  std::unique_ptr<std::FILE, FileCloser> file;
  const bool has_body = QM_TRY(set_method_and_body(c, request, t, file));
  auto headers = header_list(request, has_body);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  return transfer_outcome(curl_easy_perform(c), t, errbuf, request);
}

std::string status_with_reason(long status) {
  static const std::pair<long, const char*> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : kReasons)
    if (code == status) return std::to_string(status) + " " + reason;
  return std::to_string(status) + " <unknown status code>";
}

}  // namespace qm::platform
