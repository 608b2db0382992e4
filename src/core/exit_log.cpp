#include "core/exit_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/folders.h"

namespace qm::core {

void log_exit_debug(std::string_view message) {
  try {
    auto path = platform::temp_dir() / "quillmoth-exit-debug.log";
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string line = "[" + std::to_string(::getpid()) + "] ";
    line.append(message);
    line.push_back('\n');
    // One write per line so lines of concurrent writers never interleave.
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
  } catch (...) {
    // The log never fails its caller.
  }
}

}  // namespace qm::core
