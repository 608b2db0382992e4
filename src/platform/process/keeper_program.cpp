#include "platform/process/keeper_program.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/fd_wait.h"
#include "platform/process/keeper_wire.h"
#include "platform/process/launch.h"
#include "platform/process/pidfd.h"
#include "platform/process/proc_table.h"

namespace qm::platform {

namespace {

namespace wire = keeper_wire;

// How long the keeper keeps killing one tree before it gives up on
// processes that do not die (stuck in the kernel).
constexpr auto kEndBound = std::chrono::seconds(5);

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void send_message(int channel, const wire::Message& m, int fd = -1) {
  if (channel < 0) return;
  const auto bytes = wire::encode(m);
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  (void)!::sendmsg(channel, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// How trees are held: each in a PID namespace of its own below a small init
// of ours (the kernel then ends every process inside when the init ends,
// whatever they did with sessions, groups or subreapers), or, where the
// system refuses namespaces, as our descendants found through /proc.
struct Containment {
  unsigned long flags = 0;  // 0: no namespaces
  uid_t uid = 0;
  gid_t gid = 0;
};

bool write_text(const char* path, const char* text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::size_t len = std::strlen(text);
  const bool ok = ::write(fd, text, len) == static_cast<ssize_t>(len);
  ::close(fd);
  return ok;
}

// In the new namespaces: the user keeps being itself (one id mapped to
// itself, as bubblewrap does without privileges), so files, sockets and
// the loopback port are the harness's as before.
bool enter_user_namespace(const Containment& c) {
  if (!(c.flags & CLONE_NEWUSER)) return true;
  char line[64];
  (void)write_text("/proc/self/setgroups", "deny");  // absent before Linux 3.19
  std::snprintf(line, sizeof line, "%u %u 1\n", static_cast<unsigned>(c.uid), static_cast<unsigned>(c.uid));
  if (!write_text("/proc/self/uid_map", line)) return false;
  std::snprintf(line, sizeof line, "%u %u 1\n", static_cast<unsigned>(c.gid), static_cast<unsigned>(c.gid));
  return write_text("/proc/self/gid_map", line);
}

// fork() into new namespaces; the keeper is single-threaded, so the child
// may do anything a forked child of a single-threaded process may.
pid_t clone_process(unsigned long flags) {
  return static_cast<pid_t>(::syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}

// The namespaces this system lets us make, tried once at start: a child is
// made in them and maps its user. As root a PID namespace alone does; else
// a user namespace must own it. 0 or the errno of the refusal.
int probe_containment(Containment& c) {
  c.uid = ::getuid();
  c.gid = ::getgid();
  int refusal = EPERM;
  for (unsigned long flags : {CLONE_NEWPID, CLONE_NEWUSER | CLONE_NEWPID}) {
    if (flags == CLONE_NEWPID && c.uid != 0) continue;
    const Containment trial{flags, c.uid, c.gid};
    const pid_t pid = clone_process(flags);
    if (pid == 0) ::_exit(enter_user_namespace(trial) ? 0 : 1);
    if (pid < 0) {
      refusal = errno;
      continue;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      c.flags = flags;
      return 0;
    }
    refusal = EPERM;  // the user mapping was refused
  }
  return refusal;
}

// Closes every descriptor but those in keep (ascending).
void close_all_but(std::initializer_list<int> keep) {
  unsigned from = 0;
  for (int fd : keep) {
    if (fd < 0) continue;
    if (static_cast<unsigned>(fd) > from) ::close_range(from, static_cast<unsigned>(fd) - 1, 0);
    from = static_cast<unsigned>(fd) + 1;
  }
  ::close_range(from, ~0U, 0);
}

// Process 1 of one tree's namespace: starts the leader, reports it
// (Started with a pidfd, or Failed) and its exit (Exited) on link, reaps
// whatever ends inside, and ends itself, and with it the tree, when the
// keeper closes link or dies (parent-death signal).
[[noreturn]] void tree_init(const Containment& c, const std::expected<Launch, int>& l, int (&fds)[wire::kSpawnFds],
                            int link) {
  if (!enter_user_namespace(c)) ::_exit(1);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The keeper may have died before the line above: link then hangs up.
  pollfd alive{link, POLLIN, 0};
  if (::poll(&alive, 1, 0) > 0) ::_exit(0);
  ::prctl(PR_SET_NAME, "qm-tree");
  ::close(fds[3]);  // the client's channel is the keeper's
  int keep[] = {0, 1, 2, fds[0], fds[1], fds[2], link};
  std::sort(std::begin(keep), std::end(keep));
  close_all_but({keep[0], keep[1], keep[2], keep[3], keep[4], keep[5], keep[6]});
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  const int sigfd = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);  // SIGCHLD is blocked since the keeper's start
  if (sigfd < 0) ::_exit(1);
  std::expected<pid_t, int> leader = std::unexpected(l ? 0 : l.error());
  if (l) leader = launch(*l, fds[0], fds[1], fds[2]);
  for (int i = 0; i < 3; ++i) ::close(fds[i]);
  if (!leader) {
    send_message(link, {wire::Note::Failed, leader.error(), 0});
    ::_exit(0);
  }
  const int pidfd = open_pidfd(*leader);
  send_message(link, {wire::Note::Started, *leader, 0}, pidfd);
  if (pidfd >= 0) ::close(pidfd);
  // Nothing is reaped until the keeper has found the leader among our children.
  char ack[wire::kMessageSize];
  ssize_t got;
  do {
    got = ::recv(link, ack, sizeof ack, 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) ::_exit(0);
  for (;;) {
    pollfd p[2] = {{link, POLLIN, 0}, {sigfd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ::_exit(1);
    }
    if (p[0].revents) ::_exit(0);  // ended by the keeper, or the keeper is gone
    signalfd_siginfo si;
    while (::read(sigfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
    }
    int status = 0;
    for (pid_t pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;) {
      if (pid != *leader) continue;
      const bool by_signal = WIFSIGNALED(status);
      send_message(link, {wire::Note::Exited,
                          static_cast<std::int32_t>(by_signal ? wire::ExitBy::Signal : wire::ExitBy::Code),
                          by_signal ? WTERMSIG(status) : WEXITSTATUS(status)});
    }
  }
}

// The leader as we number it: the child of the init whose own namespace
// numbers it inner. The init reaps nothing until we acknowledge, so the
// leader is still listed, a zombie at worst.
pid_t host_pid_of_leader(pid_t init, pid_t inner) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/task/%ld/children", static_cast<long>(init), static_cast<long>(init));
  FILE* f = std::fopen(path, "re");
  if (!f) return 0;
  pid_t found = 0;
  for (long child; !found && std::fscanf(f, "%ld", &child) == 1;) {
    std::snprintf(path, sizeof path, "/proc/%ld/status", child);
    FILE* st = std::fopen(path, "re");
    if (!st) continue;
    char line[256];
    while (std::fgets(line, sizeof line, st)) {
      if (std::strncmp(line, "NSpid:", 6) != 0) continue;
      const char* last = std::strrchr(line, '\t');
      if (last && std::strtol(last + 1, nullptr, 10) == inner) found = static_cast<pid_t>(child);
      break;
    }
    std::fclose(st);
  }
  std::fclose(f);
  return found;
}

// One message from link, and the descriptor that came with it.
std::optional<wire::Message> receive(int link, std::chrono::milliseconds bound, int* fd) {
  if (fd) *fd = -1;
  if (!base::wait_readable(link, bound)) return std::nullopt;
  bool again = false;
  return wire::receive_waiting(link, fd, again);
}

struct Tree {
  pid_t leader = 0;
  int channel = -1;
  bool exited = false;
  wire::Message exit_note;
  pid_t init = 0;  // contained: process 1 of the tree's namespace, our child
  int link = -1;   // contained: to the init
  // The child of ours that holds the tree.
  pid_t root() const { return init ? init : leader; }
};

class Keeper {
 public:
  Keeper(int control, int sigfd, Containment containment)
      : self_(::getpid()), control_(control), sigfd_(sigfd), containment_(containment) {}

  [[noreturn]] void run() {
    std::vector<char> buf(wire::kMaxRequest);
    for (;;) {
      std::vector<pollfd> fds = {{control_, POLLIN, 0}, {sigfd_, POLLIN, 0}};
      std::vector<pid_t> polled;
      for (const auto& t : trees_) {
        fds.push_back({t.channel, POLLIN, 0});
        polled.push_back(t.leader);
      }
      const std::size_t links_from = fds.size();
      for (const auto& t : trees_) {
        if (t.link < 0) continue;
        fds.push_back({t.link, POLLIN, 0});
        polled.push_back(t.leader);
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        end_everything_and_exit();
      }
      if (fds[1].revents) read_signals();
      // Channels before the control socket: a request there may end trees
      // and close their channels.
      for (std::size_t i = links_from; i < fds.size(); ++i)
        if (fds[i].revents) hear_init(polled[i - 2]);
      for (std::size_t i = 2; i < links_from; ++i) {
        if (!fds[i].revents) continue;
        char m[64];
        ssize_t n = ::recv(fds[i].fd, m, sizeof m, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // A request to end, or the client let go of the child: both end the tree.
        auto msg = n > 0 ? wire::decode(std::string_view(m, static_cast<std::size_t>(n))) : std::nullopt;
        if (n <= 0 || (msg && msg->note == wire::Note::End)) end_tree(polled[i - 2]);
      }
      if (fds[0].revents && !handle_control(buf)) end_everything_and_exit();
      sweep(scan_proc());
    }
  }

 private:
  bool is_tree_root(pid_t pid) const {
    for (const auto& t : trees_)
      if (t.root() == pid) return true;
    return false;
  }

  // A tree's init reported its leader's exit, or is gone (and with it the tree).
  void hear_init(pid_t leader) {
    Tree* t = tree_of(leader);
    if (!t || t->link < 0) return;
    auto m = receive(t->link, std::chrono::milliseconds(0), nullptr);
    if (m && m->note == wire::Note::Exited) {
      if (!t->exited) {
        t->exited = true;
        t->exit_note = *m;
        send_message(t->channel, *m);
      }
      return;
    }
    char probe;
    if (!m && ::recv(t->link, &probe, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && (errno == EAGAIN || errno == EINTR)) return;
    end_tree(leader);
  }

  Tree* tree_of(pid_t leader) {
    for (auto& t : trees_)
      if (t.leader == leader) return &t;
    return nullptr;
  }

  void read_signals() {
    signalfd_siginfo si;
    while (::read(sigfd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
      if (si.ssi_signo != SIGCHLD) end_everything_and_exit();
    }
  }

  bool handle_control(std::vector<char>& buf) {
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * wire::kSpawnFds)] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(control_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;  // the client is gone
    int fds[wire::kSpawnFds] = {-1, -1, -1, -1};
    int nfds = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      int count = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
      for (int i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        if (nfds < wire::kSpawnFds) fds[nfds++] = fd;
        else ::close(fd);
      }
    }
    const std::string_view datagram(buf.data(), static_cast<std::size_t>(n));
    const auto kind = wire::request_kind(datagram);
    if (kind == wire::Kind::Spawn && nfds == wire::kSpawnFds) {
      auto l = (msg.msg_flags & MSG_TRUNC) ? std::unexpected(E2BIG) : wire::decode_spawn(datagram);
      spawn(l, fds);
    } else if (kind == wire::Kind::EndAll && nfds == 1) {
      end_all_trees();
      send_message(fds[0], {wire::Note::Ended, 0, 0});
      close_fd(fds[0]);
    } else {
      for (int& fd : fds) close_fd(fd);
    }
    return true;
  }

  void spawn(const std::expected<Launch, int>& l, int (&fds)[wire::kSpawnFds]) {
    if (containment_.flags && spawn_contained(l, fds)) return;
    int channel = fds[3];
    if (!l) {
      send_message(channel, {wire::Note::Failed, l.error(), 0});
    } else if (auto pid = launch(*l, fds[0], fds[1], fds[2])) {
      // Our child, unreaped until its tree ends: the pidfd names it alone.
      const int pidfd = open_pidfd(*pid);
      send_message(channel, {wire::Note::Started, *pid, 0}, pidfd);
      if (pidfd >= 0) ::close(pidfd);
      trees_.push_back({*pid, channel, false, {}});
      channel = -1;
    } else {
      send_message(channel, {wire::Note::Failed, pid.error(), 0});
    }
    for (int i = 0; i < 3; ++i) close_fd(fds[i]);
    close_fd(channel);
  }

  // The tree in namespaces of its own, below an init; false when the system
  // refuses them now (the spawn then goes on uncontained).
  bool spawn_contained(const std::expected<Launch, int>& l, int (&fds)[wire::kSpawnFds]) {
    int link[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, link) != 0) return false;
    const pid_t init = clone_process(containment_.flags);
    if (init == 0) {
      ::close(link[0]);
      tree_init(containment_, l, fds, link[1]);
    }
    ::close(link[1]);
    if (init < 0) {
      ::close(link[0]);
      return false;
    }
    for (int i = 0; i < 3; ++i) close_fd(fds[i]);
    int pidfd = -1;
    auto first = receive(link[0], kEndBound, &pidfd);
    const pid_t leader =
        first && first->note == wire::Note::Started && pidfd >= 0 ? host_pid_of_leader(init, first->a) : 0;
    if (leader > 0) {
      send_message(link[0], {wire::Note::Started, leader, 0});  // the init may reap from now on
      send_message(fds[3], {wire::Note::Started, leader, 0}, pidfd);
      ::close(pidfd);
      trees_.push_back({leader, fds[3], false, {}, init, link[0]});
      fds[3] = -1;
      return true;
    }
    if (pidfd >= 0) ::close(pidfd);
    send_message(fds[3], {wire::Note::Failed, first && first->note == wire::Note::Failed ? first->a : ECHILD, 0});
    close_fd(fds[3]);
    ::close(link[0]);
    ::kill(init, SIGKILL);
    while (::waitpid(init, nullptr, 0) < 0 && errno == EINTR) {
    }
    return true;
  }

  // Reports leaders that ended, reaps every other child that ended, and
  // notes new orphans as belonging to each tree alive now (one of them is
  // theirs: with one tree at a time, that is exact).
  void sweep(const std::vector<ProcEntry>& procs) {
    for (auto& t : trees_) {
      if (t.exited || t.init) continue;  // an init reports its leader's exit itself
      siginfo_t si{};
      if (::waitid(P_PID, t.leader, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == t.leader) {
        t.exited = true;
        const bool by_signal = si.si_code == CLD_KILLED || si.si_code == CLD_DUMPED;
        t.exit_note = {wire::Note::Exited, static_cast<std::int32_t>(by_signal ? wire::ExitBy::Signal : wire::ExitBy::Code),
                       si.si_status};
        send_message(t.channel, t.exit_note);
      }
    }
    for (const auto& p : procs) {
      if (p.ppid != self_ || is_tree_root(p.pid)) continue;
      if (p.zombie) {
        while (::waitpid(p.pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
        }
        orphans_.erase(p.pid);
        continue;
      }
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
    Tree* found = tree_of(leader);
    if (!found) return;
    if (found->init) return end_contained_tree(leader);
    ::killpg(leader, SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + kEndBound;
    for (;;) {
      auto procs = scan_proc();
      sweep(procs);
      Tree* t = tree_of(leader);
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
      nap_ms(5);
    }
    for (auto& [pid, owners] : orphans_) owners.erase(leader);
    Tree t = *tree_of(leader);
    std::erase_if(trees_, [&](const Tree& x) { return x.leader == leader; });
    if (t.exited) {
      while (::waitpid(leader, nullptr, 0) < 0 && errno == EINTR) {
      }
    } else {
      orphans_[leader];  // stuck: killed again and reaped once it ends
      t.exit_note = {wire::Note::Exited, static_cast<std::int32_t>(wire::ExitBy::Signal), SIGKILL};
      send_message(t.channel, t.exit_note);
    }
    send_message(t.channel, {wire::Note::Ended, 0, 0});
    close_fd(t.channel);
  }

  // The init ends, and the kernel ends everything in its namespace; the init
  // turns reapable only once nothing of the tree is left.
  void end_contained_tree(pid_t leader) {
    Tree t = *tree_of(leader);
    std::erase_if(trees_, [&](const Tree& x) { return x.leader == leader; });
    ::kill(t.init, SIGKILL);  // our child, unreaped until here
    const auto deadline = std::chrono::steady_clock::now() + kEndBound;
    bool reaped = false;
    for (;;) {
      pid_t got = ::waitpid(t.init, nullptr, WNOHANG);
      if (got == t.init || (got < 0 && errno == ECHILD)) {
        reaped = true;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      nap_ms(2);
    }
    if (!reaped) orphans_[t.init];  // stuck: reaped by a later sweep once it ends
    if (!t.exited)
      send_message(t.channel, {wire::Note::Exited, static_cast<std::int32_t>(wire::ExitBy::Signal), SIGKILL});
    send_message(t.channel, {wire::Note::Ended, 0, 0});
    close_fd(t.channel);
    close_fd(t.link);
  }

  void end_all_trees() {
    for (const auto& t : trees_)
      if (t.init) ::kill(t.init, SIGKILL);
      else ::killpg(t.leader, SIGKILL);
    while (!trees_.empty()) end_tree(trees_.front().leader);
  }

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
      nap_ms(5);
    }
    ::_exit(0);
  }

  pid_t self_;
  int control_;
  int sigfd_;
  Containment containment_;
  std::vector<Tree> trees_;
  std::map<pid_t, std::set<pid_t>> orphans_;  // orphan -> leaders of the trees it may belong to
};

// A descriptor that is a SOCK_SEQPACKET socket, as the client made it.
bool is_control_socket(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_SEQPACKET;
}

[[noreturn]] void keeper_main(int control, pid_t client, bool contain) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // The client set our parent-death signal (SIGTERM) before the exec; it may
  // have died before that, and then we are someone else's child already.
  if (::getppid() != client || !is_control_socket(control)) ::_exit(2);
  ::fcntl(control, F_SETFD, FD_CLOEXEC);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::prctl(PR_SET_NAME, "qm-keeper");
  // Signals meant for the client's terminal group are the client's to handle.
  ::setpgid(0, 0);
  int sigfd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sigfd < 0) ::_exit(1);
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull >= 0) {
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::close(devnull);
  }
  // Nothing the client had open is held here, apart from our two sockets.
  for (int fd = 3; fd < 1024; ++fd)
    if (fd != control && fd != sigfd) ::close(fd);
  ::close_range(1024, ~0U, 0);
  Containment containment;
  const int refusal = contain ? probe_containment(containment) : -1;
  // Contained trees need no sweep of ours when the client goes: our death
  // ends them, also while we are stopped.
  if (containment.flags) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != client) ::_exit(2);
  }
  send_message(control, {wire::Note::Ready, static_cast<std::int32_t>(::getpid()), refusal});
  Keeper(control, sigfd, containment).run();
}

}  // namespace

void run_keeper_if_asked(int argc, char** argv) {
  if (argc != 5 || std::string_view(argv[1]) != kKeeperFlag) return;
  char* end = nullptr;
  const long fd = std::strtol(argv[2], &end, 10);
  if (*end != '\0' || fd < 3 || fd > 1023) ::_exit(2);
  const long client = std::strtol(argv[3], &end, 10);
  if (*end != '\0' || client <= 1) ::_exit(2);
  const std::string_view how = argv[4];
  if (how != kKeeperContain && how != kKeeperNoContain) ::_exit(2);
  keeper_main(static_cast<int>(fd), static_cast<pid_t>(client), how == kKeeperContain);
}

}  // namespace qm::platform
