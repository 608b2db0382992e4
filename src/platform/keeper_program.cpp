#include "platform/keeper_program.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/keeper_wire.h"
#include "platform/launch.h"
#include "platform/proc_table.h"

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

void send_message(int channel, const wire::Message& m) {
  if (channel < 0) return;
  const auto bytes = wire::encode(m);
  (void)!::send(channel, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

struct Tree {
  pid_t leader = 0;
  int channel = -1;
  bool exited = false;
  wire::Message exit_note;
};

class Keeper {
 public:
  Keeper(int control, int sigfd) : self_(::getpid()), control_(control), sigfd_(sigfd) {}

  [[noreturn]] void run() {
    std::vector<char> buf(wire::kMaxRequest);
    for (;;) {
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
    int channel = fds[3];
    if (!l) {
      send_message(channel, {wire::Note::Failed, l.error(), 0});
    } else if (auto pid = launch(*l, fds[0], fds[1], fds[2])) {
      send_message(channel, {wire::Note::Started, *pid, 0});
      trees_.push_back({*pid, channel, false, {}});
      channel = -1;
    } else {
      send_message(channel, {wire::Note::Failed, pid.error(), 0});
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
      if (::waitid(P_PID, t.leader, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == t.leader) {
        t.exited = true;
        const bool by_signal = si.si_code == CLD_KILLED || si.si_code == CLD_DUMPED;
        t.exit_note = {wire::Note::Exited, static_cast<std::int32_t>(by_signal ? wire::ExitBy::Signal : wire::ExitBy::Code),
                       si.si_status};
        send_message(t.channel, t.exit_note);
      }
    }
    for (const auto& p : procs) {
      if (p.ppid != self_ || is_leader(p.pid)) continue;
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
    if (!tree_of(leader)) return;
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

  void end_all_trees() {
    for (const auto& t : trees_) ::killpg(t.leader, SIGKILL);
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
  std::vector<Tree> trees_;
  std::map<pid_t, std::set<pid_t>> orphans_;  // orphan -> leaders of the trees it may belong to
};

// A descriptor that is a SOCK_SEQPACKET socket, as the client made it.
bool is_control_socket(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_SEQPACKET;
}

[[noreturn]] void keeper_main(int control, pid_t client) {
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
  send_message(control, {wire::Note::Ready, static_cast<std::int32_t>(::getpid()), 0});
  Keeper(control, sigfd).run();
}

}  // namespace

void run_keeper_if_asked(int argc, char** argv) {
  if (argc != 4 || std::string_view(argv[1]) != kKeeperFlag) return;
  char* end = nullptr;
  const long fd = std::strtol(argv[2], &end, 10);
  if (*end != '\0' || fd < 3 || fd > 1023) ::_exit(2);
  const long client = std::strtol(argv[3], &end, 10);
  if (*end != '\0' || client <= 1) ::_exit(2);
  keeper_main(static_cast<int>(fd), static_cast<pid_t>(client));
}

}  // namespace qm::platform
