/*
 * Runs the keeper, a forked process that starts children for the client, tracks each child's whole
 * process tree and ends it on request or when the client goes. The client side (start_keeper,
 * keeper::spawn, request_end, end_all) talks over g_control: a spawn request is one datagram
 * holding a RequestHeader and NUL-ended strings, plus four descriptors passed with SCM_RIGHTS, the
 * last being a fresh per-child channel on which the keeper replies. The keeper side is
 * Keeper::run, which polls the control socket, a signalfd and every tree's channel, and after each
 * wake rescans /proc to report leader exits, reap ended children and kill leftover orphans.
 */
#include "platform/keeper.h"
#include "platform/os_error.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qm::platform {

namespace {

// The client's end of the control socket; -1 without a keeper. Set once in
// main, before any thread.
int g_control = -1;
// The keeper went away (killed from outside): spawns happen here again.
std::atomic<bool> g_gone{false};

// Request kinds stored in RequestHeader::kind; kEnd instead travels as Message::note on a child's
// channel.
constexpr std::uint32_t kSpawn = 1;
constexpr std::uint32_t kEndAll = 2;
constexpr std::uint32_t kEnd = 3;
// 1 MiB cap on a spawn payload, header included; the receive buffer and socket buffer sizes add
// the header size on top.
constexpr std::size_t kMaxRequest = 1 << 20;
// How long the keeper keeps killing one tree before it gives up on
// processes that do not die (stuck in the kernel).
constexpr auto kEndBound = std::chrono::seconds(5);

struct RequestHeader {
  std::uint32_t kind = 0;
  std::uint32_t argc = 0;
  std::uint32_t envc = 0;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Runs in the forked child only: the parent in launch reads these errno bytes from the status
// pipe, and 127 is the exit status the reaped child leaves.
[[noreturn]] void child_fail(int status_fd, int err) {
  (void)!::write(status_fd, &err, sizeof err);
  ::_exit(127);
}

// nfds must be at most 4, the size of the control buffer; callers pass 4 (spawn) or 1 (end_all).
bool send_with_fds(int sock, const void* data, std::size_t size, const int* fds, int nfds) {
  iovec iov{const_cast<void*>(data), size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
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
    // On a SOCK_SEQPACKET socket a short count means the datagram did not go out whole, so it
    // counts as failure.
    if (n >= 0) return static_cast<std::size_t>(n) == size;
    if (errno != EINTR) return false;
  }
}

// Non-blocking and best effort: a full or closed channel just drops the note.
void send_message(int channel, keeper::Message m) {
  if (channel >= 0) (void)!::send(channel, &m, sizeof m, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// ---- the keeper process ----

struct ProcEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  bool zombie = false;
};

// Reads pid, state, parent and group of every process; entries that vanish between readdir and
// open, or cannot be parsed, are skipped.
std::vector<ProcEntry> scan_proc() {
  std::vector<ProcEntry> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* d = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(d->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // The command name may hold anything, brackets too: fields follow the last ')'.
    char* close = std::strrchr(buf, ')');
    if (!close) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    // For a stat line "42 (a) b) S 1 42 ...", the last ')' leaves " S 1 42", giving state S, ppid
    // 1, pgrp 42.
    if (std::sscanf(close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    out.push_back({static_cast<pid_t>(pid), static_cast<pid_t>(ppid), static_cast<pid_t>(pgrp), state == 'Z'});
  }
  ::closedir(dir);
  return out;
}

void nap(long ms) {
  // 5 ms gives {0, 5000000}; on EINTR nanosleep wrote the remainder back into ts, so the loop
  // sleeps only what is left.
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// One launched child: leader is both its pid and its group id, and channel is owned here until
// end_tree closes it.
struct Tree {
  pid_t leader = 0;
  int channel = -1;
  bool exited = false;
  keeper::Message exit_note;
};

class Keeper {
 public:
  Keeper(int control, int sigfd) : self_(::getpid()), control_(control), sigfd_(sigfd) {}

  [[noreturn]] void run() {
    // Room for the largest valid request; anything longer arrives with MSG_TRUNC and is refused
    // with E2BIG.
    std::vector<char> buf(kMaxRequest + sizeof(RequestHeader));
    for (;;) {
      // Rebuilt on each pass because trees come and go; polled[i - 2] is the leader whose channel
      // sits at fds[i].
      std::vector<pollfd> fds = {{control_, POLLIN, 0}, {sigfd_, POLLIN, 0}};
      std::vector<pid_t> polled;
      for (const auto& t : trees_) {
        fds.push_back({t.channel, POLLIN, 0});
        polled.push_back(t.leader);
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        end_everything_and_exit();
      }
      if (fds[1].revents) read_signals();
      // Channels before the control socket: a request there may end trees
      // and close their channels.
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        keeper::Message m;
        ssize_t n = ::recv(fds[i].fd, &m, sizeof m, MSG_DONTWAIT);
        // n == 0 means the client closed its end of the channel.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // A request to end, or the client let go of the child: both end the tree.
        if (n <= 0 || m.note == static_cast<keeper::Note>(kEnd)) end_tree(polled[i - 2]);
      }
      if (fds[0].revents && !handle_control(buf)) end_everything_and_exit();
      // The signalfd only wakes the loop; the actual exit detection and reaping happen in this
      // scan, which also runs after every other wake.
      sweep(scan_proc());
    }
  }

 private:
  bool is_leader(pid_t pid) const {
    for (const auto& t : trees_)
      if (t.leader == pid) return true;
    return false;
  }

  Tree* tree_of(pid_t leader) {
    for (auto& t : trees_)
      if (t.leader == leader) return &t;
    return nullptr;
  }

  void read_signals() {
    signalfd_siginfo si;
    // SIGTERM (the parent-death signal), SIGINT and SIGHUP all end every tree and the keeper;
    // SIGCHLD only drains.
    while (::read(sigfd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
      if (si.ssi_signo != SIGCHLD) end_everything_and_exit();
    }
  }

  bool handle_control(std::vector<char>& buf) {
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(control_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    // A spurious wake is harmless; any other error, like end of stream, stops the keeper.
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;  // the client is gone
    int fds[4] = {-1, -1, -1, -1};
    int nfds = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      // Descriptors beyond the fourth are closed at once so none leak into the keeper.
      int count = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
      for (int i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        if (nfds < 4) fds[nfds++] = fd;
        else ::close(fd);
      }
    }
    RequestHeader h;
    // A datagram shorter than the header leaves kind at 0, which matches no request, so its
    // descriptors are just closed.
    if (static_cast<std::size_t>(n) >= sizeof h) std::memcpy(&h, buf.data(), sizeof h);
    // A spawn needs exactly in, out, err and channel; an end-all needs exactly its reply channel.
    if (h.kind == kSpawn && nfds == 4) {
      spawn(buf.data() + sizeof h, static_cast<std::size_t>(n) - sizeof h, h, fds, (msg.msg_flags & MSG_TRUNC) != 0);
    } else if (h.kind == kEndAll && nfds == 1) {
      end_all_trees();
      send_message(fds[0], {keeper::Note::Ended, 0, 0});
      close_fd(fds[0]);
    } else {
      for (int& fd : fds) close_fd(fd);
    }
    return true;
  }

  void spawn(const char* data, std::size_t size, const RequestHeader& h, int (&fds)[4], bool truncated) {
    keeper::Launch l;
    std::vector<std::string> parts;
    for (std::size_t start = 0; start < size;) {
      const void* nul = std::memchr(data + start, '\0', size - start);
      if (!nul) break;
      std::size_t end = static_cast<const char*>(nul) - data;
      parts.emplace_back(data + start, end - start);
      start = end + 1;
    }
    int channel = fds[3];
    // Example: path, cwd, argv {"ls","-l"} and env {"A=1"} give argc 2, envc 1, and five strings
    // are required; bytes after the last NUL are ignored.
    if (truncated || h.argc == 0 || parts.size() != 2 + std::size_t(h.argc) + h.envc) {
      send_message(channel, {keeper::Note::Failed, E2BIG, 0});
    } else {
      l.path = parts[0];
      l.cwd = parts[1];
      l.argv.assign(parts.begin() + 2, parts.begin() + 2 + h.argc);
      l.env.assign(parts.begin() + 2 + h.argc, parts.end());
      auto pid = keeper::launch(l, fds[0], fds[1], fds[2]);
      if (pid) {
        send_message(channel, {keeper::Note::Started, *pid, 0});
        // The channel now belongs to the tree, so it is cleared to keep the close below from
        // shutting it.
        trees_.push_back({*pid, channel, false, {}});
        channel = -1;
      } else {
        send_message(channel, {keeper::Note::Failed, pid.error(), 0});
      }
    }
    for (int i = 0; i < 3; ++i) close_fd(fds[i]);
    close_fd(channel);
  }

  // Reports leaders that ended, reaps every other child that ended, and
  // notes new orphans as belonging to each tree alive now (one of them is
  // theirs: with one tree at a time, that is exact).
  void sweep(const std::vector<ProcEntry>& procs) {
    for (auto& t : trees_) {
      if (t.exited) continue;
      siginfo_t si{};
      // WNOWAIT leaves the leader a zombie, so its pid (and group id) cannot be reused until
      // end_tree reaps it.
      if (::waitid(P_PID, t.leader, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == t.leader) {
        t.exited = true;
        const bool by_signal = si.si_code == CLD_KILLED || si.si_code == CLD_DUMPED;
        // a is 2 with b the signal number for a killed child, otherwise 1 with b the exit code.
        t.exit_note = {keeper::Note::Exited, by_signal ? 2 : 1, si.si_status};
        send_message(t.channel, t.exit_note);
      }
    }
    for (const auto& p : procs) {
      // Direct children that are not leaders are descendants reparented to us as subreaper.
      if (p.ppid != self_ || is_leader(p.pid)) continue;
      if (p.zombie) {
        while (::waitpid(p.pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
        }
        orphans_.erase(p.pid);
        continue;
      }
      // A new orphan is charged to every tree alive now; with none alive its owner set is empty
      // and it is killed.
      auto [it, fresh] = orphans_.try_emplace(p.pid);
      if (fresh)
        for (const auto& t : trees_) it->second.insert(t.leader);
      // Left over from trees already ended.
      if (it->second.empty()) ::kill(p.pid, SIGKILL);
    }
  }

  // Kills the group while the leader is still unreaped (so its id cannot
  // have been reused), then every orphan of the tree as it is reparented to
  // us, until nothing of the tree runs; then reaps the leader.
  void end_tree(pid_t leader) {
    if (!tree_of(leader)) return;
    ::killpg(leader, SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + kEndBound;
    for (;;) {
      auto procs = scan_proc();
      sweep(procs);
      Tree* t = tree_of(leader);
      // The tree stays busy while its leader has not exited, any live process is in its group, or
      // any orphan is charged to it; the loop re-kills every 5 ms for at most kEndBound.
      bool busy = !t->exited;
      for (const auto& p : procs)
        if (p.pgrp == leader && !p.zombie) busy = true;
      for (const auto& [pid, owners] : orphans_) {
        if (owners.contains(leader)) {
          ::kill(pid, SIGKILL);
          busy = true;
        }
      }
      if (!busy || std::chrono::steady_clock::now() > deadline) break;
      ::killpg(leader, SIGKILL);
      nap(5);
    }
    for (auto& [pid, owners] : orphans_) owners.erase(leader);
    // Copied before the erase, which would leave the pointer dangling.
    Tree t = *tree_of(leader);
    std::erase_if(trees_, [&](const Tree& x) { return x.leader == leader; });
    if (t.exited) {
      while (::waitpid(leader, nullptr, 0) < 0 && errno == EINTR) {
      }
    } else {
      // Entered with no owners, so later sweeps kill it again, and, no longer a leader, it is
      // reaped there once a zombie.
      orphans_[leader];  // stuck: killed again and reaped once it ends
      t.exit_note = {keeper::Note::Exited, 2, SIGKILL};
      send_message(t.channel, t.exit_note);
    }
    send_message(t.channel, {keeper::Note::Ended, 0, 0});
    close_fd(t.channel);
  }

  void end_all_trees() {
    // Killing every group first lets all trees die together rather than one end_tree bound after
    // another.
    for (const auto& t : trees_) ::killpg(t.leader, SIGKILL);
    while (!trees_.empty()) end_tree(trees_.front().leader);
  }

  // After the trees, any remaining live child of ours is killed, again bounded by kEndBound,
  // before exiting.
  [[noreturn]] void end_everything_and_exit() {
    end_all_trees();
    const auto deadline = std::chrono::steady_clock::now() + kEndBound;
    for (;;) {
      auto procs = scan_proc();
      sweep(procs);
      bool any = false;
      for (const auto& p : procs) {
        if (p.ppid == self_ && !p.zombie) {
          ::kill(p.pid, SIGKILL);
          any = true;
        }
      }
      if (!any || std::chrono::steady_clock::now() > deadline) break;
      nap(5);
    }
    ::_exit(0);
  }

  pid_t self_;
  int control_;
  int sigfd_;
  std::vector<Tree> trees_;
  std::map<pid_t, std::set<pid_t>> orphans_;  // orphan -> leaders of the trees it may belong to
};

[[noreturn]] void run_keeper(int control, pid_t client) {
  sigset_t set;
  sigemptyset(&set);
  // Blocked so these signals reach the keeper only through the signalfd read in run.
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // The client's death reaches us as SIGTERM; it may have died before that
  // was set, and then we are someone else's child already.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The fork child starts with our pid as client; a different parent means the client died before
  // PR_SET_PDEATHSIG took hold.
  if (::getppid() != client) ::_exit(0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::prctl(PR_SET_NAME, "qm-keeper");
  // Signals meant for the client's terminal group are the client's to handle.
  ::setpgid(0, 0);
  // Without the signalfd neither SIGCHLD nor the parent-death signal could be seen, so the keeper
  // gives up.
  int sigfd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sigfd < 0) ::_exit(1);
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // Only stdin and stdout are replaced; stderr stays shared with the client.
  if (devnull >= 0) {
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
  }
  // Nothing the client had open is held here, apart from our two sockets.
  for (int fd = 3; fd < 1024; ++fd)
    if (fd != control && fd != sigfd) ::close(fd);
  ::close_range(1024, ~0U, 0);
  Keeper(control, sigfd).run();
}

}  // namespace

// Calling it again once a keeper was forked does nothing.
std::expected<void, std::string> start_keeper() {
  if (g_control >= 0) return {};
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return std::unexpected(os_error_text(errno));
  // Buffers sized so one maximal request fits in a single datagram.
  const int size = static_cast<int>(kMaxRequest + sizeof(RequestHeader));
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  const pid_t client = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(sv[0]);
    ::close(sv[1]);
    return std::unexpected(os_error_text(e));
  }
  if (pid == 0) {
    ::close(sv[0]);
    // Never returns: the child becomes the keeper and keeps only sv[1].
    run_keeper(sv[1], client);
  }
  ::close(sv[1]);
  g_control = sv[0];
  return {};
}

// False if no keeper was forked or a send found it gone.
bool keeper_started() { return g_control >= 0 && !g_gone.load(); }

namespace keeper {

// argv and envp point into l's strings, so l must stay alive until execve.
std::expected<pid_t, int> launch(const Launch& l, int in, int out, int err) {
  std::vector<char*> argv, envp;
  for (const auto& a : l.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : l.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int st[2] = {-1, -1};
  // The write end is close-on-exec: a successful exec closes it and the read below sees end of
  // file, while a failed step writes its errno first.
  if (::pipe2(st, O_CLOEXEC) != 0) return std::unexpected(errno);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    close_fd(st[0]);
    close_fd(st[1]);
    return std::unexpected(e);
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    // Dies with the thread that forked it, which lives as long as its process.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Sets every signal back to default; SIGKILL and SIGSTOP refuse this and are left as they are.
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) child_fail(st[1], errno);
    // Nothing else of ours (sockets, files) reaches the program.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (!l.cwd.empty() && ::chdir(l.cwd.c_str()) != 0) child_fail(st[1], errno);
    ::execve(l.path.c_str(), argv.data(), envp.data());
    child_fail(st[1], errno);
  }
  ::setpgid(pid, pid);  // also from here, so the group exists before anyone kills it
  close_fd(st[1]);
  int child_errno = 0;
  ssize_t got = 0;
  do {
    got = ::read(st[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  close_fd(st[0]);
  // Bytes arrived, so the child failed before exec; it is reaped here and its errno returned.
  if (got > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(child_errno);
  }
  return pid;
}

std::expected<Spawned, std::string> spawn(const Launch& l, int in, int out, int err) {
  if (g_control < 0) return std::unexpected(std::string("no keeper runs"));
  // Layout: header, then path, cwd, each argv and each env entry, each followed by a NUL.
  std::string payload(sizeof(RequestHeader), '\0');
  RequestHeader h{kSpawn, static_cast<std::uint32_t>(l.argv.size()), static_cast<std::uint32_t>(l.env.size())};
  std::memcpy(payload.data(), &h, sizeof h);
  auto add = [&](const std::string& s) {
    payload += s;
    payload += '\0';
  };
  add(l.path);
  add(l.cwd);
  for (const auto& a : l.argv) add(a);
  for (const auto& e : l.env) add(e);
  if (payload.size() > kMaxRequest) return std::unexpected(os_error_text(E2BIG));

  int ch[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ch) != 0) return std::unexpected(os_error_text(errno));
  // Order must match the keeper's fds[0..3]: stdin, stdout, stderr, then the keeper's end of the
  // channel.
  const int fds[4] = {in, out, err, ch[1]};
  const bool sent = send_with_fds(g_control, payload.data(), payload.size(), fds, 4);
  // Saved before close can overwrite errno.
  const int send_errno = errno;
  ::close(ch[1]);
  if (!sent) {
    ::close(ch[0]);
    // Only these errors mark the keeper gone; other send failures leave later spawns going to it.
    if (send_errno == EPIPE || send_errno == ECONNRESET || send_errno == ENOTCONN) g_gone = true;
    return std::unexpected("the keeper cannot be reached: " + os_error_text(send_errno));
  }
  auto reply = read_message(ch[0], std::chrono::seconds(30));
  // On success the caller owns ch[0]; on every other path it is closed here.
  if (reply && reply->note == Note::Started) return Spawned{reply->a, ch[0]};
  ::close(ch[0]);
  if (reply && reply->note == Note::Failed) return std::unexpected(os_error_text(reply->a));
  return std::unexpected(std::string("the keeper did not answer"));
}

std::optional<Message> read_message(int channel, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Recomputed on each pass so retries after EINTR or EAGAIN do not stretch the total wait past
    // bound.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{channel, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    Message m;
    ssize_t n = ::recv(channel, &m, sizeof m, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // End of stream (n == 0) or a datagram of the wrong size gives no message.
    if (n != static_cast<ssize_t>(sizeof m)) return std::nullopt;
    return m;
  }
}

bool request_end(int channel) {
  Message m{static_cast<Note>(kEnd), 0, 0};
  return ::send(channel, &m, sizeof m, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof m);
}

// A fresh channel pair carries the keeper's Ended reply; without a keeper this returns at once.
void end_all(std::chrono::milliseconds bound) {
  if (g_control < 0) return;
  int ch[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ch) != 0) return;
  RequestHeader h{kEndAll, 0, 0};
  const bool sent = send_with_fds(g_control, &h, sizeof h, &ch[1], 1);
  ::close(ch[1]);
  if (sent) (void)read_message(ch[0], bound);
  ::close(ch[0]);
}

}  // namespace keeper
}  // namespace qm::platform
