// The readiness test of the harness: one plain HTTP/1.0 request on IPv4
// loopback, read until the status line (at most 64 bytes), ready when it is
// "HTTP/1.x 200". The probe never talks to itself and leaves nothing behind
// on the harness port.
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

#include "base/fd_wait.h"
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
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (rc != 0) {
    if (errno != EINPROGRESS) return false;
    if (!base::wait_for_events(fd, POLLOUT, std::chrono::steady_clock::now() + kConnectTimeout)) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  return true;
}

std::uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

bool same_ends(int fd) {
  sockaddr_in local{}, remote{};
  socklen_t l1 = sizeof local, l2 = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l1) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &l2) != 0)
    return true;
  return local.sin_port == remote.sin_port && local.sin_addr.s_addr == remote.sin_addr.s_addr;
}

// "HTTP/1." a digit, a blank and 200, then the end of the code.
bool is_ok_status_line(std::string_view reply) {
  if (reply.size() < 12 || !reply.starts_with("HTTP/1.")) return false;
  if (reply[7] < '0' || reply[7] > '9' || reply.substr(8, 4) != " 200") return false;
  return reply.size() == 12 || reply[12] == ' ' || reply[12] == '\r' || reply[12] == '\n';
}

}  // namespace

bool probe_qel_port(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  Socket sock;
  if (sock.fd() < 0) return false;
  // A reset instead of a close: no TIME_WAIT is left on either port, so the
  // harness can always listen after a probe.
  const linger no_linger{1, 0};
  ::setsockopt(sock.fd(), SOL_SOCKET, SO_LINGER, &no_linger, sizeof no_linger);
  // The source port is taken before connecting. Nothing listens on a port we
  // could bind, so when the kernel hands us the harness port itself there is
  // no harness to ask, and the probe cannot connect to itself.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(sock.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return false;
  if (local_port(sock.fd()) == port) return false;
  if (::fcntl(sock.fd(), F_SETFL, O_NONBLOCK) != 0) return false;
  if (!connect_with_timeout(sock.fd(), addr)) return false;
  if (same_ends(sock.fd())) return false;

  const std::string request = "GET / HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  (void)::send(sock.fd(), request.data(), request.size(), MSG_NOSIGNAL);

  // The status line may come in more than one piece; 64 bytes hold it.
  std::array<char, 64> buf{};
  std::size_t got = 0;
  const auto deadline = std::chrono::steady_clock::now() + kReadTimeout;
  while (got < buf.size()) {
    if (!base::wait_for_events(sock.fd(), POLLIN, deadline)) break;
    ssize_t n = ::recv(sock.fd(), buf.data() + got, buf.size() - got, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (std::string_view(buf.data(), got).find('\n') != std::string_view::npos) break;
  }
  return is_ok_status_line(std::string_view(buf.data(), got));
}

}  // namespace qm::harness
