#include "platform/sandbox_probe.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <thread>

#include "base/os_error.h"
#include "platform/folders.h"

extern char** environ;

namespace qm::platform {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxSmallFile = 4096;

// A small regular file read whole, never following a link nor waiting on a
// FIFO; nullopt when it cannot be.
std::optional<std::string> read_small(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[kMaxSmallFile];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || text.size() + static_cast<size_t>(n) > kMaxSmallFile) break;
      text.append(buf, static_cast<size_t>(n));
    }
  } else {
    ::close(fd);
    return std::nullopt;
  }
  ::close(fd);
  return text;
}

std::optional<fs::path> runtime_folder() {
  auto run = env("XDG_RUNTIME_DIR");
  if (!run || run->empty()) return std::nullopt;
  return fs::path(*run);
}

// WebKit makes its folders in the runtime folder and binds some of them into
// the sandbox; bubblewrap then fails on one that is not a folder of ours.
std::optional<std::string> runtime_folder_unusable(const fs::path& run) {
  struct stat st {};
  const std::string name = "the runtime folder " + run.string();
  if (::stat(run.c_str(), &st) != 0) return name + ": " + base::os_error_text(errno);
  if (!S_ISDIR(st.st_mode)) return name + " is not a folder";
  if (st.st_uid != ::geteuid()) return name + " belongs to user " + std::to_string(st.st_uid);
  if (::access(run.c_str(), W_OK | X_OK) != 0) return name + ": " + base::os_error_text(errno);
  return std::nullopt;
}

std::string file_key(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return path.string() + " -";
  return path.string() + " " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

std::string line_of(const std::string& text, std::string_view field) {
  size_t at = text.find(field);
  if (at == std::string::npos) return {};
  return text.substr(at, text.find('\n', at) - at);
}

// Everything the verdict depends on: the boot, who we are and in which user
// namespace, our capabilities, the kernel's namespace switches, and the
// helpers themselves.
std::optional<std::string> verdict_key(const SandboxProbe& probe, const fs::path& run) {
  auto boot = read_small(probe.boot_id);
  if (!boot || boot->empty()) return std::nullopt;
  std::string key = "boot " + line_of(*boot, "") + "\n";
  key += "user " + std::to_string(::geteuid()) + "\n";
  struct stat ns {};
  if (::stat("/proc/self/ns/user", &ns) == 0) key += "userns " + std::to_string(ns.st_ino) + "\n";
  key += line_of(read_small("/proc/self/status").value_or(""), "CapEff:") + "\n";
  for (const char* knob : {"/proc/sys/user/max_user_namespaces", "/proc/sys/kernel/unprivileged_userns_clone",
                           "/proc/sys/kernel/apparmor_restrict_unprivileged_userns"}) {
    key += std::string(knob) + " " + line_of(read_small(knob).value_or("-"), "") + "\n";
  }
  key += file_key(probe.bubblewrap) + "\n" + file_key(probe.dbus_proxy) + "\n";
  // The folder's own identity, not its times: those change with every file
  // made in it.
  struct stat folder {};
  if (::stat(run.c_str(), &folder) == 0)
    key += run.string() + " " + std::to_string(folder.st_dev) + ":" + std::to_string(folder.st_ino) + "\n";
  return key;
}

fs::path kept_verdict(const fs::path& run) { return run / "quillmoth-web-sandbox"; }

std::optional<SandboxVerdict> read_kept(const fs::path& run, const std::string& key) {
  auto text = read_small(kept_verdict(run));
  if (!text || !text->starts_with(key)) return std::nullopt;
  std::string verdict = text->substr(key.size());
  if (verdict == "yes\n") return SandboxVerdict{};
  if (verdict.starts_with("no ") && verdict.ends_with("\n"))
    return SandboxVerdict(std::unexpected(verdict.substr(3, verdict.size() - 4)));
  return std::nullopt;
}

// Written beside and renamed over, so that a launch never reads half of it.
void keep(const fs::path& run, const std::string& key, const SandboxVerdict& verdict) {
  std::string reason = verdict ? std::string() : verdict.error();
  for (char& c : reason) c = c == '\n' ? ' ' : c;
  const std::string text = key + (verdict ? "yes\n" : "no " + reason + "\n");
  const fs::path final_path = kept_verdict(run);
  const fs::path part = final_path.string() + "." + std::to_string(::getpid()) + ".part";
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written || ::rename(part.c_str(), final_path.c_str()) != 0) ::unlink(part.c_str());
}

}  // namespace

SandboxVerdict probe_web_sandbox(const SandboxProbe& probe) {
  for (const auto& helper : {probe.bubblewrap, probe.dbus_proxy}) {
    if (::access(helper.c_str(), X_OK) != 0) return std::unexpected(helper.string() + ": " + base::os_error_text(errno));
  }
  const auto run = runtime_folder();
  if (run) {
    if (auto why = runtime_folder_unusable(*run)) return std::unexpected(*why);
  }
  // As WebKit binds the sound server's folder: a path below the runtime
  // folder that may be missing, but whose parent must be a folder.
  const std::string bind = run ? (*run / "pulse").string() : std::string("/nonexistent");
  std::string program = probe.bubblewrap.string();
  std::array<const char*, 17> argv{program.c_str(), "--unshare-pid", "--unshare-uts", "--unshare-ipc",
                                   "--unshare-net", "--die-with-parent", "--ro-bind", "/", "/",
                                   "--ro-bind-try", bind.c_str(), bind.c_str(), "--", program.c_str(), "--version",
                                   nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::unexpected(program + ": " + base::os_error_text(spawned));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(program + ": " + base::os_error_text(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) {
    return std::unexpected(program + " cannot make the namespaces (status " + std::to_string(WEXITSTATUS(status)) + ")");
  }
  return std::unexpected(program + " ended by signal " + std::to_string(WTERMSIG(status)));
}

SandboxVerdict web_sandbox_verdict(const SandboxProbe& probe) {
  const auto run = runtime_folder();
  // Kept only in a runtime folder that is ours alone: nobody else may plant a
  // verdict that turns the sandbox on.
  struct stat st {};
  const bool keepable = run && !runtime_folder_unusable(*run) && ::stat(run->c_str(), &st) == 0 &&
                        (st.st_mode & 077) == 0;
  const auto key = keepable ? verdict_key(probe, *run) : std::nullopt;
  if (key) {
    if (auto kept = read_kept(*run, *key)) return *kept;
  }
  auto verdict = probe_web_sandbox(probe);
  if (key) keep(*run, *key, verdict);
  return verdict;
}

std::shared_future<SandboxVerdict> start_web_sandbox_verdict(const SandboxProbe& probe) {
  std::packaged_task<SandboxVerdict()> task([probe] { return web_sandbox_verdict(probe); });
  auto result = task.get_future().share();
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the verdict is then made on the asking thread.
    return std::async(std::launch::deferred, [probe] { return web_sandbox_verdict(probe); }).share();
  }
  return result;
}

}  // namespace qm::platform
