// The watcher's loop on the memory shell's clock: when checks happen, that
// the next wait starts only when a check has ended, and that nothing is shown
// once the exit is decided.
#include "account/credit_watcher.h"

#include <gtest/gtest.h>

#include "account_fixture.h"
#include "core/app.h"
#include "support/held_reply.h"

namespace qm::account {
namespace {

using namespace std::chrono_literals;
using test::CannedReply;

const std::string kT = "Quillmoth 学习助手 · ";

class CreditWatcher : public testing::AccountTest {
 protected:
  // Every test starts signed in against the local service, with a status reply of balance 800 and
  // a qel window whose title a finished check changes.
  void SetUp() override {
    core::AppConfig c = signed_in("tok");
    c.server = service.base_url() + "/v1";
    save(c);
    service.set_reply("GET", "/api/v1/status", CannedReply{200, R"({"activated":true,"credit_balance":800,"name":"小红"})"});
    ASSERT_TRUE(shell().create_window({.label = "qel", .content = platform::ExternalUrl{"http://127.0.0.1:3080/"},
                                       .title = "Quillmoth 学习助手"}));
  }
  void TearDown() override {
    // Any held relay reply is released before draining, so a check still waiting on it can end.
    held.release();
    EXPECT_TRUE(app().jobs.drain(30s)) << "a check was still running";
  }

  platform::MemoryShell& shell() { return t.shell; }
  std::string qel_title() { return shell().window("qel")->title; }
  int relay_requests() { return static_cast<int>(service.requests_to("/v1/models").size()); }

  // Holds each /v1/models reply until release(), which keeps one check in flight while the clock
  // moves.
  test::HeldReply held{CannedReply{200, R"({"data":[]})"}};
};

// Exactly one 60000 ms timer is pending at the start. While the check waits, no timer is pending,
// even ten minutes on. The next timer is set from the clock's time when the result is shown.
TEST_F(CreditWatcher, TheFirstCheckComesOneWaitAfterTheStartAndTheNextWaitBeginsWhenTheCheckEnds) {
  service.set_handler("GET", "/v1/models", held.handler());
  watch_credit_balance(app());
  // Pending timers are listed as due times on the shell's clock, which starts at 0 here.
  EXPECT_EQ(shell().pending_timers(), std::vector{60000ms});

  shell().advance_clock(59999ms);
  EXPECT_EQ(relay_requests(), 0);
  shell().advance_clock(1ms);
  ASSERT_TRUE(held.wait_arrived(1)) << "no check one wait after the start";

  // A slow service: however long the check takes, no second one starts beside it.
  shell().advance_clock(10min);
  EXPECT_TRUE(shell().pending_timers().empty());
  EXPECT_EQ(held.arrived(), 1);

  held.release();
  ASSERT_TRUE(shell().pump_until([&] { return qel_title() == kT + "小红 · 积分 800"; }));
  EXPECT_EQ(shell().pending_timers(), std::vector{shell().clock() + 60000ms}) << "the next wait starts when the check ends";
  shell().advance_clock(60000ms);
  EXPECT_TRUE(test::wait_until([&] { return relay_requests() == 2; }));
}

// The held reply is released only after decide_exit. The check then leaves the title and the exit
// log untouched and sets no next timer.
TEST_F(CreditWatcher, AnExitDecidedWhileACheckIsInFlightShowsNothingAndEndsTheWatcher) {
  service.set_handler("GET", "/v1/models", held.handler());
  watch_credit_balance(app());
  shell().advance_clock(60s);
  ASSERT_TRUE(held.wait_arrived(1));

  core::decide_exit(app());
  held.release();
  ASSERT_TRUE(app().jobs.drain(30s));
  shell().pump();

  EXPECT_EQ(qel_title(), "Quillmoth 学习助手");
  EXPECT_FALSE(std::filesystem::exists(exit_log())) << test::read_file(exit_log());
  EXPECT_TRUE(shell().pending_timers().empty()) << "no next wait after the exit";
}

// decide_exit removes the pending timer itself, and a later watch_credit_balance starts none.
TEST_F(CreditWatcher, TheExitDecisionCancelsThePendingWait) {
  watch_credit_balance(app());
  ASSERT_EQ(shell().pending_timers(), std::vector{60000ms});
  core::decide_exit(app());
  EXPECT_TRUE(shell().pending_timers().empty()) << "the wait is cancelled, not left to find the flag";
  watch_credit_balance(app());
  EXPECT_TRUE(shell().pending_timers().empty()) << "no watcher starts after the decision";
}

// Running the clock past the wait after the decision still sends no relay request.
TEST_F(CreditWatcher, AnExitDecidedDuringTheWaitStartsNoCheck) {
  service.set_reply("GET", "/v1/models", CannedReply{200, "{}"});
  watch_credit_balance(app());
  core::decide_exit(app());
  shell().advance_clock(10min);
  ASSERT_TRUE(app().jobs.drain(30s));
  EXPECT_EQ(relay_requests(), 0);
  EXPECT_TRUE(shell().pending_timers().empty());
}

}  // namespace
}  // namespace qm::account
