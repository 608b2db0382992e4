#include "core/leftovers.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace qm::core {

namespace fs = std::filesystem;

namespace {

bool run_is_over(pid_t pid) {
  if (pid <= 0) return false;
  if (pid == ::getpid()) return true;
  // EPERM: a process of another user has that id now; its files stay.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// The process id right after the prefix, or 0.
pid_t pid_after(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return 0;
  long long v = 0;
  std::size_t i = prefix.size();
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9' && v < (1ll << 31); ++i) v = v * 10 + (name[i] - '0');
  if (i == prefix.size() || v >= (1ll << 31)) return 0;
  return static_cast<pid_t>(v);
}

}  // namespace

std::string atomic_temp_prefix(std::string_view file_name) { return "." + std::string(file_name) + ".tmp-"; }

void remove_leftovers_of_dead_runs(const fs::path& dir, std::initializer_list<std::string_view> prefixes) {
  if (dir.empty()) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (std::string_view prefix : prefixes) {
      if (!run_is_over(pid_after(name, prefix))) continue;
      std::error_code st_ec;
      if (fs::is_directory(it->symlink_status(st_ec))) break;  // never a folder tree on a name alone
      std::error_code rm;
      fs::remove(it->path(), rm);
      break;
    }
  }
}

}  // namespace qm::core
