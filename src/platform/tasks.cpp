#include "platform/tasks.h"

#include "platform/job_scope.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace qm::platform {

namespace {

struct Job {
  std::function<void()> work;
  OnThrow on_throw;
};

void run_guarded(Job& job, const char* what) {
  try {
    job.work();
    return;
  } catch (...) {
    std::string text = failure_text(std::current_exception());
    if (job.on_throw) {
      try {
        job.on_throw(text);
        return;
      } catch (...) {
        text += "; then " + failure_text(std::current_exception());
      }
    }
    std::fprintf(stderr, "%s failed: %s\n", what, text.c_str());
  }
}

// The pool lives until the process ends: it is never destroyed, so a
// detached thread never waits on a freed lock while the process exits.
// Grows a thread for every job that finds no idle one (up to
// kBlockingPoolLimit); threads left idle for a while end.
struct BlockingPool {
  static constexpr auto kIdleLife = std::chrono::seconds(10);

  std::mutex m;
  std::condition_variable cv;
  std::deque<Job> queue;
  int threads = 0;
  int idle = 0;

  void loop() {
    std::unique_lock lock(m);
    for (;;) {
      ++idle;
      bool got = cv.wait_for(lock, kIdleLife, [&] { return !queue.empty(); });
      --idle;
      if (!got) {
        --threads;
        return;
      }
      auto job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      run_guarded(job, "blocking job");
      job = {};
      lock.lock();
    }
  }

  void push(Job job) {
    std::unique_lock lock(m);
    queue.push_back(std::move(job));
    if (static_cast<int>(queue.size()) > idle && threads < kBlockingPoolLimit) {
      try {
        std::thread([this] { loop(); }).detach();
        ++threads;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "blocking pool: cannot start a thread: %s\n", e.what());
        if (threads == 0) {
          // Nobody would ever take the job: run it here.
          auto own = std::move(queue.back());
          queue.pop_back();
          lock.unlock();
          run_guarded(own, "blocking job");
          return;
        }
      }
    }
    lock.unlock();
    cv.notify_one();
  }

  BlockingPoolCounts counts() {
    std::lock_guard lock(m);
    return {threads, idle, static_cast<int>(queue.size())};
  }
};

BlockingPool& blocking() {
  static BlockingPool* pool = new BlockingPool();
  return *pool;
}

}  // namespace

std::string failure_text(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown failure";
}

void JobScope::run_on_pool(std::function<void()> job, OnThrow on_throw) {
  if (job) blocking().push({std::move(job), std::move(on_throw)});
}

BlockingPoolCounts blocking_pool_counts() { return blocking().counts(); }

}  // namespace qm::platform
