/*
 * Applies the arena cap through mallopt; without M_ARENA_MAX the function does nothing.
 */
#include "platform/allocator.h"

#include <malloc.h>

#include <cstdlib>

namespace qm::platform {

void cap_malloc_arenas() {
#ifdef M_ARENA_MAX
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  ::mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace qm::platform
