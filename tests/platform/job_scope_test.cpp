/*
 * Tests JobScope. It counts a job as running from spawn or reserve until the job ends; close makes
 * later spawns and reservations fail; drain waits up to a deadline for the count to reach zero.
 * Gate supplies a job that records that it has started and then blocks until released, so counts
 * can be checked while the job is surely running.
 */
#include "platform/job_scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

#include "support/test_support.h"

namespace qm::platform {
namespace {

using namespace std::chrono_literals;

// A job that runs until the test lets it go.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, open = false;

  std::function<void()> job() {
    return [this] {
      std::unique_lock lock(m);
      entered = true;
      cv.notify_all();
      // The 60-second bound keeps a job that is never released from blocking forever.
      cv.wait_for(lock, 60s, [&] { return open; });
    };
  }
  bool wait_entered() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 30s, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
};

TEST(JobScope, DrainIsFalseWhileAJobRunsAndTrueOnceItHasEnded) {
  JobScope jobs;
  Gate gate;
  ASSERT_TRUE(jobs.spawn(gate.job()));
  ASSERT_TRUE(gate.wait_entered());
  EXPECT_EQ(jobs.running(), 1);
  EXPECT_FALSE(jobs.drain(20ms));
  gate.release();
  EXPECT_TRUE(jobs.drain(30s));
  EXPECT_EQ(jobs.running(), 0);
}

TEST(JobScope, AClosedScopeRefusesNewJobsAndNeverRunsThemWhileRunningOnesGoOn) {
  JobScope jobs;
  Gate gate;
  ASSERT_TRUE(jobs.spawn(gate.job()));
  ASSERT_TRUE(gate.wait_entered());
  jobs.close();
  EXPECT_TRUE(jobs.closed());

  std::atomic<bool> ran{false};
  // After close, spawn and reserve both refuse and never run the work.
  EXPECT_FALSE(jobs.spawn([&] { ran = true; }));
  EXPECT_FALSE(jobs.reserve().has_value());
  EXPECT_EQ(jobs.running(), 1) << "the refused job is not counted";
  gate.release();
  EXPECT_TRUE(jobs.drain(30s));
  EXPECT_FALSE(ran.load());
}

TEST(JobScope, AJobThatThrowsReachesItsOnThrowBeforeItIsCountedOut) {
  JobScope jobs;
  std::string failure;
  // The second callback receives the exception's message, and it runs before drain sees the job
  // counted out.
  ASSERT_TRUE(jobs.spawn([] { throw std::runtime_error("disk went away"); },
                         [&](const std::string& text) { failure = text; }));
  ASSERT_TRUE(jobs.drain(30s));
  EXPECT_EQ(failure, "disk went away");
}

TEST(JobScope, ASlotCountsFromItsReservationAndAnUnusedOneGivesItsPlaceBack) {
  JobScope jobs;
  {
    auto slot = jobs.reserve();
    ASSERT_TRUE(slot);
    EXPECT_EQ(jobs.running(), 1);
    jobs.close();
    // drain(0ms) checks the count without waiting. The live slot keeps it at 1 even after close.
    EXPECT_FALSE(jobs.drain(0ms)) << "a reserved job counts while its work is being prepared";
  }
  // Once the unused slot goes out of scope it gives its place back, and the count is 0.
  EXPECT_TRUE(jobs.drain(0ms));
}

}  // namespace
}  // namespace qm::platform
