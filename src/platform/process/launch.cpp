/*
 * Forks and execs one program with the given stdio in a process group of its own, and reports exec
 * failure to the caller through a close-on-exec pipe. On any failure before or at exec, the child
 * writes errno to the pipe. A successful execve closes the pipe instead, so the parent's read sees
 * end of file and returns the pid.
 */
#include "platform/process/launch.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qm::platform {

namespace {

[[noreturn]] void child_fail(int status_fd, int err) {
  (void)!::write(status_fd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

std::expected<pid_t, int> launch(const Launch& l, int in, int out, int err) {
  // The argument arrays are built before the fork, so the child only reads them.
  std::vector<char*> argv, envp;
  for (const auto& a : l.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : l.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int st[2] = {-1, -1};
  if (::pipe2(st, O_CLOEXEC) != 0) return std::unexpected(errno);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(st[0]);
    ::close(st[1]);
    return std::unexpected(e);
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    // Dies with the thread that forked it, which lives as long as its process.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before the prctl call, no death signal would ever come, so the child
    // gives up.
    if (::getppid() != parent) ::_exit(127);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Resetting every handler and clearing the mask keeps this process's signal setup out of the
    // program.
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
  ::close(st[1]);
  int child_errno = 0;
  ssize_t got = 0;
  do {
    got = ::read(st[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  ::close(st[0]);
  // Any bytes read mean the child failed before exec. It is reaped so it leaves no zombie, and its
  // errno is returned.
  if (got > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(child_errno);
  }
  return pid;
}

}  // namespace qm::platform
