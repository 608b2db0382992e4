#include "platform/process/process.h"
#include "base/fd_wait.h"
#include "base/os_error.h"
#include "base/try.h"
#include "platform/job_scope.h"
#include "platform/process/keeper.h"
#include "platform/process/launch.h"
#include "platform/process/pidfd.h"
#include "platform/tasks.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <optional>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace qm::platform {

namespace fs = std::filesystem;

namespace {

// One spawned child. The leader stays unreaped until kill: its id then still
// names its group, so the group can be killed even after the leader ended
// on its own, and never by an id that was reused.
struct ChildState {
  pid_t pid = 0;
  int channel = -1;  // to the keeper, when it spawned the child
  std::uint64_t keeper = 0;  // which keeper that is
  int pidfd = -1;    // readable once the leader has ended
  std::mutex m;
  std::condition_variable cv;
  bool exited = false;  // the leader ended (Terminated was or will be delivered)
  std::optional<int> code, signal;
  bool ended = false;  // the tree is gone and the leader reaped

  ~ChildState() {
    if (channel >= 0) ::close(channel);
    if (pidfd >= 0) ::close(pidfd);
  }
};

// Children not yet ended, for kill_all_children. Never destroyed, so it
// stays usable from exit handlers while other threads run.
struct Registry {
  std::mutex m;
  std::vector<std::weak_ptr<ChildState>> live;

  void add(const std::shared_ptr<ChildState>& s) {
    std::lock_guard lock(m);
    std::erase_if(live, [](const auto& w) { return w.expired(); });
    live.push_back(s);
  }
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::expected<std::string, std::string> resolve_program(const fs::path& program) {
  std::string p = program.string();
  if (p.empty()) return std::unexpected(base::os_error_text(ENOENT));
  if (p.find('/') != std::string::npos) return p;
  const char* path_var = std::getenv("PATH");
  std::string_view dirs = path_var ? path_var : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + p;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::unexpected(base::os_error_text(ENOENT));
}

Launch prepare(const SpawnSpec& spec, std::string path) {
  Launch p;
  p.path = std::move(path);
  p.argv.push_back(spec.program.string());
  for (const auto& a : spec.args) p.argv.push_back(a);
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [k, v] : spec.env_add)
      if (k == name) replaced = true;
    if (!replaced) p.env.emplace_back(entry);
  }
  for (const auto& [k, v] : spec.env_add) p.env.push_back(k + "=" + v);
  p.cwd = spec.cwd.string();
  return p;
}

struct SpawnJob {
  const Launch* what;
  int in, out, err;
  std::promise<std::expected<pid_t, int>> result;
};

// Without a keeper, the one thread that forks. It never ends, so the
// children's parent-death signal fires only when the process itself goes;
// a pool thread, which ends when idle, would take them along.
struct Spawner {
  std::mutex m;
  std::condition_variable cv;
  std::deque<SpawnJob*> jobs;

  void loop() {
    for (;;) {
      SpawnJob* job = nullptr;
      {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return !jobs.empty(); });
        job = jobs.front();
        jobs.pop_front();
      }
      // A launch that throws fails that launch only; the spawner goes on.
      std::expected<pid_t, int> r = std::unexpected(ENOMEM);
      try {
        r = launch(*job->what, job->in, job->out, job->err);
      } catch (...) {
      }
      job->result.set_value(r);
    }
  }
};

std::expected<Spawner*, std::string> spawner() {
  static Spawner* s = nullptr;
  static std::string failure;
  static std::once_flag once;
  std::call_once(once, [] {
    auto* sp = new Spawner();
    try {
      std::thread([sp] { sp->loop(); }).detach();
      s = sp;
    } catch (const std::exception& e) {
      failure = std::string("the spawner thread could not be started: ") + e.what();
    }
  });
  if (!s) return std::unexpected(failure);
  return s;
}

void register_exit_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(kill_all_children);
    std::at_quick_exit(kill_all_children);
  });
}

std::expected<pid_t, std::string> launch_here(const Launch& what, int in, int out, int err) {
  auto sp = QM_TRY(spawner());
  SpawnJob job{&what, in, out, err, {}};
  auto future = job.result.get_future();
  {
    std::lock_guard lock(sp->m);
    sp->jobs.push_back(&job);
  }
  sp->cv.notify_one();
  auto pid = future.get();
  if (!pid) return std::unexpected(base::os_error_text(pid.error()));
  return *pid;
}

void deliver(const std::function<void(const ChildEvent&)>& receiver, const ChildEvent& ev) {
  try {
    receiver(ev);
  } catch (...) {
    // A failing receiver must not stop the remaining events.
  }
}

void mark_exited(ChildState& state, std::optional<int> code, std::optional<int> signal) {
  std::lock_guard lock(state.m);
  if (state.exited) return;
  state.exited = true;
  state.code = code;
  state.signal = signal;
  state.cv.notify_all();
}

