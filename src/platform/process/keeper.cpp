#include "platform/process/keeper.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <poll.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/fd_wait.h"
#include "base/os_error.h"
#include "base/try.h"
#include "platform/process/keeper_program.h"
#include "platform/process/pidfd.h"
#include "platform/process/proc_table.h"
#include "platform/tasks.h"

extern char** environ;

namespace qm::platform {

namespace {

namespace wire = keeper_wire;

constexpr auto kSweepBound = std::chrono::seconds(10);
// Between the keeper's sockets closing and its pidfd turning readable lies
// the rest of its exit, the reparenting of its children included.
constexpr auto kDeathBound = std::chrono::seconds(2);
constexpr auto kReapInterval = std::chrono::milliseconds(2000);

int pidfd_kill(int pidfd) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0)); }

struct Connection {
  std::uint64_t id = 0;
  pid_t pid = 0;
  int control = -1;
  int pidfd = -1;
  // Reaped, and its trees ended: set under the sweep lock, read anywhere.
  std::atomic<bool> dead = false;
  bool contained = false;
  int refusal = 0;  // why not: the errno of the namespaces' refusal, or -1 when not asked
  ~Connection() {
    if (control >= 0) ::close(control);
    if (pidfd >= 0) ::close(pidfd);
  }
};

// What the client knows of its keeper, shared by the minder thread and the
// callers. The minder forks every keeper, so the keeper's parent-death signal
// (tied to the forking thread) fires only when this process ends, and it
// watches the keeper, to reap it and end its trees the moment it dies.
struct KeeperState {
  std::mutex m;
  std::condition_variable cv;
  bool enabled = false;
  TreeContainment asked = TreeContainment::Namespace;
  bool contained = false;  // the current keeper holds trees in namespaces
  bool refusal_told = false;
  std::shared_ptr<Connection> current;
  bool start_wanted = false;
  std::uint64_t start_rounds = 0;  // start attempts finished
  std::string start_failure;
  std::uint64_t next_id = 1;
  int deaths = 0;
  int wake[2] = {-1, -1};
  std::mutex sweep_mu;  // one death handled at a time
};

// Never destroyed: exit handlers and the minder may use it while the process ends.
KeeperState& keeper_state() {
  static KeeperState* s = new KeeperState;
  return *s;
}

void wake_minder() {
  (void)!::write(keeper_state().wake[1], "x", 1);
}

bool send_with_fds(int sock, const void* data, std::size_t size, const int* fds, int nfds) {
  iovec iov{const_cast<void*>(data), size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * wire::kSpawnFds)] = {};
  if (nfds > 0) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * nfds);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * nfds);
    std::memcpy(CMSG_DATA(c), fds, sizeof(int) * nfds);
  }
  for (;;) {
    ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n) == size;
    if (errno != EINTR) return false;
  }
}

// Fork and exec of our own executable in keeper mode: after the fork only
// async-signal-safe calls, so it is safe while other threads run.
std::expected<std::shared_ptr<Connection>, std::string> fork_keeper(TreeContainment how) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return std::unexpected(base::os_error_text(errno));
  const int size = static_cast<int>(wire::kMaxRequest);
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  const pid_t client = ::getpid();
  const std::string fd_text = "3", client_text = std::to_string(client);
  const char* contain = how == TreeContainment::Namespace ? kKeeperContain : kKeeperNoContain;
  char* argv[] = {const_cast<char*>("qm-keeper"), const_cast<char*>(kKeeperFlag), const_cast<char*>(fd_text.c_str()),
                  const_cast<char*>(client_text.c_str()), const_cast<char*>(contain), nullptr};
  sigset_t none;
  sigemptyset(&none);
  const pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(sv[0]);
    ::close(sv[1]);
    return std::unexpected(base::os_error_text(e));
  }
  if (pid == 0) {
    if (sv[1] == 3) ::fcntl(3, F_SETFD, 0);
    else if (::dup2(sv[1], 3) < 0) ::_exit(127);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The keeper ends every tree when we are gone, however we went.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != client) ::_exit(127);
    ::execve("/proc/self/exe", argv, environ);
    ::_exit(127);
  }
  ::close(sv[1]);
  auto c = std::make_shared<Connection>();
  c->pid = pid;
  c->control = sv[0];
  c->pidfd = open_pidfd(pid);
  auto ready = c->pidfd >= 0 ? keeper::read_message(c->control, keeper::kStartBound) : std::nullopt;
  if (!ready || ready->note != wire::Note::Ready || ready->a != pid) {
    const int e = c->pidfd < 0 ? errno : 0;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    c->pid = 0;
    return std::unexpected(e ? base::os_error_text(e) : std::string("the keeper did not start"));
  }
  c->contained = ready->b == 0;
  c->refusal = ready->b;
  return c;
}

