// A process's end as a descriptor, for waits that a reused pid cannot fool.
#pragma once

#include <sys/types.h>

namespace qm::platform {

// A descriptor that turns readable once process pid has ended; -1 on failure.
int open_pidfd(pid_t pid);

}  // namespace qm::platform