// Whether the leader has ended, by the keeper's word or its pidfd.
void watch_end(ChildState& state) {
  if (state.channel >= 0) {
    auto m = keeper::read_message(state.channel, std::chrono::milliseconds(0));
    if (!m) {
      // The keeper is gone; once its trees are ended, so is this one.
      keeper::settle(state.keeper);
      mark_exited(state, std::nullopt, std::nullopt);
      std::lock_guard lock(state.m);
      state.ended = true;
      state.cv.notify_all();
      return;
    }
    if (m->note == keeper::Note::Exited) {
      const auto by = static_cast<keeper_wire::ExitBy>(m->a);
      mark_exited(state, by == keeper_wire::ExitBy::Code ? std::optional(m->b) : std::nullopt,
                  by == keeper_wire::ExitBy::Signal ? std::optional(m->b) : std::nullopt);
    } else if (m->note == keeper::Note::Ended) {
      mark_exited(state, std::nullopt, SIGKILL);
      std::lock_guard lock(state.m);
      state.ended = true;
      state.cv.notify_all();
    }
    return;
  }
  siginfo_t si{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(state.pidfd), &si, WEXITED | WNOHANG | WNOWAIT) ==
          0 &&
      si.si_pid == state.pid) {
    const bool by_signal = si.si_code == CLD_KILLED || si.si_code == CLD_DUMPED;
    mark_exited(state, by_signal ? std::nullopt : std::optional(si.si_status),
                by_signal ? std::optional(si.si_status) : std::nullopt);
  }
}

// The leader's pidfd turned readable: the keeper's word on its exit (the
// code or signal) is waited for with the keeper's bound, so the end is seen
// also while the keeper does not answer.
void leader_gone(ChildState& state) {
  if (state.channel >= 0 && base::wait_readable(state.channel, keeper::kAnswerBound)) {
    watch_end(state);
    return;
  }
  mark_exited(state, std::nullopt, std::nullopt);
}

// The one background job of a child: its output line by line, then its end.
// Output still buffered when the leader ends is delivered first; what its
// orphans write after that is not read (they are ended with the tree).
void read_output(std::shared_ptr<ChildState> state, int out_fd, int err_fd,
                 std::function<void(const ChildEvent&)> receiver) {
  struct Stream {
    int fd;
    ChildEventKind kind;
    std::string pending;
  } streams[2] = {{out_fd, ChildEventKind::Stdout, {}}, {err_fd, ChildEventKind::Stderr, {}}};
  const int watch_fd = state->channel >= 0 ? state->channel : state->pidfd;
  char buf[65536];
  auto drain = [&](Stream& s) {
    for (;;) {
      ssize_t got = ::read(s.fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) return;
      if (got < 0) deliver(receiver, ChildEvent{ChildEventKind::Error, base::os_error_text(errno), {}, {}});
      if (got <= 0) {
        if (!s.pending.empty()) deliver(receiver, ChildEvent{s.kind, std::move(s.pending), {}, {}});
        s.pending.clear();
        close_fd(s.fd);
        return;
      }
      s.pending.append(buf, static_cast<size_t>(got));
      size_t start = 0;
      for (size_t nl; (nl = s.pending.find('\n', start)) != std::string::npos; start = nl + 1)
        deliver(receiver, ChildEvent{s.kind, s.pending.substr(start, nl - start), {}, {}});
      s.pending.erase(0, start);
    }
  };
  for (;;) {
    {
      std::lock_guard lock(state->m);
      if (state->exited) break;
    }
    pollfd fds[4];
    int n = 0;
    Stream* which[2];
    for (auto& s : streams)
      if (s.fd >= 0) {
        fds[n] = {s.fd, POLLIN, 0};
        which[n++] = &s;
      }
    fds[n] = {watch_fd, POLLIN, 0};
    // With the keeper, the leader's own pidfd too: its end is seen even when the keeper does not answer.
    const bool own_watch = state->channel >= 0 && state->pidfd >= 0;
    fds[n + 1] = {own_watch ? state->pidfd : -1, POLLIN, 0};
    if (::poll(fds, n + 2, -1) < 0) {
      if (errno == EINTR) continue;
      deliver(receiver, ChildEvent{ChildEventKind::Error, base::os_error_text(errno), {}, {}});
      break;
    }
    for (int i = 0; i < n; ++i)
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) drain(*which[i]);
    if (fds[n].revents) watch_end(*state);
    else if (fds[n + 1].revents) leader_gone(*state);
  }
  for (auto& s : streams) {
    if (s.fd < 0) continue;
    drain(s);
    if (!s.pending.empty()) deliver(receiver, ChildEvent{s.kind, std::move(s.pending), {}, {}});
    close_fd(s.fd);
  }
  ChildEvent done{ChildEventKind::Terminated, {}, {}, {}};
  {
    std::lock_guard lock(state->m);
    done.code = state->code;
    done.signal = state->signal;
  }
  deliver(receiver, done);
  // The keeper's last word on the tree comes after a kill.
  if (state->channel < 0) return;
  for (;;) {
    {
      std::lock_guard lock(state->m);
      if (state->ended) return;
    }
    pollfd p{watch_fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
    if (p.revents) watch_end(*state);
  }
}