// Our children outside our own process group (the trees of a dead keeper,
// reparented to us) and all their descendants, killed until none is left;
// those that are our children are reaped. Every process reached is a
// descendant of ours, and is killed through a pidfd taken while it still had
// the parent we saw, so no reused pid is ever signalled.
void sweep_orphans() {
  const pid_t self = ::getpid();
  const pid_t own_group = ::getpgrp();
  const auto deadline = std::chrono::steady_clock::now() + kSweepBound;
  for (;;) {
    pid_t keeper_now = 0;
    {
      std::lock_guard lock(keeper_state().m);
      if (keeper_state().current && !keeper_state().current->dead) keeper_now = keeper_state().current->pid;
    }
    const auto procs = scan_proc();
    std::set<pid_t> tree;
    for (const auto& p : procs)
      if (p.ppid == self && p.pgrp != own_group && p.pid != keeper_now) tree.insert(p.pid);
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& p : procs)
        if (!tree.contains(p.pid) && tree.contains(p.ppid)) grew = tree.insert(p.pid).second;
    }
    bool alive = false;
    for (const auto& p : procs) {
      if (!tree.contains(p.pid)) continue;
      if (p.zombie) {
        if (p.ppid == self) ::waitpid(p.pid, nullptr, WNOHANG);
        continue;
      }
      alive = true;
      const int fd = open_pidfd(p.pid);
      if (fd < 0) continue;
      auto now = read_proc_entry(p.pid);
      if (now && now->ppid == p.ppid) pidfd_kill(fd);
      ::close(fd);
    }
    if (!alive || std::chrono::steady_clock::now() > deadline) return;
    nap_ms(5);
  }
}

// The keeper is dead (its pidfd is readable): reaps it and ends its trees.
void handle_death(const std::shared_ptr<Connection>& c) {
  KeeperState& s = keeper_state();
  std::lock_guard sweep(s.sweep_mu);
  if (c->dead) return;
  while (::waitpid(c->pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  sweep_orphans();
  std::lock_guard lock(s.m);
  c->dead = true;
  if (s.current == c) s.current.reset();
  ++s.deaths;
  s.cv.notify_all();
}

// Handles the keeper's death here when it died, without waiting for the minder.
void settle_connection(const std::shared_ptr<Connection>& c) {
  if (base::wait_readable(c->pidfd, kDeathBound)) handle_death(c);
}

// A keeper that does not answer holds up every road through it: it goes
// (SIGKILL ends a stopped process too) and takes its trees along.
void kill_connection(const std::shared_ptr<Connection>& c) {
  if (!c->dead) pidfd_kill(c->pidfd);
  settle_connection(c);
}

// Our children, from every thread's list (reparented ones included).
std::vector<pid_t> own_children() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (long pid; in >> pid;) out.push_back(static_cast<pid_t>(pid));
  }
  return out;
}

