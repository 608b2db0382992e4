#include "platform/tasks.h"

#include "platform/job_scope.h"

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
  JobScope jobs;
  std::mutex m;
  std::vector<std::string> failures;
  std::string result;
  ASSERT_TRUE(jobs.spawn([] { throw std::runtime_error("disk went away"); },
                         [&](const std::string& text) {
                           std::lock_guard lock(m);
                           failures.push_back(text);
                         }));
  ASSERT_TRUE(jobs.spawn([&] {
    std::lock_guard lock(m);
    result = "ok";
  }));
  ASSERT_TRUE(jobs.drain(std::chrono::seconds(30)));
  std::lock_guard lock(m);
  EXPECT_EQ(failures, std::vector<std::string>{"disk went away"});
  EXPECT_EQ(result, "ok");
}

// Every job waits until all of them are running: a pool that did not grow a
// thread per job would never let them finish.
TEST(BlockingPool, FiveHundredJobsWaitingOnEachOtherAllFinish) {
  constexpr int kJobs = 500;
  JobScope jobs;
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  int met = 0;
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(jobs.spawn([&] {
      std::unique_lock lock(m);
      ++started;
      cv.notify_all();
      if (cv.wait_for(lock, std::chrono::seconds(60), [&] { return started == kJobs; })) ++met;
    }));
  }
  ASSERT_TRUE(jobs.drain(std::chrono::seconds(120)));
  std::lock_guard lock(m);
  EXPECT_EQ(met, kJobs);
}

TEST(BlockingPool, AJobThatThrowsHandsItsDescriptionToItsOnThrow) {
  std::mutex m;
  std::vector<std::string> failures;
  auto record = [&](const std::string& text) {
    std::lock_guard lock(m);
    failures.push_back(text);
  };
  JobScope jobs;
  ASSERT_TRUE(jobs.spawn([] { throw std::runtime_error("job broke"); }, record));
  ASSERT_TRUE(jobs.spawn([] { throw 42; }, record));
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
  JobScope jobs;
  for (int i = 0; i < kBlockingPoolLimit; ++i) {
    jobs.spawn([&] {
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
  jobs.spawn([&] { ran = true; });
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
