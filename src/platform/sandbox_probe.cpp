#include "platform/sandbox_probe.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/os_error.h"

extern char** environ;

namespace qm::platform {

std::expected<void, std::string> probe_web_sandbox(const std::filesystem::path& bubblewrap,
                                                   const std::filesystem::path& dbus_proxy) {
  for (const auto& helper : {bubblewrap, dbus_proxy}) {
    if (::access(helper.c_str(), X_OK) != 0) return std::unexpected(helper.string() + ": " + os_error_text(errno));
  }
  std::string program = bubblewrap.string();
  std::array<const char*, 13> argv{program.c_str(), "--unshare-pid", "--unshare-uts", "--unshare-ipc",
                                   "--unshare-net", "--die-with-parent", "--ro-bind", "/", "/", "--", "true",
                                   nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::unexpected(program + ": " + os_error_text(spawned));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(program + ": " + os_error_text(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) {
    return std::unexpected(program + " cannot make the namespaces (status " + std::to_string(WEXITSTATUS(status)) + ")");
  }
  return std::unexpected(program + " ended by signal " + std::to_string(WTERMSIG(status)));
}

}  // namespace qm::platform
