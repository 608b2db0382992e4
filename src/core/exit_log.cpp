#include "core/exit_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/fd_io.h"
#include "platform/folders.h"

namespace qm::core {

namespace {

// The log usually sits in a /tmp that every account shares: another user may
// have put a link, a pipe or a file of theirs there first. Only a plain file of
// ours with no other name is written, and it is kept private.
bool is_our_private_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) return false;
  // A file left readable by an earlier version is ours to tighten.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) return false;
  return true;
}

}  // namespace

void log_exit_debug(std::string_view message) {
  try {
    auto path = platform::temp_dir() / "quillmoth-exit-debug.log";
    // O_NONBLOCK: opening a FIFO put in its place must not wait for a reader.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return;
    if (!is_our_private_file(fd)) {
      ::close(fd);
      return;
    }
    std::string line = "[" + std::to_string(::getpid()) + "] ";
    line.append(message);
    line.push_back('\n');
    // One write per line so lines of concurrent writers never interleave.
    (void)base::write_all(fd, line.data(), line.size());
    ::close(fd);
  } catch (...) {
    // The log never fails its caller.
  }
}

}  // namespace qm::core
