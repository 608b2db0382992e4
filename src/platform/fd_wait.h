// Waiting on one descriptor with a bound that signals cannot stretch.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace qm::platform {

// True once fd is readable (for a pidfd: once its process has ended), false
// when the bound passes first. EINTR resumes the wait with what is left.
bool wait_readable(int fd, std::chrono::milliseconds bound);

// A descriptor that turns readable once process pid has ended; -1 on failure.
int open_pidfd(pid_t pid);

}  // namespace qm::platform
