/*
 * Drives the application shell through ShellFixture. Each test builds a fresh fixture, queues
 * platform events (window close, tray menu items, tray icon clicks, second launches, run events)
 * and then calls pump() so they are handled. The tests then inspect window state, the recorded
 * timeline, the process end codes, the exit debug log, and the dispatcher's replies to invoke().
 */
#include <gtest/gtest.h>

#include "core/exit_log.h"
#include "shell/shell_fixture.h"

namespace {

using qm::test::ShellFixture;

// The balance item sits at index 1 of the tray menu; later assertions index items by that
// position.
TEST(StartUp, OpensWindowMainAndBuildsTheTrayMenuInOrder) {
  ShellFixture f;
  auto main = f.shell.window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->spec.title, "Quillmoth 客户端");
  EXPECT_EQ(main->spec.inner_size.width, 520);
  EXPECT_EQ(main->spec.inner_size.height, 720);
  EXPECT_FALSE(main->spec.maximizable);
  EXPECT_TRUE(main->spec.centered);

  auto items = f.shell.tray_items();
  std::vector<std::string> ids;
  for (const auto& i : items) ids.push_back(i.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"open", "balance", "upload", "publish", "restart", "finish", "settings",
                                           "quit"}));
  EXPECT_EQ(items[1].text, "积分余额:查询中…");
  EXPECT_FALSE(items[1].enabled);
  // balance_item is shared state guarded by its own mutex, so it is locked before its value is
  // read.
  std::lock_guard lock(f.app->state.balance_item.mu);
  ASSERT_TRUE(f.app->state.balance_item.value);
  EXPECT_EQ(f.app->state.balance_item.value->item_id, "balance");
}

TEST(Windows, ClosingMainOnlyHidesIt) {
  ShellFixture f;
  // Delivered events only take effect at pump(); asserting before it would see the window
  // unchanged.
  f.shell.deliver_close("main");
  f.shell.pump();
  auto main = f.shell.window("main");
  ASSERT_TRUE(main);
  EXPECT_FALSE(main->visible);
  // An empty process_ends() shows that closing "main" does not end the process.
  EXPECT_TRUE(f.process_ends().empty());
}

TEST(TrayMenu, AskItemsShowWindowMainBeforeTheyEmit) {
  struct Case {
    const char* item;
    const char* event;
  } cases[] = {{"finish", "ask-finish"}, {"publish", "ask-publish"}, {"settings", "ask-switch"}};
  for (const auto& c : cases) {
    // A fresh fixture per case keeps each timeline free of the previous case's entries.
    ShellFixture f;
    f.shell.deliver_close("main");
    f.shell.deliver_menu(c.item);
    f.shell.pump();
    auto t = f.timeline();
    // Takes the last four timeline entries. The timeline must hold at least four, or t.end() - 4
    // would run before the start.
    std::vector<std::string> tail(t.end() - 4, t.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"window:main:show", "window:main:unminimize", "window:main:focus",
                                              std::string("event:") + c.event}))
        << c.item;
    EXPECT_TRUE(f.shell.window("main")->visible);
  }
}

TEST(TrayIcon, OnlyAReleasedLeftClickShowsWindowMain) {
  ShellFixture f;
  f.shell.deliver_close("main");
  // None of these tray events shows the hidden window; only LeftUp below does.
  for (auto e : {qm::platform::TrayIconEvent::LeftDown, qm::platform::TrayIconEvent::RightUp,
                 qm::platform::TrayIconEvent::DoubleClick, qm::platform::TrayIconEvent::Move})
    f.shell.deliver_tray(e);
  f.shell.pump();
  EXPECT_FALSE(f.shell.window("main")->visible);
  f.shell.deliver_tray(qm::platform::TrayIconEvent::LeftUp);
  f.shell.pump();
  EXPECT_TRUE(f.shell.window("main")->visible);
}

TEST(SecondLaunch, ShowsWindowMainWhateverItsArguments) {
  ShellFixture f;
  f.shell.deliver_close("main");
  f.shell.deliver_second_instance({"--x", "y"}, "/");
  f.shell.pump();
  EXPECT_TRUE(f.shell.window("main")->visible);
}

TEST(Shutdown, QuitEndsWithStatusZeroAfterOneExitLogLine) {
  ShellFixture f;
  f.shell.deliver_menu("quit");
  // pump_until keeps pumping until the predicate holds. ASSERT_TRUE stops the test if it never
  // does, so the reads below never see an empty list.
  ASSERT_TRUE(f.shell.pump_until([&] { return !f.process_ends().empty(); }));
  EXPECT_EQ(f.process_ends(), std::vector<int>{0});
  EXPECT_EQ(f.shell.exit_requests(), std::vector<int>{0});
  // The exit log is written under the fixture's root, so each test reads only its own log.
  auto log = qm::test::read_file(f.root / "tmp/quillmoth-exit-debug.log");
  EXPECT_NE(log.find("] exit event: ExitRequested { code: Some(0), api: ExitRequestApi(..) }\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("] kill_child enter\n"), std::string::npos) << log;
}

TEST(Shutdown, AnExitRequestWithAnotherCodeStillEndsWithZero) {
  ShellFixture f;
  qm::platform::RunEvent e;
  e.kind = qm::platform::RunEventKind::ExitRequested;
  // The requested code is 3, yet the process still ends with status 0.
  e.code = 3;
  f.shell.deliver_run_event(e);
  ASSERT_TRUE(f.shell.pump_until([&] { return !f.process_ends().empty(); }));
  EXPECT_EQ(f.process_ends(), std::vector<int>{0});
}

TEST(Dispatcher, AnswersNamesThatAreNotOursWithNotFound) {
  ShellFixture f;
  // Dispatch matches names exactly: a different case or an extra suffix both give "not found".
  for (const char* name : {"Get_App_State", "get_app_state2", "nope"}) {
    auto r = f.invoke(name);
    ASSERT_FALSE(r) << name;
    EXPECT_NE(r.error().find("not found"), std::string::npos) << r.error();
  }
}

TEST(Dispatcher, ReportsAppStateKeysInDeclaredOrderWithoutTheToken) {
  ShellFixture f;
  auto r = f.invoke("get_app_state");
  ASSERT_TRUE(r) << r.error();
  // The keys come out in declared order with no token field. Before any login, child_id and name
  // are null.
  EXPECT_EQ(r->dump(), R"({"setup_done":false,"status":"idle","port":3080,"server":"http://127.0.0.1:9/v1","child_id":null,"name":null})");
}

TEST(Dispatcher, ChecksTheFirstArgumentFirstAndRunsNoBody) {
  ShellFixture f;
  // Both given arguments are wrong and token is missing. The error names token, the first argument
  // checked, and the absent config file shows the command body never ran.
  auto r = f.invoke("save_setup", R"({"server":5,"port":70000})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid args `token` for command `save_setup`: command save_setup missing required key token");
  EXPECT_FALSE(std::filesystem::exists(f.root / "config/com.tesk.qelclient/config.json"));
}

TEST(Dispatcher, RefusesEveryCommandFromTheRemoteHarnessPage) {
  ShellFixture f;
  // The invoke arguments after the name are the JSON arguments, the window label, and whether the
  // page is remote.
  EXPECT_FALSE(f.invoke("get_app_state", "{}", "qel", true));
  EXPECT_FALSE(f.invoke("shell:event|listen", R"({"event":"x","handler":1})", "qel", true));
  EXPECT_TRUE(f.invoke("get_app_state", "{}", "status-tip", false));
}

}  // namespace