// As a child subreaper we are handed processes that nobody else waits for
// (a helper's helper whose parent went first, as GLib's and bubblewrap's
// launches leave them). A child of ours that was a zombie at two looks a
// reaping interval apart has no one waiting for it: GLib reaps its own
// children within moments, on a thread of its own.
void reap_stale_zombies(std::set<pid_t>& seen) {
  const pid_t self = ::getpid();
  pid_t keeper_now = 0;
  {
    std::lock_guard lock(keeper_state().m);
    if (keeper_state().current) keeper_now = keeper_state().current->pid;
  }
  std::set<pid_t> now;
  for (pid_t pid : own_children()) {
    auto e = read_proc_entry(pid);
    if (!e || !e->zombie || e->ppid != self || pid == keeper_now) continue;
    if (seen.contains(pid)) ::waitpid(pid, nullptr, WNOHANG);
    else now.insert(pid);
  }
  seen = std::move(now);
}

[[noreturn]] void minder() {
  KeeperState& s = keeper_state();
  std::set<pid_t> zombies;
  for (;;) {
    std::shared_ptr<Connection> c;
    bool start = false;
    {
      std::lock_guard lock(s.m);
      c = s.current;
      start = s.start_wanted && !c;
    }
    if (start) {
      TreeContainment how;
      {
        std::lock_guard lock(s.m);
        how = s.asked;
      }
      // Whatever the start throws is its failure; the minder goes on.
      std::expected<std::shared_ptr<Connection>, std::string> made = std::unexpected(std::string());
      try {
        made = fork_keeper(how);
      } catch (...) {
        made = std::unexpected(failure_text(std::current_exception()));
      }
      std::lock_guard lock(s.m);
      if (made) {
        (*made)->id = s.next_id++;
        s.current = *made;
        s.contained = (*made)->contained;
        s.start_failure.clear();
        if (!s.contained && (*made)->refusal > 0 && !s.refusal_told) {
          s.refusal_told = true;
          std::fprintf(stderr, "keeper: harness processes run without a namespace of their own here: %s\n",
                       base::os_error_text((*made)->refusal).c_str());
        }
      } else {
        s.start_failure = "the keeper cannot be started: " + made.error();
      }
      s.start_wanted = false;
      ++s.start_rounds;
      s.cv.notify_all();
      continue;
    }
    pollfd fds[2] = {{s.wake[0], POLLIN, 0}, {c ? c->pidfd : -1, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(kReapInterval.count()));
    if (n == 0) reap_stale_zombies(zombies);
    if (n <= 0) continue;
    if (fds[0].revents) {
      char buf[64];
      (void)!::read(s.wake[0], buf, sizeof buf);
    }
    if (c && fds[1].revents) {
      try {
        handle_death(c);
      } catch (...) {
        std::fprintf(stderr, "keeper: %s\n", failure_text(std::current_exception()).c_str());
      }
    }
  }
}

// The running keeper, started first when none runs.
std::expected<std::shared_ptr<Connection>, std::string> ensure_keeper() {
  KeeperState& s = keeper_state();
  std::unique_lock lock(s.m);
  if (!s.enabled) return std::unexpected(std::string("no keeper runs"));
  if (s.current && !s.current->dead) return s.current;
  const std::uint64_t round = s.start_rounds;
  if (!s.start_wanted) {
    s.start_wanted = true;
    wake_minder();
  }
  // The minder's own wait for the keeper's first word is bounded the same way.
  if (!s.cv.wait_for(lock, keeper::kStartBound + std::chrono::seconds(1), [&] { return s.start_rounds != round; }))
    return std::unexpected(std::string("the keeper did not start in time"));
  if (s.current) return s.current;
  return std::unexpected(s.start_failure);
}

std::shared_ptr<Connection> current_connection() {
  std::lock_guard lock(keeper_state().m);
  return keeper_state().current;
}

}  // namespace

