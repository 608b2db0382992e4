/*
 * Spawns child programs on POSIX, reading stdin from /dev/null and passing stdout and stderr lines
 * to a receiver. spawn_child resolves the program and builds argv and the environment. It then
 * hands the fork to one detached spawner thread and blocks until that thread returns the pid or
 * the exec error. Each child gets two detached threads: one reaps it under the ChildState lock,
 * and the other reads both pipes and reports Terminated after the reaping. A registry of weak
 * pointers lets kill_all_children, registered for exit, kill the process group of every unreaped
 * child.
 */
#include "platform/process.h"
#include "platform/os_error.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// The parent's environment, which prepare copies into the child's.
extern char** environ;

namespace qm::platform {

namespace fs = std::filesystem;

namespace {


// One spawned child. The pid stays ours until `reaped`: the waiter reaps
// under the lock, so a kill under the same lock never hits a reused pid.
struct ChildState {
  // Also the child's process group id, since the child calls setpgid(0, 0).
  pid_t pid = 0;
  std::mutex m;
  std::condition_variable cv;
  // Both are written by wait_and_reap under m; status holds the raw wait status.
  bool reaped = false;
  int status = 0;
};

// Children not yet reaped, for kill_all_children. Never destroyed, so it
// stays usable from exit handlers while other threads run.
struct Registry {
  std::mutex m;
  // Weak pointers, so the registry does not keep finished children alive; add prunes expired
  // entries.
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

// Resets fd to -1, so closing the same variable again does nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Everything the forked child needs, built before the fork: the child only
// makes async-signal-safe calls.
struct Prepared {
  std::string path;
  std::vector<std::string> argv_store;
  std::vector<std::string> env_store;
  std::string cwd;
};

// A name containing '/' is used as is. Otherwise the PATH entries are tried in order, with an
// empty entry meaning ".", and the first regular, executable file wins. Example: with PATH
// "/a::/b" and "ls", it tries /a/ls, ./ls and /b/ls. Without PATH a default list is searched.
std::expected<std::string, std::string> resolve_program(const fs::path& program) {
  std::string p = program.string();
  if (p.empty()) return std::unexpected(os_error_text(ENOENT));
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
  return std::unexpected(os_error_text(ENOENT));
}

// argv[0] is the program as given, not the resolved path. Parent variables named in env_add are
// dropped and the env_add pairs are appended. Example: PATH=/x in the parent with env_add {PATH,
// /y} leaves only PATH=/y, at the end.
Prepared prepare(const SpawnSpec& spec, std::string path) {
  Prepared p;
  p.path = std::move(path);
  p.argv_store.push_back(spec.program.string());
  for (const auto& a : spec.args) p.argv_store.push_back(a);
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [k, v] : spec.env_add)
      if (k == name) replaced = true;
    if (!replaced) p.env_store.emplace_back(entry);
  }
  for (const auto& [k, v] : spec.env_add) p.env_store.push_back(k + "=" + v);
  p.cwd = spec.cwd.string();
  return p;
}

struct Spawned {
  std::shared_ptr<ChildState> state;
  int out_fd = -1;
  int err_fd = -1;
};

// Sends the errno through the status pipe so the parent can report it. _exit skips the atexit
// handlers and stdio buffers copied from the parent.
[[noreturn]] void child_fail(int status_fd, int err) {
  (void)!::write(status_fd, &err, sizeof err);
  ::_exit(127);
}

// Runs on the spawner thread only.
std::expected<Spawned, std::string> fork_exec(const Prepared& p) {
  // Built before the fork, because the child must not allocate.
  std::vector<char*> argv, envp;
  for (const auto& a : p.argv_store) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : p.env_store) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // Every descriptor is close-on-exec. A successful exec therefore closes the status pipe's write
  // end, and the parent's read returns 0.
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull < 0) return std::unexpected(os_error_text(errno));
  int out[2] = {-1, -1}, err[2] = {-1, -1}, st[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(st, O_CLOEXEC) != 0) {
    int e = errno;
    for (int* fd : {&devnull, &out[0], &out[1], &err[0], &err[1], &st[0], &st[1]}) close_fd(*fd);
    return std::unexpected(os_error_text(e));
  }
  // Lets the child notice if the spawner died before prctl took effect.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    for (int* fd : {&devnull, &out[0], &out[1], &err[0], &err[1], &st[0], &st[1]}) close_fd(*fd);
    return std::unexpected(os_error_text(e));
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    // Dies with the spawner thread, which lives as long as the client.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent changed before PR_SET_PDEATHSIG was set, the death signal would never come, so
    // the child gives up.
    if (::getppid() != parent) ::_exit(127);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Resets signal dispositions and the mask inherited from the spawner thread, which would
    // otherwise carry over through execve.
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // dup2 leaves the new descriptors 0, 1 and 2 without close-on-exec, so the program keeps them.
    if (::dup2(devnull, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) child_fail(st[1], errno);
    // Nothing else of ours (sockets, files) reaches the program.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (!p.cwd.empty() && ::chdir(p.cwd.c_str()) != 0) child_fail(st[1], errno);
    ::execve(p.path.c_str(), argv.data(), envp.data());
    child_fail(st[1], errno);
  }
  ::setpgid(pid, pid);  // also from here, so the group exists before anyone kills it
  close_fd(devnull);
  close_fd(out[1]);
  close_fd(err[1]);
  close_fd(st[1]);
  int child_errno = 0;
  ssize_t got = 0;
  do {
    // Blocks until the child writes an errno or the pipe closes on exec or exit.
    got = ::read(st[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  close_fd(st[0]);
  // The child failed before or during exec: reap it here and return its errno as text.
  if (got > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_fd(out[0]);
    close_fd(err[0]);
    return std::unexpected(os_error_text(child_errno));
  }
  Spawned s;
  s.state = std::make_shared<ChildState>();
  s.state->pid = pid;
  s.out_fd = out[0];
  s.err_fd = err[0];
  return s;
}

struct SpawnJob {
  // Points at the caller's stack object, which stays valid because spawn_child blocks on the
  // future until fork_exec returns.
  const Prepared* prepared;
  std::promise<std::expected<Spawned, std::string>> result;
};

// The one thread that forks. It never ends, so the children's parent-death
// signal fires only when the process itself goes.
struct Spawner {
  std::mutex m;
  std::condition_variable cv;
  std::deque<SpawnJob*> jobs;

  // Jobs are taken in order and run one at a time.
  void loop() {
    for (;;) {
      SpawnJob* job = nullptr;
      {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return !jobs.empty(); });
        job = jobs.front();
        jobs.pop_front();
      }
      job->result.set_value(fork_exec(*job->prepared));
    }
  }
};

