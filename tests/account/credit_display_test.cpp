/*
 * Tests how watcher_tick puts a credit outcome on screen: the tray's balance item text, the title
 * of an existing qel window, a log line, and one of two tip windows chosen by level. The memory
 * shell records every window operation, and ops() returns only those since its previous call, so
 * each assertion sees a single tick. add_balance_item creates a tray and stores the balance handle
 * in app state under that state's mutex, which is where the tick finds it.
 */
#include "account/credit_display.h"

#include <gtest/gtest.h>

#include "account_fixture.h"

namespace qm::account {
namespace {

using platform::Monitor;
using platform::RecordedWindowOp;

class CreditDisplay : public testing::AccountTest {
 protected:
  void add_balance_item() {
    platform::TraySpec tray;
    tray.id = "main-tray";
    tray.items = {{"open", "打开", true}, {"balance", "积分余额:查询中…", false}};
    ASSERT_TRUE(t.shell.create_tray(std::move(tray)));
    std::lock_guard lock(app().state.balance_item.mu);
    app().state.balance_item.value = core::TrayItemHandle{&t.shell, "main-tray", "balance"};
  }
  // The window operations since the last call, as "label op" lines.
  std::vector<std::string> ops() {
    auto all = t.shell.window_ops();
    std::vector<std::string> out;
    // seen_ counts the ops already returned, so the loop starts at the first new one.
    for (std::size_t i = seen_; i < all.size(); ++i) out.push_back(all[i].label + " " + all[i].op);
    seen_ = all.size();
    return out;
  }
  std::string log() { return test::read_file(exit_log()); }

