/*
 * Polls one descriptor until the wanted events arrive or an absolute deadline passes;
 * wait_readable turns its bound into that deadline once, so retries after signals never extend it.
 */
#include "base/fd_wait.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qm::base {

bool wait_for_events(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A deadline already past gives a timeout of 0, which is one check without waiting; an error
    // other than EINTR returns false.
    int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

bool wait_readable(int fd, std::chrono::milliseconds bound) {
  return wait_for_events(fd, POLLIN, std::chrono::steady_clock::now() + bound);
}

}  // namespace qm::base
