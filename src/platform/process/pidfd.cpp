/*
 * Opens a pidfd through the raw pidfd_open system call, with no flags.
 */
#include "platform/process/pidfd.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace qm::platform {

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace qm::platform
