#include "platform/single_instance.h"
#include "platform/os_error.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/folders.h"

namespace qm::platform {

namespace fs = std::filesystem;

namespace {

constexpr int kIoTimeoutMs = 5000;
constexpr size_t kMaxMessage = 1 << 20;


class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string socket_path(std::string_view identifier) {
  std::string name;
  for (char c : identifier) name += (c == '/' || c == '\0') ? '_' : c;
  if (auto run = env("XDG_RUNTIME_DIR"); run && !run->empty() && fs::path(*run).is_absolute())
    return (fs::path(*run) / (name + ".sock")).string();
  return (temp_dir() / (name + "-" + std::to_string(::getuid()) + ".sock")).string();
}

bool fill_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  return true;
}

// Only a process of our own user may hand over or receive a launch.
bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

bool wait_ready(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, kIoTimeoutMs);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!wait_ready(fd, POLLOUT)) return false;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<std::string> read_line(int fd) {
  std::string line;
  char buf[4096];
  while (line.size() < kMaxMessage) {
    if (!wait_ready(fd, POLLIN)) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    line.append(buf, static_cast<size_t>(n));
    if (auto nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
  }
  return std::nullopt;
}

enum class Connect { Answered, Nobody, Stale };

struct Connected {
  Connect outcome;
  Fd fd;
  int err = 0;
};

Connected try_connect(const sockaddr_un& addr) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return {Connect::Nobody, Fd(), errno};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
    return {Connect::Answered, std::move(fd), 0};
  int e = errno;
  return {e == ECONNREFUSED ? Connect::Stale : Connect::Nobody, Fd(), e};
}

std::expected<void, std::string> hand_over(int fd, const std::vector<std::string>& args) {
  if (!peer_is_us(fd)) return std::unexpected(std::string("the single-instance socket belongs to another user"));
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  nlohmann::json msg = {{"args", args}, {"cwd", ec ? std::string() : cwd.string()}};
  std::string line = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  if (!send_all(fd, line)) return std::unexpected(std::string("the running client did not take the launch"));
  if (!read_line(fd)) return std::unexpected(std::string("the running client did not answer"));
  return {};
}

class SocketLock final : public InstanceLock {
 public:
  SocketLock(Fd instance, Fd listener, std::string path, SecondLaunch on_second)
      : instance_(std::move(instance)),
        listener_(std::move(listener)),
        path_(std::move(path)),
        on_second_(std::move(on_second)) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) {
      wake_read_ = Fd(p[0]);
      wake_write_ = Fd(p[1]);
    }
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) inode_ = st.st_ino;
    thread_ = std::thread([this] { serve(); });
  }

  ~SocketLock() override {
    if (wake_write_.get() >= 0) (void)!::write(wake_write_.get(), "x", 1);
    if (thread_.joinable()) thread_.join();
    // Remove the socket file only while it is still ours.
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
  }

 private:
  void serve() {
    for (;;) {
      pollfd p[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.get() < 0) continue;
      if (!peer_is_us(conn.get())) continue;
      auto line = read_line(conn.get());
      if (!line) continue;
      std::vector<std::string> args;
      std::string cwd;
      try {
        auto msg = nlohmann::json::parse(*line);
        for (const auto& a : msg.at("args")) args.push_back(a.get<std::string>());
        if (msg.contains("cwd")) cwd = msg.at("cwd").get<std::string>();
      } catch (const std::exception&) {
        continue;
      }
      send_all(conn.get(), "ok\n");
      conn.reset();
      if (on_second_) {
        try {
          on_second_(args, cwd);
        } catch (...) {
        }
      }
    }
  }

  Fd instance_;  // holds the instance lock for as long as we run
  Fd listener_;
  std::string path_;
  SecondLaunch on_second_;
  Fd wake_read_, wake_write_;
  ino_t inode_ = 0;
  std::thread thread_;
};

}  // namespace

std::expected<InstanceResult, std::string> acquire_single_instance(std::string_view identifier,
                                                                  const std::vector<std::string>& args,
                                                                  SecondLaunch on_second) {
  std::string path = socket_path(identifier);
  sockaddr_un addr{};
  if (!fill_address(path, addr)) return std::unexpected("the single-instance socket path is too long: " + path);

  // Whoever holds this lock is the client, for its whole life; the socket
  // only carries launches to it.
  Fd instance(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (instance.get() < 0)
    return std::unexpected("the single-instance lock cannot be opened: " + os_error_text(errno));

  auto not_answered = [] {
    return InstanceResult{InstanceRole::NotAnswered, nullptr, "the running client did not answer"};
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
  for (;;) {
    if (::flock(instance.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return std::unexpected("the single-instance lock cannot be taken: " + os_error_text(errno));
      // Another client runs. Its socket may not be up yet while it starts.
      auto c = try_connect(addr);
      if (c.outcome == Connect::Answered) {
        if (!hand_over(c.fd.get(), args)) return not_answered();
        return InstanceResult{InstanceRole::HandedOver, nullptr, {}};
      }
      if (std::chrono::steady_clock::now() >= deadline) return not_answered();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }

    // Ours. A socket file left now is stale: its client is gone (or never
    // took the lock, and then it is the one that stays).
    auto c = try_connect(addr);
    if (c.outcome == Connect::Answered) {
      auto sent = hand_over(c.fd.get(), args);
      if (!sent) return std::unexpected(sent.error());
      return InstanceResult{InstanceRole::HandedOver, nullptr, {}};
    }
    if (c.outcome == Connect::Stale) ::unlink(path.c_str());
    else if (c.err != ENOENT) return std::unexpected("the single-instance socket cannot be reached: " + os_error_text(c.err));

    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) return std::unexpected("the single-instance socket cannot be made: " + os_error_text(errno));
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
      return std::unexpected("the single-instance socket cannot be bound: " + os_error_text(errno));
    ::chmod(path.c_str(), 0600);
    if (::listen(listener.get(), 16) != 0)
      return std::unexpected("the single-instance socket cannot listen: " + os_error_text(errno));
    try {
      return InstanceResult{InstanceRole::Primary,
                            std::make_unique<SocketLock>(std::move(instance), std::move(listener), path,
                                                         std::move(on_second)),
                            {}};
    } catch (const std::exception& e) {
      return std::unexpected(std::string("the single-instance listener could not start: ") + e.what());
    }
  }
}

}  // namespace qm::platform
