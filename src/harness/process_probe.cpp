// The readiness test of the harness: one plain HTTP/1.0 request on IPv4
// loopback, one read of 64 bytes, "200" anywhere in them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

#include "harness/process.h"

namespace qm::harness {

namespace {

constexpr std::chrono::milliseconds kConnectTimeout{800};
constexpr std::chrono::milliseconds kReadTimeout{800};

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool connect_with_timeout(int fd, const sockaddr_in& addr) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (rc != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, static_cast<int>(kConnectTimeout.count()));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

}  // namespace

bool probe_qel_port(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  Socket sock;
  if (sock.fd() < 0) return false;
  if (!connect_with_timeout(sock.fd(), addr)) return false;

  timeval tv{};
  tv.tv_sec = kReadTimeout.count() / 1000;
  tv.tv_usec = static_cast<suseconds_t>((kReadTimeout.count() % 1000) * 1000);
  ::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  const std::string request = "GET / HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  (void)::send(sock.fd(), request.data(), request.size(), MSG_NOSIGNAL);

  std::array<char, 64> buf{};
  ssize_t n;
  do {
    n = ::recv(sock.fd(), buf.data(), buf.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  // Invalid UTF-8 never swallows ASCII, so the bytes can be searched as they are.
  return std::string_view(buf.data(), buf.size()).find("200") != std::string_view::npos;
}

}  // namespace qm::harness
