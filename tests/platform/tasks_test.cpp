#include "platform/tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace qm::platform {
namespace {

TEST(BlockingPool, AJobThatThrowsIsReportedWithItsDescription) {
  auto failed = spawn_blocking([]() -> int { throw std::runtime_error("disk went away"); });
  auto r = failed.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "disk went away");

  auto fine = spawn_blocking([] { return std::string("ok"); }).get();
  ASSERT_TRUE(fine);
  EXPECT_EQ(*fine, "ok");
  EXPECT_TRUE(spawn_blocking([] {}).get());
}

// Every job waits until all of them are running: a pool that did not grow a
// thread per job would never let them finish.
TEST(BlockingPool, FiveHundredJobsWaitingOnEachOtherAllFinish) {
  constexpr int kJobs = 500;
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  std::vector<std::future<std::expected<bool, std::string>>> futures;
  for (int i = 0; i < kJobs; ++i) {
    futures.push_back(spawn_blocking([&] {
      std::unique_lock lock(m);
      ++started;
      cv.notify_all();
      return cv.wait_for(lock, std::chrono::seconds(60), [&] { return started == kJobs; });
    }));
  }
  for (auto& f : futures) {
    auto r = f.get();
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
  }
}

TEST(BlockingPool, AJobThatThrowsHandsItsDescriptionToItsOnThrow) {
  std::mutex m;
  std::vector<std::string> failures;
  auto record = [&](const std::string& text) {
    std::lock_guard lock(m);
    failures.push_back(text);
  };
  spawn_blocking_raw([] { throw std::runtime_error("job broke"); }, record);
  spawn_blocking_raw([] { throw 42; }, record);
  ASSERT_TRUE(test::wait_until([&] {
    std::lock_guard lock(m);
    return failures.size() == 2;
  }));
  std::lock_guard lock(m);
  std::sort(failures.begin(), failures.end());
  EXPECT_EQ(failures, (std::vector<std::string>{"job broke", "unknown failure"}));
}

// Past the limit a job is not refused: it waits until a thread comes free.
TEST(BlockingPool, AJobPastTheLimitWaitsForAFreeThreadAndThenRuns) {
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  int finished = 0;
  bool released = false;
  for (int i = 0; i < kBlockingPoolLimit; ++i) {
    spawn_blocking_raw([&] {
      std::unique_lock lock(m);
      ++started;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
      ++finished;
      cv.notify_all();
    });
  }
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return started == kBlockingPoolLimit; }));
  }
  std::atomic<bool> ran{false};
  spawn_blocking_raw([&] { ran = true; });
  // Every thread the pool may have is held: the job waits in the queue and no
  // thread past the limit was started for it.
  const BlockingPoolCounts counts = blocking_pool_counts();
  EXPECT_EQ(counts.threads, kBlockingPoolLimit);
  EXPECT_EQ(counts.idle, 0);
  EXPECT_EQ(counts.queued, 1);
  EXPECT_FALSE(ran.load());
  {
    std::lock_guard lock(m);
    released = true;
  }
  cv.notify_all();
  EXPECT_TRUE(test::wait_until([&] { return ran.load(); }, std::chrono::seconds(30)));
  // The held jobs use this frame's lock: let them all end before it goes.
  std::unique_lock lock(m);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished == kBlockingPoolLimit; }));
}

}  // namespace
}  // namespace qm::platform