std::expected<void, std::string> start_keeper(TreeContainment how) {
  KeeperState& s = keeper_state();
  std::lock_guard lock(s.m);
  if (s.enabled) return {};
  s.asked = how;
  if (::pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(base::os_error_text(errno));
  // The trees of a keeper that dies are reparented to us, not to init.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return std::unexpected(base::os_error_text(errno));
  try {
    std::thread(minder).detach();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("the keeper's minder could not be started: ") + e.what());
  }
  s.enabled = true;
  return {};
}

bool keeper_started() {
  std::lock_guard lock(keeper_state().m);
  return keeper_state().enabled;
}

namespace keeper {

std::expected<Spawned, std::string> spawn(const Launch& l, int in, int out, int err) {
  auto payload = wire::encode_spawn(l);
  if (!payload) return std::unexpected(base::os_error_text(payload.error()));
  // A keeper found dead on the way is replaced once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto c = QM_TRY(ensure_keeper());
    int ch[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ch) != 0) return std::unexpected(base::os_error_text(errno));
    const int fds[wire::kSpawnFds] = {in, out, err, ch[1]};
    const bool sent = send_with_fds(c->control, payload->data(), payload->size(), fds, wire::kSpawnFds);
    const int send_errno = errno;
    ::close(ch[1]);
    if (!sent) {
      ::close(ch[0]);
      if (send_errno != EPIPE && send_errno != ECONNRESET && send_errno != ENOTCONN)
        return std::unexpected("the keeper cannot be reached: " + base::os_error_text(send_errno));
      settle_connection(c);
      continue;
    }
    int pidfd = -1;
    auto reply = read_message(ch[0], kAnswerBound, &pidfd);
    if (reply && reply->note == Note::Started) return Spawned{reply->a, ch[0], c->id, pidfd};
    if (pidfd >= 0) ::close(pidfd);
    ::close(ch[0]);
    if (reply && reply->note == Note::Failed) return std::unexpected(base::os_error_text(reply->a));
    kill_connection(c);
  }
  return std::unexpected(std::string("the keeper did not answer"));
}

std::optional<Message> read_message(int channel, std::chrono::milliseconds bound, int* fd) {
  if (fd) *fd = -1;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!base::wait_readable(channel, std::max(left, std::chrono::milliseconds(0)))) return std::nullopt;
    bool again = false;
    auto message = wire::receive_waiting(channel, fd, again);
    if (!again) return message;
  }
}

bool request_end(int channel) {
  const auto bytes = wire::encode({Note::End, 0, 0});
  return ::send(channel, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

void settle(std::uint64_t id) {
  auto c = current_connection();
  if (c && c->id == id) return settle_connection(c);
  // An older keeper: its death is handled or being handled.
  std::lock_guard sweep(keeper_state().sweep_mu);
}

void give_up_on(std::uint64_t id) {
  auto c = current_connection();
  if (c && c->id == id) return kill_connection(c);
  std::lock_guard sweep(keeper_state().sweep_mu);
}

void end_all(std::chrono::milliseconds bound) {
  if (!keeper_started()) return;
  auto c = current_connection();
  if (!c) {
    std::lock_guard sweep(keeper_state().sweep_mu);  // a dead keeper's trees are being ended
    return;
  }
  int ch[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ch) != 0) return;
  const std::string request = wire::encode_end_all();
  const bool sent = send_with_fds(c->control, request.data(), request.size(), &ch[1], 1);
  ::close(ch[1]);
  auto reply = sent ? read_message(ch[0], std::min(bound, kAnswerBound)) : std::nullopt;
  ::close(ch[0]);
  if (!reply || reply->note != Note::Ended) kill_connection(c);
}

std::optional<pid_t> current_pid() {
  auto c = current_connection();
  if (!c || c->dead) return std::nullopt;
  return c->pid;
}

std::optional<bool> contained() {
  auto c = current_connection();
  if (!c || c->dead) return std::nullopt;
  return c->contained;
}

int deaths() {
  std::lock_guard lock(keeper_state().m);
  return keeper_state().deaths;
}

}  // namespace keeper
}  // namespace qm::platform
