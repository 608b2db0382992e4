#include "platform/single_instance.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/fd_wait.h"
#include "base/os_error.h"
#include "platform/folders.h"

namespace qm::platform {

namespace fs = std::filesystem;

namespace {

// The whole hand-over of a later launch (waiting for the running client's
// socket, connecting, writing, reading the answer) ends within this.
constexpr auto kHandOver = std::chrono::milliseconds(5000);
// The running client's answers to a launch it took.
constexpr auto kServeBound = std::chrono::milliseconds(5000);
constexpr size_t kMaxMessage = 1 << 20;

using Clock = std::chrono::steady_clock;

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

// A folder nobody else can use: a folder itself (not a link), ours, and
// closed to group and others. Why not, when it is not.
std::optional<std::string> not_private(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::os_error_text(errno);
  if (!S_ISDIR(st.st_mode)) return std::string("not a folder");
  if (st.st_uid != ::geteuid()) return "owned by user " + std::to_string(st.st_uid);
  if ((st.st_mode & 077) != 0) return std::string("open to others");
  return std::nullopt;
}

// A folder of ours made 0700 when missing, then checked like any other.
std::optional<std::string> make_private(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::os_error_text(errno);
  return not_private(dir);
}

// Where the lock and the socket may live: the runtime folder when it is
// private, a folder of our own in the temporary folder, and one in the cache
// folder. Never a fixed name in a folder others can write: in a
// shared temporary folder, the folder of ours is checked, and a name planted
// there by another user only moves us on.
struct Place {
  fs::path dir;
  bool create = false;          // made when missing
  bool create_parents = false;  // and the folders above it (the cache folder)
};

std::vector<Place> places(std::string_view identifier) {
  std::vector<Place> out;
  if (auto run = env("XDG_RUNTIME_DIR"); run && !run->empty() && fs::path(*run).is_absolute())
    out.push_back({fs::path(*run), false});
  out.push_back({temp_dir() / ("quillmoth-" + std::to_string(::geteuid())), true});
  std::optional<fs::path> cache;
  if (auto c = env("XDG_CACHE_HOME"); c && !c->empty() && fs::path(*c).is_absolute()) cache = fs::path(*c);
  else if (auto h = env("HOME"); h && !h->empty() && fs::path(*h).is_absolute()) cache = fs::path(*h) / ".cache";
  if (cache) out.push_back({*cache / std::string(identifier), true, true});
  return out;
}

std::string file_name(std::string_view identifier) {
  std::string name;
  for (char c : identifier) name += (c == '/' || c == '\0') ? '_' : c;
  return name;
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


bool send_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (!base::wait_for_events(fd, POLLOUT, deadline)) return false;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<std::string> read_line(int fd, Clock::time_point deadline) {
  std::string line;
  char buf[4096];
  while (line.size() < kMaxMessage) {
    if (!base::wait_for_events(fd, POLLIN, deadline)) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    line.append(buf, static_cast<size_t>(n));
    if (auto nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
  }
  return std::nullopt;
}

// Busy: a client listens but its queue of launches is full (it is stopped,
// or does not accept); connecting never waits for it.
enum class Connect { Answered, Nobody, Stale, Busy };

struct Connected {
  Connect outcome;
  Fd fd;
  int err = 0;
};

Connected try_connect(const sockaddr_un& addr) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return {Connect::Nobody, Fd(), errno};
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return {Connect::Answered, std::move(fd), 0};
  int e = errno;
  if (e == EAGAIN) return {Connect::Busy, Fd(), e};
  return {e == ECONNREFUSED ? Connect::Stale : Connect::Nobody, Fd(), e};
}

std::expected<void, std::string> hand_over(int fd, const std::vector<std::string>& args, Clock::time_point deadline) {
  if (!peer_is_us(fd)) return std::unexpected(std::string("the single-instance socket belongs to another user"));
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  nlohmann::json msg = {{"args", args}, {"cwd", ec ? std::string() : cwd.string()}};
  std::string line = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  if (!send_all(fd, line, deadline)) return std::unexpected(std::string("the running client did not take the launch"));
  if (!read_line(fd, deadline)) return std::unexpected(std::string("the running client did not answer"));
  return {};
}

// One folder where the lock may be taken: its lock file opened, its socket
// address ready.
struct Spot {
  fs::path dir;
  std::string path;  // the socket
  sockaddr_un addr{};
  Fd lock;
  dev_t dev = 0;
  ino_t ino = 0;
};

class SocketLock final : public InstanceLock {
 public:
  struct Held {
    Fd lock;  // the instance lock in this folder, for as long as we run
    Fd listener;
    std::string path;
    ino_t inode = 0;
  };

  SocketLock(std::vector<Held> held, SecondLaunch on_second) : held_(std::move(held)), on_second_(std::move(on_second)) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) {
      wake_read_ = Fd(p[0]);
      wake_write_ = Fd(p[1]);
    }
    for (auto& h : held_) {
      struct stat st {};
      if (::stat(h.path.c_str(), &st) == 0) h.inode = st.st_ino;
    }
    thread_ = std::thread([this] { serve(); });
  }

