// The readiness wait on the shell's own clock: it moves only on the shell's
// timer ticks, one probe each, and its pending tick goes with its child.
#include <chrono>

#include <gtest/gtest.h>

#include "harness/process.h"
#include "support/harness_fixture.h"
#include "support/test_support.h"

namespace qm::harness {
namespace {

using core::RunStatus;
using std::chrono::milliseconds;

class ReadinessTicks : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::WindowSpec main;
    main.label = "main";
    main.content = platform::AppPage{"index.html"};
    ASSERT_TRUE(t.shell.create_window(main));
  }
  // The probe's job has ended and left what it left.
  bool settled() {
    return t.shell.pump_until([&] { return t.app->jobs.running() == 0 || !t.shell.pending_timers().empty(); },
                              20000);
  }

  test::TestApp t;
  test::StandinHarness h{t, "sk-qm-standin-token", /*follow_wall_clock=*/false};
};

TEST_F(ReadinessTicks, EachTickOfTheShellsClockRunsOneProbeUntilTheProbesRunOut) {
  // Every answer comes after the probe's read limit: each probe fails.
  test::EnvGuard late("QM_STANDIN_DELAY_MS", "5000");
  test::StartTimingGuard timing({.probes = 3, .probe_pause = milliseconds(500)});
  ASSERT_TRUE(spawn_qel(*t.app));
  ASSERT_TRUE(h.wait_record());

  // The first probe runs at once and leaves one tick behind.
  ASSERT_TRUE(t.shell.pump_until([&] { return t.shell.pending_timers().size() == 1; }, 20000));
  EXPECT_EQ(t.shell.pending_timers(), std::vector<milliseconds>{milliseconds(500)});
  EXPECT_EQ(t.app->state.get_status().kind, RunStatus::Kind::Starting);

  // The tick's probe fails too and starts the next tick, one pause on.
  t.shell.advance_clock(milliseconds(500));
  ASSERT_TRUE(t.shell.pump_until([&] { return t.shell.pending_timers().size() == 1; }, 20000));
  EXPECT_EQ(t.shell.pending_timers(), std::vector<milliseconds>{milliseconds(1000)});
  EXPECT_EQ(t.app->state.get_status().kind, RunStatus::Kind::Starting);

  // The third probe is the last one: the wait gives up and no tick is left.
  t.shell.advance_clock(milliseconds(500));
  ASSERT_TRUE(t.shell.pump_until([&] { return t.app->state.get_status() != RunStatus::starting(); }, 20000));
  EXPECT_EQ(t.app->state.get_status(), RunStatus::error("启动超时"));
  EXPECT_TRUE(t.shell.pending_timers().empty());
}

TEST_F(ReadinessTicks, AWaitMovesOnlyOnTicksAndIsReadyOnTheFirstTickAfterThePortAnswers) {
  test::StartTimingGuard timing({.probes = 10, .probe_pause = milliseconds(500)});
  ASSERT_TRUE(spawn_qel(*t.app));
  ASSERT_TRUE(h.wait_record());
  ASSERT_TRUE(test::wait_until([&] { return probe_qel_port(h.port); }, std::chrono::seconds(20)));
  // The port answers, yet without a tick no probe looks (unless the first,
  // immediate one already saw it).
  ASSERT_TRUE(settled());
  if (t.app->state.get_status() != RunStatus::ready()) {
    EXPECT_EQ(t.app->state.get_status(), RunStatus::starting());
    ASSERT_EQ(t.shell.pending_timers().size(), 1u);
    t.shell.advance_clock(milliseconds(500));
    EXPECT_TRUE(t.shell.pump_until([&] { return t.app->state.get_status() == RunStatus::ready(); }, 20000));
  }
  EXPECT_TRUE(t.shell.pending_timers().empty());
}

TEST_F(ReadinessTicks, AChildThatEndsTakesItsWaitsPendingTickWithIt) {
  test::EnvGuard late("QM_STANDIN_DELAY_MS", "5000");
  test::StartTimingGuard timing({.probes = 10, .probe_pause = milliseconds(500)});
  ASSERT_TRUE(spawn_qel(*t.app));
  ASSERT_TRUE(h.wait_record());
  ASSERT_TRUE(t.shell.pump_until([&] { return t.shell.pending_timers().size() == 1; }, 20000));
  kill_child(*t.app);
  // The child's output job ends with it, after its end was seen.
  ASSERT_TRUE(t.shell.pump_until([&] { return t.app->jobs.running() == 0; }, 20000));
  EXPECT_TRUE(t.shell.pending_timers().empty());
}

}  // namespace
}  // namespace qm::harness