// Created once. If the thread cannot start, s stays null and every later call returns the same
// error. The exit handlers are registered only on success.
std::expected<Spawner*, std::string> spawner() {
  static Spawner* s = nullptr;
  static std::string failure;
  static std::once_flag once;
  std::call_once(once, [] {
    auto* sp = new Spawner();
    try {
      std::thread([sp] { sp->loop(); }).detach();
      s = sp;
      std::atexit(kill_all_children);
      std::at_quick_exit(kill_all_children);
    } catch (const std::exception& e) {
      failure = std::string("the spawner thread could not be started: ") + e.what();
    }
  });
  if (!s) return std::unexpected(failure);
  return s;
}

void wait_and_reap(std::shared_ptr<ChildState> state) {
  siginfo_t info{};
  // WNOWAIT leaves the child a zombie, so its pid stays reserved while this waits without holding
  // the lock.
  while (::waitid(P_PID, state->pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  // Reaping under the lock means a kill holding the same lock either signals before the reap or
  // sees reaped set.
  std::lock_guard lock(state->m);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(state->pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  // If waitpid fails, status is recorded as 0.
  state->status = r == state->pid ? status : 0;
  state->reaped = true;
  state->cv.notify_all();
}

void deliver(const std::function<void(const ChildEvent&)>& receiver, const ChildEvent& ev) {
  try {
    receiver(ev);
  } catch (...) {
    // A failing receiver must not stop the remaining events.
  }
}

// Splits each stream on '\n' and delivers the lines without the newline. Example: reading "a\nb"
// and then "c\n" delivers "a", then "bc". Terminated always comes last, after reaping, with code
// set on a normal exit and signal set on a kill.
void read_output(std::shared_ptr<ChildState> state, int out_fd, int err_fd,
                 std::function<void(const ChildEvent&)> receiver) {
  struct Stream {
    int fd;
    ChildEventKind kind;
    std::string pending;
  } streams[2] = {{out_fd, ChildEventKind::Stdout, {}}, {err_fd, ChildEventKind::Stderr, {}}};
  char buf[65536];
  for (;;) {
    pollfd fds[2];
    int n = 0;
    Stream* which[2];
    for (auto& s : streams)
      if (s.fd >= 0) {
        fds[n] = {s.fd, POLLIN, 0};
        which[n++] = &s;
      }
    if (n == 0) break;
    // Any poll error other than EINTR ends reading for both streams.
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      deliver(receiver, ChildEvent{ChildEventKind::Error, os_error_text(errno), {}, {}});
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Stream& s = *which[i];
      ssize_t got = ::read(s.fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got < 0) deliver(receiver, ChildEvent{ChildEventKind::Error, os_error_text(errno), {}, {}});
      // An error or EOF flushes any unterminated last line and closes only this stream; the other
      // keeps being read.
      if (got <= 0) {
        if (!s.pending.empty()) deliver(receiver, ChildEvent{s.kind, std::move(s.pending), {}, {}});
        s.pending.clear();
        close_fd(s.fd);
        continue;
      }
      s.pending.append(buf, static_cast<size_t>(got));
      size_t start = 0;
      for (size_t nl; (nl = s.pending.find('\n', start)) != std::string::npos; start = nl + 1)
        deliver(receiver, ChildEvent{s.kind, s.pending.substr(start, nl - start), {}, {}});
      s.pending.erase(0, start);
    }
  }
  for (auto& s : streams) close_fd(s.fd);
  int status = 0;
  {
    std::unique_lock lock(state->m);
    state->cv.wait(lock, [&] { return state->reaped; });
    status = state->status;
  }
  ChildEvent done{ChildEventKind::Terminated, {}, {}, {}};
  if (WIFEXITED(status)) done.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) done.signal = WTERMSIG(status);
  deliver(receiver, done);
}

class PosixChild final : public ChildProcess {
 public:
  explicit PosixChild(std::shared_ptr<ChildState> s) : state_(std::move(s)) {}
  int pid() const override { return state_->pid; }

  // Kills the whole process group while holding the lock, so the pid cannot have been reaped and
  // reused. ESRCH counts as success. wait_for releases the lock so the waiter can reap. It returns
  // success even if reaping does not finish within 5 seconds.
  std::expected<void, std::string> kill() override {
    std::unique_lock lock(state_->m);
    if (state_->reaped) return {};
    if (::killpg(state_->pid, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(os_error_text(errno));
    state_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return state_->reaped; });
    return {};
  }

 private:
  std::shared_ptr<ChildState> state_;
};

}  // namespace

