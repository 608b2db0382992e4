// Waiting on one descriptor with a bound that signals cannot stretch.
#pragma once

#include <chrono>

namespace qm::base {

// True once fd is readable (for a pidfd: once its process has ended), false
// when the bound passes first. EINTR resumes the wait with what is left.
bool wait_readable(int fd, std::chrono::milliseconds bound);

// True once fd has one of the poll events (POLLIN, POLLOUT), false once the
// deadline has passed first.
bool wait_for_events(int fd, short events, std::chrono::steady_clock::time_point deadline);

}  // namespace qm::base