  ~SocketLock() override {
    if (wake_write_.get() >= 0) (void)!::write(wake_write_.get(), "x", 1);
    if (thread_.joinable()) thread_.join();
    // Remove each socket file only while it is still ours.
    for (const auto& h : held_) {
      struct stat st {};
      if (::stat(h.path.c_str(), &st) == 0 && st.st_ino == h.inode) ::unlink(h.path.c_str());
    }
  }

 private:
  // Whatever one connection throws ends that connection, never the thread.
  void serve() {
    std::vector<pollfd> p;
    for (const auto& h : held_) p.push_back({h.listener.get(), POLLIN, 0});
    p.push_back({wake_read_.get(), POLLIN, 0});
    for (;;) {
      for (auto& e : p) e.revents = 0;
      if (::poll(p.data(), p.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p.back().revents) return;
      for (size_t i = 0; i + 1 < p.size(); ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        try {
          take(p[i].fd);
        } catch (...) {
        }
      }
    }
  }

  void take(int listener) {
    Fd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) return;
    if (!peer_is_us(conn.get())) return;
    auto line = read_line(conn.get(), Clock::now() + kServeBound);
    if (!line) return;
    std::vector<std::string> args;
    std::string cwd;
    try {
      auto msg = nlohmann::json::parse(*line);
      for (const auto& a : msg.at("args")) args.push_back(a.get<std::string>());
      if (msg.contains("cwd")) cwd = msg.at("cwd").get<std::string>();
    } catch (const std::exception&) {
      return;
    }
    send_all(conn.get(), "ok\n", Clock::now() + kServeBound);
    conn.reset();
    if (on_second_) {
      try {
        on_second_(args, cwd);
      } catch (...) {
      }
    }
  }

