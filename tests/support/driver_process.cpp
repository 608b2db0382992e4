/*
 * Runs the driver program as a child process with all three standard streams piped. The test
 * writes JSON lines to its input with send. One reader thread parses output lines as JSON into
 * lines_, another gathers error text into err_, and waiters poll both under mu_. The destructor
 * closes input, waits up to 10 seconds for exit, and kills the child if it is still running.
 */
#include "support/driver_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "support/test_support.h"

namespace qm::test {

namespace {

// Calls on_line for each newline-ended line without its newline, then for any unterminated
// remainder at end of stream. Reads interrupted by a signal are retried; end of stream or an error
// ends the loop and closes fd.
void read_lines(int fd, const std::function<void(std::string)>& on_line) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t pos;
    while ((pos = buf.find('\n')) != std::string::npos) {
      on_line(buf.substr(0, pos));
      buf.erase(0, pos + 1);
    }
  }
  if (!buf.empty()) on_line(buf);
  ::close(fd);
}

}  // namespace

DriverProcess::DriverProcess(const std::vector<std::string>& args,
                             const std::vector<std::pair<std::string, std::string>>& env,
                             const std::vector<std::string>& wrapper) {
  int in[2], out[2], err[2];
  // O_CLOEXEC closes every pipe end in the child at exec, except the ones copied onto 0, 1 and 2,
  // since dup2 does not carry the flag.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  // The wrapper arguments come first, so a wrapper program receives the driver path and its
  // arguments after its own.
  std::vector<std::string> argv_s = wrapper;
  argv_s.push_back(QM_DRIVER_BIN);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into argv_s, which stays alive through fork and execv in this scope.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  // In the child, env is applied on top of the inherited environment. execv does not search PATH,
  // and 127 reports that execv failed.
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The parent keeps only the write end of the child's input; close_input closing it is how the
  // child sees end of input.
  in_fd_ = in[1];
  out_reader_ = std::thread([this, fd = out[0]] {
    read_lines(fd, [this](std::string line) {
      // Output lines that are not JSON are kept in the error text with a tag rather than dropped.
      auto j = nlohmann::ordered_json::parse(line, nullptr, false);
      std::lock_guard lock(mu_);
      if (j.is_discarded()) err_ += "[unparsed stdout] " + line + "\n";
      else lines_.push_back(std::move(j));
    });
    std::lock_guard lock(mu_);
    // open_pipes_ counts reader threads still running; wait_exit waits for it to reach 0 so no
    // output is lost after exit.
    --open_pipes_;
  });
  err_reader_ = std::thread([this, fd = err[0]] {
    read_lines(fd, [this](std::string line) {
      std::lock_guard lock(mu_);
      err_ += line + "\n";
    });
    std::lock_guard lock(mu_);
    --open_pipes_;
  });
}

DriverProcess::~DriverProcess() {
  // Closing input first lets a driver that stops at end of input exit on its own within the 10
  // seconds.
  close_input();
  if (!wait_exit(std::chrono::seconds(10))) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void DriverProcess::send(const nlohmann::ordered_json& line) {
  std::string text = line.dump() + "\n";
  // Write errors are ignored, and lines sent after close_input are dropped.
  if (in_fd_ >= 0) (void)!::write(in_fd_, text.data(), text.size());
}

void DriverProcess::close_input() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

std::optional<nlohmann::ordered_json> DriverProcess::wait_for(
    const std::function<bool(const nlohmann::ordered_json&)>& pred, std::chrono::milliseconds bound) {
  std::optional<nlohmann::ordered_json> found;
  // Lines are never consumed, so each call scans from the first line and returns the earliest
  // match, even one seen by an earlier call. It returns nullopt if nothing matches before the
  // bound.
  wait_until(
      [&] {
        std::lock_guard lock(mu_);
        for (const auto& l : lines_)
          if (pred(l)) {
            found = l;
            return true;
          }
        return false;
      },
      bound);
  return found;
}

std::optional<nlohmann::ordered_json> DriverProcess::reply(int id, std::chrono::milliseconds bound) {
  // Matches a line whose "id" equals id; lines without "id" are skipped.
  return wait_for([id](const auto& l) { return l.contains("id") && l["id"] == id; }, bound);
}

std::vector<nlohmann::ordered_json> DriverProcess::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::optional<int> DriverProcess::wait_exit(std::chrono::milliseconds bound) {
  // Once collected, the exit status is cached, because waitpid cannot collect the same child
  // twice.
  if (status_) return status_;
  bool done = wait_until(
      [&] {
        int st;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
          // A death by signal is reported as 128 plus the signal number, e.g. SIGKILL (9) gives
          // 137.
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return true;
        }
        return false;
      },
      bound);
  if (!done) return std::nullopt;
  // After exit, waits up to 10 seconds for both readers to drain the pipes. The status is returned
  // even if they have not finished.
  wait_until(
      [&] {
        std::lock_guard lock(mu_);
        return open_pipes_ == 0;
      },
      std::chrono::seconds(10));
  return status_;
}

std::string DriverProcess::stderr_text() const {
  std::lock_guard lock(mu_);
  return err_;
}

}  // namespace qm::test
