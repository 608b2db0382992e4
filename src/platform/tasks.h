// The blocking pool: the threads that every background job runs on (file,
// network and process work), so that nothing slow runs on the main thread.
// Jobs enter it only through a JobScope (platform/job_scope.h), which counts
// them; here are the pool's limit, its counts and the failure text.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace qm::platform {

// The blocking pool grows a thread for every job that finds no idle one, up to
// this many; past it jobs wait in order for a thread to come free (queued,
// never refused).
inline constexpr int kBlockingPoolLimit = 512;

// What the blocking pool holds at one moment.
struct BlockingPoolCounts {
  int threads = 0;  // started and not yet ended, busy or idle
  int idle = 0;
  int queued = 0;  // jobs no thread has taken yet
};
BlockingPoolCounts blocking_pool_counts();

// What an escaped exception says: its what(), else "unknown failure".
std::string failure_text(std::exception_ptr failure);

// Called, on the same thread, with failure_text when a job throws; without
// one the failure only goes to standard error.
using OnThrow = std::function<void(const std::string& failure)>;

}  // namespace qm::platform