  std::vector<Held> held_;
  SecondLaunch on_second_;
  Fd wake_read_, wake_write_;
  std::thread thread_;
};

// The lock file and socket address in one private folder, or why not.
std::expected<Spot, std::string> open_spot(const fs::path& dir, std::string_view identifier) {
  Spot spot;
  spot.dir = dir;
  spot.path = (dir / (file_name(identifier) + ".sock")).string();
  if (!fill_address(spot.path, spot.addr)) return std::unexpected("the socket path is too long: " + spot.path);
  const std::string lock_path = spot.path + ".lock";
  spot.lock = Fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (spot.lock.get() < 0) return std::unexpected("the lock cannot be opened: " + base::os_error_text(errno));
  struct stat st {};
  if (::fstat(spot.lock.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return std::unexpected("the lock is not a file of ours: " + lock_path);
  struct stat d {};
  if (::lstat(dir.c_str(), &d) != 0) return std::unexpected(base::os_error_text(errno));
  spot.dev = d.st_dev;
  spot.ino = d.st_ino;
  return spot;
}

void unlock_all(std::vector<Spot>& spots) {
  for (auto& s : spots) ::flock(s.lock.get(), LOCK_UN);
}

}  // namespace

// Launches that see different folders (a runtime folder made after the first
// launch, an environment without one) still meet in the folders they share:
// the client holds the lock in every private folder it sees, and a launch that
// finds any of them held hands over to its holder. Locks are taken in one
// order (by the folder's device and inode), so of two launches that start
// together, the one that loses a shared folder has taken nothing the other
// still needs.
std::expected<InstanceResult, std::string> acquire_single_instance(std::string_view identifier,
                                                                  const std::vector<std::string>& args,
                                                                  SecondLaunch on_second) {
  std::string reasons;
  auto note = [&](const fs::path& dir, const std::string& why) {
    reasons += (reasons.empty() ? "" : "; ") + dir.string() + ": " + why;
  };
  std::vector<Spot> spots;
  for (const auto& place : places(identifier)) {
    if (place.create_parents) {
      std::error_code ec;
      fs::create_directories(place.dir.parent_path(), ec);
    }
    if (auto why = place.create ? make_private(place.dir) : not_private(place.dir)) {
      note(place.dir, *why);
      continue;
    }
    auto spot = open_spot(place.dir, identifier);
    if (!spot) {
      note(place.dir, spot.error());
      continue;
    }
    // The same folder under two names would lock against itself.
    bool seen = false;
    for (const auto& s : spots) seen = seen || (s.dev == spot->dev && s.ino == spot->ino);
    if (!seen) spots.push_back(std::move(*spot));
  }
  std::ranges::sort(spots, [](const Spot& a, const Spot& b) { return std::tie(a.dev, a.ino) < std::tie(b.dev, b.ino); });
  auto nowhere = [&] {
    return std::unexpected("no private folder for the single-instance lock (" + reasons + ")");
  };
  if (spots.empty()) return nowhere();

  auto not_answered = [] {
    return InstanceResult{InstanceRole::NotAnswered, nullptr, "the running client did not answer"};
  };
  const auto deadline = Clock::now() + kHandOver;
  for (;;) {
    // Every lock, in order; the first one held by another client ends the try.
    const Spot* holder = nullptr;
    for (size_t i = 0; i < spots.size() && !holder;) {
      if (::flock(spots[i].lock.get(), LOCK_EX | LOCK_NB) == 0) {
        ++i;
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EWOULDBLOCK) {
        holder = &spots[i];
      } else {
        note(spots[i].dir, "the lock cannot be taken: " + base::os_error_text(errno));
        spots.erase(spots.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    if (holder) {
      unlock_all(spots);
      // Its socket may not be up yet while it starts, and its queue may be
      // full while it is stopped.
      auto c = try_connect(holder->addr);
      if (c.outcome == Connect::Answered) {
        if (!hand_over(c.fd.get(), args, deadline)) return not_answered();
        return InstanceResult{InstanceRole::HandedOver, nullptr, {}};
      }
      if (Clock::now() >= deadline) return not_answered();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (spots.empty()) return nowhere();

    // All ours. A socket file left now is stale: its client is gone (or never
    // took the lock, and then it is the one that stays).
    std::vector<Spot*> open;
    for (auto& spot : spots) {
      auto c = try_connect(spot.addr);
      if (c.outcome == Connect::Answered) {
        unlock_all(spots);
        auto sent = hand_over(c.fd.get(), args, deadline);
        if (!sent) return std::unexpected(sent.error());
        return InstanceResult{InstanceRole::HandedOver, nullptr, {}};
      }
      if (c.outcome == Connect::Busy) {
        unlock_all(spots);
        return not_answered();
      }
      if (c.outcome == Connect::Stale) ::unlink(spot.path.c_str());
      if (c.outcome == Connect::Stale || c.err == ENOENT) {
        open.push_back(&spot);
        continue;
      }
      note(spot.dir, "the socket cannot be reached: " + base::os_error_text(c.err));
      ::flock(spot.lock.get(), LOCK_UN);
    }
    std::vector<SocketLock::Held> held;
    for (Spot* spot : open) {
      auto unusable = [&](const std::string& why) {
        note(spot->dir, why);
        ::flock(spot->lock.get(), LOCK_UN);
      };
      Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (listener.get() < 0) {
        unusable("the socket cannot be made: " + base::os_error_text(errno));
        continue;
      }
      if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&spot->addr), sizeof spot->addr) != 0) {
        unusable("the socket cannot be bound: " + base::os_error_text(errno));
        continue;
      }
      ::chmod(spot->path.c_str(), 0600);
      if (::listen(listener.get(), 16) != 0) {
        ::unlink(spot->path.c_str());
        unusable("the socket cannot listen: " + base::os_error_text(errno));
        continue;
      }
      held.push_back({std::move(spot->lock), std::move(listener), spot->path, 0});
    }
    if (held.empty()) return nowhere();
    try {
      return InstanceResult{InstanceRole::Primary, std::make_unique<SocketLock>(std::move(held), std::move(on_second)),
                            {}};
    } catch (const std::exception& e) {
      return std::unexpected(std::string("the single-instance listener could not start: ") + e.what());
    }
  }
}

}  // namespace qm::platform
