#include "platform/tasks.h"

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

void run_guarded(std::function<void()>& work, const char* what) {
  try {
    work();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s failed: %s\n", what, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s failed\n", what);
  }
}

// The pools live until the process ends: they are never destroyed, so a
// detached thread never waits on a freed lock while the process exits.
struct WorkerPool {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;

  WorkerPool() {
    unsigned n = std::max(4u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) std::thread([this] { loop(); }).detach();
  }

  void loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return !queue.empty(); });
        task = std::move(queue.front());
        queue.pop_front();
      }
      run_guarded(task, "task");
    }
  }

  void push(std::function<void()> task) {
    {
      std::lock_guard lock(m);
      queue.push_back(std::move(task));
    }
    cv.notify_one();
  }
};

// Grows a thread for every job that finds no idle one (up to a limit);
// threads left idle for a while end.
struct BlockingPool {
  static constexpr int kMaxThreads = 512;
  static constexpr auto kIdleLife = std::chrono::seconds(10);

  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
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
      job = nullptr;
      lock.lock();
    }
  }

  void push(std::function<void()> job) {
    std::unique_lock lock(m);
    queue.push_back(std::move(job));
    if (static_cast<int>(queue.size()) > idle && threads < kMaxThreads) {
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
};

WorkerPool& workers() {
  static WorkerPool* pool = new WorkerPool();
  return *pool;
}

BlockingPool& blocking() {
  static BlockingPool* pool = new BlockingPool();
  return *pool;
}

}  // namespace

void spawn_task(std::function<void()> task) {
  if (task) workers().push(std::move(task));
}

void spawn_blocking_raw(std::function<void()> job) {
  if (job) blocking().push(std::move(job));
}

}  // namespace qm::platform