 private:
  std::size_t seen_ = 0;
};

using Ops = std::vector<std::string>;

// Level 0 hides both tips, 1 shows status-tip, and 2 or more shows status-tip-zero. The other tip
// is hidden first when it exists, and a tip window is created only the first time it is shown.
TEST_F(CreditDisplay, TipsFollowTheLevelAndAreNeverShownTogether) {
  watcher_tick(app(), "t", "w", 0);
  EXPECT_EQ(ops(), Ops{}) << "no tip window exists yet";

  watcher_tick(app(), "t", "w", 1);
  EXPECT_EQ(ops(), (Ops{"status-tip create", "status-tip show"}));
  watcher_tick(app(), "t", "w", 1);
  EXPECT_EQ(ops(), (Ops{"status-tip show"}));

  watcher_tick(app(), "t", "w", 2);
  EXPECT_EQ(ops(), (Ops{"status-tip hide", "status-tip-zero create", "status-tip-zero show"}));
  watcher_tick(app(), "t", "w", 7);
  EXPECT_EQ(ops(), (Ops{"status-tip hide", "status-tip-zero show"}));

  watcher_tick(app(), "t", "w", 1);
  EXPECT_EQ(ops(), (Ops{"status-tip-zero hide", "status-tip show"}));
  watcher_tick(app(), "t", "w", 0);
  EXPECT_EQ(ops(), (Ops{"status-tip hide", "status-tip-zero hide"}));
  EXPECT_FALSE(t.shell.window("status-tip")->visible);
  EXPECT_FALSE(t.shell.window("status-tip-zero")->visible);
}

TEST_F(CreditDisplay, ANewTipIsASmallFramelessTopmostWindowOnItsPage) {
  watcher_tick(app(), "t", "w", 2);
  auto zero = t.shell.window("status-tip-zero");
  ASSERT_TRUE(zero.has_value());
  const auto& spec = zero->spec;
  EXPECT_EQ(std::get<platform::AppPage>(spec.content).path, "status-tip-zero.html");
  EXPECT_EQ(spec.title, "积分已用完");
  EXPECT_EQ(spec.inner_size.width, 360);
  EXPECT_EQ(spec.inner_size.height, 90);
  EXPECT_FALSE(spec.resizable);
  EXPECT_FALSE(spec.decorations);
  EXPECT_TRUE(spec.always_on_top);
  EXPECT_TRUE(spec.skip_taskbar);
  EXPECT_TRUE(zero->visible);

  watcher_tick(app(), "t", "w", 1);
  auto low = t.shell.window("status-tip");
  ASSERT_TRUE(low.has_value());
  EXPECT_EQ(std::get<platform::AppPage>(low->spec.content).path, "status-tip.html");
  EXPECT_EQ(low->spec.title, "余额提醒");
}

// The corner is the logical size (physical size over scale) less 380 by 150, held at 0; no monitor
// or a zero scale gives 900, 600. For example, 2880 by 1620 at 1.5 is 1920 by 1080 logical, so the
// corner is 1540, 930. 600 by 200 at 2 is 300 by 100, so the corner is 0, 0.
TEST_F(CreditDisplay, ATipStandsInTheMonitorsLowerRightCorner) {
  struct Case {
    std::optional<Monitor> monitor;
    double x, y;
  } cases[] = {
      {Monitor{1920, 1080, 1}, 1540, 930},
      {Monitor{2880, 1620, 1.5}, 1540, 930},
      {Monitor{600, 200, 2}, 0, 0},
      {Monitor{1920, 1080, 0}, 900, 600},
      {std::nullopt, 900, 600},
  };
  for (const auto& c : cases) {
    t.shell.set_primary_monitor(c.monitor);
    hide_window(app(), "status-tip");
    show_status_tip(app(), "status-tip", "status-tip.html", "余额提醒");
    auto w = t.shell.window("status-tip");
    ASSERT_TRUE(w && w->spec.position);
    EXPECT_EQ(w->spec.position->x, c.x);
    EXPECT_EQ(w->spec.position->y, c.y);
    t.shell.deliver_close("status-tip");  // the user closed it: the next call builds it again
    ASSERT_FALSE(t.shell.window_exists("status-tip"));
  }
}

// The tick sets the item text, retitles qel and logs both. When the shell refuses the tray text,
// the refusal is logged and the title still changes.
TEST_F(CreditDisplay, TheTrayItemAndTheHarnessTitleShowTheOutcome) {
  add_balance_item();
  ASSERT_TRUE(t.shell.create_window(platform::WindowSpec{.label = "qel", .content = platform::ExternalUrl{"http://127.0.0.1:1/"}}));
  watcher_tick(app(), "积分余额:320", "Quillmoth 学习助手 · 小红 · 积分 320", 1);
  EXPECT_EQ(t.shell.tray_item_text("balance"), "积分余额:320");
  EXPECT_EQ(t.shell.window("qel")->title, "Quillmoth 学习助手 · 小红 · 积分 320");
  EXPECT_NE(log().find("] watcher tick: 积分余额:320 | title=Quillmoth 学习助手 · 小红 · 积分 320\n"), std::string::npos);
  EXPECT_EQ(log().find("watcher:"), std::string::npos);

  t.shell.set_tray_text_fails(true);
  watcher_tick(app(), "积分:未登录", "x", 0);
  EXPECT_NE(log().find("watcher: tray set_text failed: menu item text could not be set\n"), std::string::npos);
  EXPECT_EQ(t.shell.window("qel")->title, "x");
}

// With no balance item the tick logs that before its tick line and still shows the tip. It never
// creates a qel window just to title it.
TEST_F(CreditDisplay, WithoutATrayItemTheTickIsLoggedAndTheRestStillHappens) {
  watcher_tick(app(), "积分:已用完,请找老师充值", "title", 2);
  const std::string l = log();
  const auto none = l.find("watcher: balance_item is None\n");
  const auto tick = l.find("watcher tick: 积分:已用完,请找老师充值 | title=title\n");
  ASSERT_NE(none, std::string::npos);
  ASSERT_NE(tick, std::string::npos);
  EXPECT_LT(none, tick);
  EXPECT_TRUE(t.shell.window_exists("status-tip-zero"));
  EXPECT_FALSE(t.shell.window_exists("qel")) << "no harness window is made for the title";
}

}  // namespace
}  // namespace qm::account
