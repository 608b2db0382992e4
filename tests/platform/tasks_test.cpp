#include "platform/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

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

TEST(WorkerPool, RunsEveryTaskAndSurvivesOneThatThrows) {
  std::atomic<int> done{0};
  spawn_task([] { throw std::runtime_error("task broke"); });
  for (int i = 0; i < 100; ++i) spawn_task([&] { ++done; });
  EXPECT_TRUE(test::wait_until([&] { return done == 100; }));
}

}  // namespace
}  // namespace qm::platform
