// Tuning of the C library's allocator for a long-running process.
#pragma once

namespace qm::platform {

// Caps glibc's malloc arenas at two. By default every thread of the pools
// that ever allocates may get an arena of its own, and their freed pages stay
// resident, so resident memory creeps up over a long day although the live
// heap stays small. A MALLOC_ARENA_MAX set in the environment is left alone.
// Called first in main, before any thread.
void cap_malloc_arenas();

}  // namespace qm::platform
