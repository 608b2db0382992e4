/*
 * Runs a loopback HTTP server on raw sockets that answers every request with one fixed
 * ShapedReply, broken in the way its BodyShape asks. The constructor binds a port the kernel
 * chooses and starts an acceptor thread. The acceptor gives each connection its own worker thread
 * running serve. serve reads the request headers and drains as many body bytes as Content-Length
 * declares. It records the request line under mu_, counts the request, then writes the reply and
 * closes. Every loop polls with a short timeout and checks stop_, which is how the destructor gets
 * all threads to end before it joins them.
 */
#include "support/shaped_reply_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace qm::test {

namespace {

// Poll timeout of every wait loop; it bounds how long a thread takes to notice stop_ after the
// destructor sets it.
constexpr int kPollMs = 20;

// Sends until every byte is out and returns false on the first failed or zero-byte send.
// MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE, so a client hang-up shows as a
// false return instead.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// True when the client has closed its end (or the socket failed).
bool client_gone(int fd) {
  // Waits up to kPollMs, and a timeout means still connected. When readable, a zero or failed
  // non-blocking recv means closed; if the client sent a byte instead, that byte is consumed and
  // the client counts as present.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, kPollMs) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// Reason phrase for the status line; statuses not listed here, such as 502, get the placeholder
// text.
std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

ShapedReplyServer::ShapedReplyServer(ShapedReply reply) : reply_(std::move(reply)) {
  // Port 0 lets the kernel pick a free port; getsockname then reads it back for base_url.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("bind/listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The acceptor polls with a timeout so it sees stop_, and gives each accepted connection a
  // worker thread; workers_ only grows under mu_.
  acceptor_ = std::thread([this] {
    while (!stop_.load()) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, kPollMs) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

// Order matters: set stop first, then join the acceptor so no new worker is added. Next join the
// workers, whose loops exit on stop_, and only then close the listening socket.
ShapedReplyServer::~ShapedReplyServer() {
  stop_.store(true);
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& w : workers_)
    if (w.joinable()) w.join();
  ::close(listen_fd_);
}

std::string ShapedReplyServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Returns a copy taken under the lock, since workers append to lines_ concurrently.
std::vector<std::string> ShapedReplyServer::request_lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

void ShapedReplyServer::serve(int fd) {
  // The request: headers, then as many body bytes as it declares.
  std::string in;
  char buf[65536];
  // Reads until the blank line that ends the headers. Giving up, on stop_ or a closed peer, closes
  // the connection with no reply and no recorded request.
  size_t header_end = std::string::npos;
  while (header_end == std::string::npos && !stop_.load()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    in.append(buf, static_cast<size_t>(n));
    header_end = in.find("\r\n\r\n");
  }
  if (header_end == std::string::npos) {
    ::close(fd);
    return;
  }
  std::string head = in.substr(0, header_end);
  // Content-Length is matched case-insensitively; 15 skips the prefix "content-length:" and
  // strtoull skips the spaces after it. With no such header the body counts as 0 bytes.
  size_t declared = 0;
  for (size_t at = 0; at < head.size();) {
    size_t eol = head.find("\r\n", at);
    if (eol == std::string::npos) eol = head.size();
    std::string line = head.substr(at, eol - at);
    std::string lower;
    for (char c : line) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.starts_with("content-length:")) declared = std::strtoull(line.c_str() + 15, nullptr, 10);
    at = eol + 2;
  }
  // Body bytes already read past the blank line. The body is only counted and dropped, so the
  // reply is not sent before the client has finished writing.
  size_t have = in.size() - header_end - 4;
  while (have < declared && !stop_.load()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  {
    std::lock_guard lock(mu_);
    // Keeps the request line minus its last word: "POST /api/v1/works/upload HTTP/1.1" becomes
    // "POST /api/v1/works/upload".
    auto first = head.substr(0, head.find("\r\n"));
    lines_.push_back(first.substr(0, first.rfind(' ')));
  }
  requests_.fetch_add(1);

  const ShapedReply& r = reply_;
  std::string status_line = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
  std::string headers = status_line + "Content-Type: " + r.content_type + "\r\nConnection: close\r\n";
  switch (r.shape) {
    case BodyShape::Whole:
      send_all(fd, headers + "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body);
      break;
    // Declares the full length but sends only half: a 100-byte body gives Content-Length 100 and
    // 50 bytes, then the close below.
    case BodyShape::Cut:
      send_all(fd, headers + "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" +
                       r.body.substr(0, r.body.size() / 2));
      break;
    case BodyShape::CutAtStart:
      send_all(fd, headers + "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n");
      break;
    // Headers only, then the connection is held open until the client closes it or the server
    // stops.
    case BodyShape::Late:
      if (send_all(fd, headers + "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n"))
        while (!stop_.load() && !client_gone(fd)) {
        }
      break;
    case BodyShape::Trickle:
      if (send_all(fd, headers + "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n")) {
        for (char c : r.body) {
          if (stop_.load() || !send_all(fd, std::string_view(&c, 1))) break;
          std::this_thread::sleep_for(r.trickle_gap);  // pacing of the reply, not a wait on the client
        }
      }
      break;
    // Slows the status line and headers rather than the body; the body follows in one send only if
    // every header byte went out.
    case BodyShape::TrickleHead: {
      const std::string head = headers + "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
      bool sent = true;
      for (char c : head) {
        if (stop_.load() || !(sent = send_all(fd, std::string_view(&c, 1)))) break;
        std::this_thread::sleep_for(r.trickle_gap);  // pacing of the reply, not a wait on the client
      }
      if (sent && !stop_.load()) send_all(fd, r.body);
      break;
    }
    case BodyShape::None:
      send_all(fd, headers + "Content-Length: 0\r\n\r\n");
      break;
    // No Content-Length. The body is repeated into one block of at least 65536 bytes: a 2-byte
    // body repeats 32768 times, and an empty one becomes spaces. That block is sent again and
    // again until a send fails or the server stops.
    case BodyShape::Endless:
      if (send_all(fd, headers + "\r\n")) {
        std::string block = r.body.empty() ? std::string(65536, ' ') : r.body;
        while (block.size() < 65536) block += r.body;
        while (!stop_.load() && send_all(fd, block)) {
        }
      }
      break;
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace qm::test
