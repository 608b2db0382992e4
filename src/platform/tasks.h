// The asynchronous runtime: a worker pool for command tasks and a separate
// blocking pool for jobs that do file or network work, so that blocking jobs
// never starve the workers.
#pragma once

#include <expected>
#include <functional>
#include <future>
#include <string>
#include <type_traits>

namespace qm::platform {

// Starts a task on the worker pool; nothing waits for it.
void spawn_task(std::function<void()> task);

// Runs a job on the blocking pool. A job that throws is reported as an error
// holding a description of the failure (the exception's what()).
void spawn_blocking_raw(std::function<void()> job);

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
    } catch (const std::exception& e) {
      promise->set_value(std::unexpected(std::string(e.what())));
    } catch (...) {
      promise->set_value(std::unexpected(std::string("unknown failure")));
    }
  });
  return future;
}

}  // namespace qm::platform