// Resolution, spawner and fork errors return before any thread starts. The call blocks until the
// spawner has forked.
std::expected<std::unique_ptr<ChildProcess>, std::string> spawn_child(const SpawnSpec& spec,
                                                                      std::function<void(const ChildEvent&)> receiver) {
  auto path = resolve_program(spec.program);
  if (!path) return std::unexpected(path.error());
  auto sp = spawner();
  if (!sp) return std::unexpected(sp.error());
  Prepared prepared = prepare(spec, std::move(*path));

  SpawnJob job{&prepared, {}};
  auto future = job.result.get_future();
  {
    std::lock_guard lock((*sp)->m);
    (*sp)->jobs.push_back(&job);
  }
  (*sp)->cv.notify_one();
  auto spawned = future.get();
  if (!spawned) return std::unexpected(spawned.error());

  auto state = spawned->state;
  // Registered before the threads start, so kill_all_children covers the child from this point on.
  registry().add(state);
  // If the waiter cannot start, the child is killed and reaped here and marked reaped, so no later
  // kill signals its pid.
  try {
    std::thread(wait_and_reap, state).detach();
  } catch (const std::exception& e) {
    ::killpg(state->pid, SIGKILL);
    while (::waitpid(state->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    { std::lock_guard lock(state->m); state->reaped = true; }
    ::close(spawned->out_fd);
    ::close(spawned->err_fd);
    return std::unexpected(std::string("the child's waiter could not be started: ") + e.what());
  }
  try {
    // An empty receiver is replaced with a no-op, so the reader can call it unconditionally.
    std::thread(read_output, state, spawned->out_fd, spawned->err_fd,
                receiver ? std::move(receiver) : [](const ChildEvent&) {})
        .detach();
  } catch (const std::exception& e) {
    // Kills the group and waits for the already running waiter to reap it.
    PosixChild(state).kill();
    ::close(spawned->out_fd);
    ::close(spawned->err_fd);
    return std::unexpected(std::string("the child's reader could not be started: ") + e.what());
  }
  return std::make_unique<PosixChild>(state);
}

// Holds the registry lock and then each child's lock, and signals only children not yet reaped.
void kill_all_children() {
  auto& r = registry();
  std::lock_guard lock(r.m);
  for (auto& w : r.live) {
    auto s = w.lock();
    if (!s) continue;
    std::lock_guard child_lock(s->m);
    if (!s->reaped) ::killpg(s->pid, SIGKILL);
  }
}

// Reads /proc/self/exe; if that fails it falls back to the current directory.
fs::path executable_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path(ec);
  return exe.parent_path();
}

}  // namespace qm::platform
