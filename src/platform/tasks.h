// The blocking pool: the threads that every background job runs on (file,
// network and process work), so that nothing slow runs on the main thread.
// The client starts its jobs through its App's JobScope (platform/job_scope.h),
// which counts them; these are the pool's own doors.
#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <string>
#include <type_traits>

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

// Runs a job on the blocking pool; nothing waits for it.
void spawn_blocking_raw(std::function<void()> job, OnThrow on_throw = {});

// Runs a job on the blocking pool. A job that throws is reported as an error
// holding failure_text. Waiting on the future blocks: never on the main thread.
template <class F>
auto spawn_blocking(F job) -> std::future<std::expected<std::invoke_result_t<F>, std::string>> {
  using R = std::invoke_result_t<F>;
  auto promise = std::make_shared<std::promise<std::expected<R, std::string>>>();
  auto future = promise->get_future();
  spawn_blocking_raw([promise, job = std::move(job)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        job();
        promise->set_value({});
      } else {
        promise->set_value(job());
      }
    } catch (...) {
      promise->set_value(std::unexpected(failure_text(std::current_exception())));
    }
  });
  return future;
}

}  // namespace qm::platform