// Ends the tree of the child: the keeper ends its group and every orphan;
// here, the group. Either way the leader is reaped last.
std::expected<void, std::string> end_tree(ChildState& state) {
  constexpr auto kBound = std::chrono::seconds(10);  // without a keeper: the group's own end
  std::unique_lock lock(state.m);
  if (state.ended) return {};
  if (state.channel >= 0) {
    if (!keeper::request_end(state.channel)) {
      // The keeper is gone: its trees are ours to end.
      lock.unlock();
      keeper::settle(state.keeper);
      lock.lock();
      state.ended = true;
      state.cv.notify_all();
      return {};
    }
    if (!state.cv.wait_for(lock, keeper::kAnswerBound, [&] { return state.ended; })) {
      // The keeper does not answer: it goes, and the tree with it.
      lock.unlock();
      keeper::give_up_on(state.keeper);
      lock.lock();
      state.ended = true;
      state.cv.notify_all();
    }
    return {};
  }
  if (::killpg(state.pid, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(base::os_error_text(errno));
  if (!state.cv.wait_for(lock, kBound, [&] { return state.exited; }))
    return std::unexpected(std::string("the child did not end in time"));
  while (::waitpid(state.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  state.ended = true;
  return {};
}

class PosixChild final : public ChildProcess {
 public:
  explicit PosixChild(std::shared_ptr<ChildState> s) : state_(std::move(s)) {}
  // A handle let go of takes its tree along: nothing runs without one.
  ~PosixChild() override { (void)end_tree(*state_); }
  int pid() const override { return state_->pid; }
  std::expected<void, std::string> kill() override { return end_tree(*state_); }

 private:
  std::shared_ptr<ChildState> state_;
};

}  // namespace

std::expected<std::unique_ptr<ChildProcess>, std::string> spawn_child(const SpawnSpec& spec,
                                                                      std::function<void(const ChildEvent&)> receiver) {
  auto path = QM_TRY(resolve_program(spec.program));
  const Launch to_launch = prepare(spec, std::move(path));
  // The reader's place is taken first: a child must never run unwatched.
  std::optional<JobScope::Slot> slot;
  if (spec.jobs) {
    slot = spec.jobs->reserve();
    if (!slot) return std::unexpected(std::string("the client is shutting down"));
  }

  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull < 0) return std::unexpected(base::os_error_text(errno));
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    for (int* fd : {&devnull, &out[0], &out[1], &err[0], &err[1]}) close_fd(*fd);
    return std::unexpected(base::os_error_text(e));
  }
  auto state = std::make_shared<ChildState>();
  std::string failure;
  if (keeper_started()) {
    auto spawned = keeper::spawn(to_launch, devnull, out[1], err[1]);
    if (spawned) {
      state->pid = spawned->pid;
      state->channel = spawned->channel;
      state->keeper = spawned->keeper;
      state->pidfd = spawned->pidfd;
    } else {
      failure = spawned.error();
    }
  } else {
    auto pid = launch_here(to_launch, devnull, out[1], err[1]);
    if (pid) {
      state->pid = *pid;
      state->pidfd = open_pidfd(*pid);
      if (state->pidfd < 0) {
        failure = base::os_error_text(errno);
        ::killpg(*pid, SIGKILL);
        while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
    } else {
      failure = pid.error();
    }
  }
  for (int* fd : {&devnull, &out[1], &err[1]}) close_fd(*fd);
  if (!failure.empty()) {
    close_fd(out[0]);
    close_fd(err[0]);
    state->ended = true;
    return std::unexpected(failure);
  }
  // Read without blocking, so the end of the leader is never held up by an
  // orphan that keeps the pipe open.
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  ::fcntl(err[0], F_SETFL, O_NONBLOCK);
  register_exit_handlers();
  registry().add(state);
  auto reader = [state, out_fd = out[0], err_fd = err[0],
                 receiver = receiver ? std::move(receiver) : [](const ChildEvent&) {}]() mutable {
    read_output(std::move(state), out_fd, err_fd, std::move(receiver));
  };
  if (slot) {
    spec.jobs->start(std::move(*slot), std::move(reader));
  } else {
    // A child without an owner (only tests spawn one) is counted by a scope nobody drains.
    static JobScope* const unowned = new JobScope();
    unowned->spawn(std::move(reader));
  }
  return std::make_unique<PosixChild>(state);
}

void kill_all_children() {
  if (keeper_started()) return keeper::end_all(keeper::kAnswerBound);
  auto& r = registry();
  std::lock_guard lock(r.m);
  for (auto& w : r.live) {
    auto s = w.lock();
    if (!s) continue;
    std::lock_guard child_lock(s->m);
    // The leader is unreaped until ended, so its id still names the group.
    if (!s->ended) ::killpg(s->pid, SIGKILL);
  }
}

fs::path executable_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path(ec);
  return exe.parent_path();
}

}  // namespace qm::platform
