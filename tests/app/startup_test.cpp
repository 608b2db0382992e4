/*
 * Drives the client's start-up, windows, tray, second launch, shutdown and dispatcher through
 * ShellFixture on the in-memory shell. Assertions read the shell's recorded window operations,
 * tray items, events and process ends. Many tests first hide window main with deliver_close, so a
 * later show shows up in the result. The shutdown tests require each way to end to reach status
 * zero, and a credit check still in flight to leave no trace after the exit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "account/credit_watcher.h"
#include "app/shell_fixture.h"
#include "app/startup.h"
#include "core/app_config.h"
#include "core/exit_log.h"
#include "harness/process.h"
#include "platform/single_instance.h"
#include "support/account_standin.h"
#include "support/held_reply.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using qm::test::ShellFixture;

// Tray items are compared in order. The balance item starts disabled with its placeholder text,
// and the App's state keeps a handle to it under item id "balance".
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
  // balance_item has a mutex of its own, held here while its value is read.
  std::lock_guard lock(f.app->state.balance_item.mu);
  ASSERT_TRUE(f.app->state.balance_item.value);
  EXPECT_EQ(f.app->state.balance_item.value->item_id, "balance");
}

TEST(Windows, ClosingMainOnlyHidesIt) {
  ShellFixture f;
  // deliver_close only queues the close and pump runs it. Main ends up hidden, and no process end
  // is recorded.
  f.shell.deliver_close("main");
  f.shell.pump();
  auto main = f.shell.window("main");
  ASSERT_TRUE(main);
  EXPECT_FALSE(main->visible);
  EXPECT_TRUE(f.process_ends().empty());
}

TEST(Windows, ShowQelWindowBringsQelBackToTheHarnessBeforeShowingIt) {
  ShellFixture f;
  // qel is created with an external URL and then hidden, so show_qel_window has to bring it back.
  ASSERT_TRUE(f.shell.create_window({.label = "qel", .content = qm::platform::ExternalUrl{"http://127.0.0.1:3080/"}}));
  f.shell.hide_window("qel");
  ASSERT_TRUE(f.invoke("show_qel_window"));
  std::vector<std::string> ops;
  for (const auto& op : f.shell.window_ops()) {
    // create and hide come from the setup above; dropping them leaves only the command's own
    // steps, in order: recall first, then show, unminimize and focus.
    if (op.label == "qel" && op.op != "create" && op.op != "hide") ops.push_back(op.op);
  }
  EXPECT_EQ(ops, (std::vector<std::string>{"recall", "show", "unminimize", "focus"}));
}

TEST(TrayMenu, AskItemsShowWindowMainBeforeTheyEmit) {
  struct Case {
    const char* item;
    const char* event;
  } cases[] = {{"finish", "ask-finish"}, {"publish", "ask-publish"}, {"settings", "ask-switch"}};
  for (const auto& c : cases) {
    ShellFixture f;
    f.shell.deliver_close("main");
    f.shell.deliver_menu(c.item);
    f.shell.pump();
    auto t = f.timeline();
    // Only the last four timeline entries are compared: the three operations on main, then the
    // event, so the event reaches a page already shown.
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
  // None of these four events shows main; LeftUp, delivered below, is the one that does.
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
  // The arguments and the working folder do not affect the result: a hidden main is shown again.
  f.shell.deliver_second_launch({"--x", "y"}, "/");
  f.shell.pump();
  EXPECT_TRUE(f.shell.window("main")->visible);
}

// The launch comes in through the single-instance lock as on the desktop, and
// reaches the client through the shell's one second-launch road.
TEST(SecondLaunch, ALaunchHandedOverByTheLockTakesTheShellsRoadToWindowMain) {
  std::mutex mu;
  std::vector<std::vector<std::string>> roads;
  // The wrapper records each argument list and then calls the client's own handler, so the test
  // sees that the handed-over launch took this road and that main was shown.
  ShellFixture f(qm::test::loopback_settings(), true, [&](qm::platform::RunConfig& config) {
    config.on_second_instance = [&, client = config.on_second_instance](const std::vector<std::string>& args,
                                                                         const std::string& cwd) {
      {
        std::lock_guard lock(mu);
        roads.push_back(args);
      }
      client(args, cwd);
    };
  });
  f.shell.deliver_close("main");
  ASSERT_FALSE(f.shell.window("main")->visible);
  // A second acquire in the same process acts as the second launch. With the fixture holding the
  // lock, it returns role HandedOver and passes its arguments to the holder.
  auto second = qm::platform::acquire_single_instance(qm::core::kIdentifier, {"quillmoth", "--extra"}, nullptr);
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ(second->role, qm::platform::InstanceRole::HandedOver);
  ASSERT_TRUE(f.shell.pump_until([&] { return f.shell.window("main")->visible; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(roads, (std::vector<std::vector<std::string>>{{"quillmoth", "--extra"}}));
}

TEST(SecondLaunch, WithoutAnyFolderForTheLockALaunchSaysSoInOneLineAndEndsWithZero) {
  qm::test::TempDir root;
  // One regular file is given as every candidate folder, so no folder for the lock can be made
  // under any of them.
  qm::test::write_file(root / "a-file", "");
  const std::string nowhere = (root / "a-file").string();
  qm::test::EnvGuard run("XDG_RUNTIME_DIR", nowhere);
  qm::test::EnvGuard tmp("TMPDIR", nowhere);
  qm::test::EnvGuard cache("XDG_CACHE_HOME", nowhere);
  qm::platform::MemoryShell shell;
  qm::app::StartOptions options;
  options.resource_dir = root / "resources";
  options.single_instance = true;
  testing::internal::CaptureStderr();
  const int status = qm::app::run(shell, options);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(err.starts_with("single instance: no private folder for the single-instance lock")) << err;
  // Exactly one newline means the message is a single line, and status 0 comes without window main
  // being created.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_FALSE(shell.window("main")) << "no client runs without the lock";
}

TEST(Shutdown, QuitEndsWithStatusZeroAfterOneExitLogLine) {
  ShellFixture f;
  // Quitting from the tray records one process end of 0 and one exit request of 0, and writes the
  // exit log under TMPDIR, which the fixture points at root/tmp.
  f.shell.deliver_menu("quit");
  ASSERT_TRUE(f.shell.pump_until([&] { return !f.process_ends().empty(); }));
  EXPECT_EQ(f.process_ends(), std::vector<int>{0});
  EXPECT_EQ(f.shell.exit_requests(), std::vector<int>{0});
  auto log = qm::test::read_file(f.root / "tmp/quillmoth-exit-debug.log");
  EXPECT_NE(log.find("] exit event: ExitRequested { code: Some(0), api: ExitRequestApi(..) }\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("] kill_child enter\n"), std::string::npos) << log;
}

// Every road to the end, taken while a credit check is in flight. The check's
// outcome (a low balance: tray text, title, tip window) reaches the main
// thread right behind the road's first step, so it lands between the road
// and its exit run event unless the road itself decided the exit.
TEST(Shutdown, NoRoadToTheEndLetsACheckInFlightShowItsOutcome) {
  // take is run on a separate thread, so the input is only queued and not handled inline before
  // the outcome.
  struct Road {
    const char* name;
    std::function<void(ShellFixture&)> take;  // only queues the input
  } roads[] = {
      {"tray quit", [](ShellFixture& f) { f.shell.deliver_menu("quit"); }},
      {"quit_app",
       [](ShellFixture& f) {
         f.shell.deliver_invoke({.command = "quit_app", .window_label = "main", .url = "qm://app/index.html",
                                 .reply = [](qm::platform::Reply) {}});
       }},
      {"closing qel", [](ShellFixture& f) { f.shell.deliver_close("qel"); }},
      {"exit event", [](ShellFixture& f) { f.shell.deliver_run_event({.kind = qm::platform::RunEventKind::Exit}); }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    qm::test::AccountStandIn service;
    // Each road gets a fresh account service and fixture, so nothing carries over from the road
    // before.
    ShellFixture f(qm::test::loopback_settings(service.base_url(), service.base_url() + "/v1"));
    // The held reply keeps the status request open until release, so the check is still in flight
    // when the road is taken.
    qm::test::HeldReply held(
        {200, R"({"activated":true,"credit_balance":300,"name":"小明","sub_plan_until":"2027-06-30"})"});
    service.set_reply("GET", "/v1/models", {200, "{}"});
    service.set_handler("GET", "/api/v1/status", held.handler());
    auto config = qm::core::default_config(*f.app);
    config.token = "tok";
    config.server = service.base_url() + "/v1";
    ASSERT_TRUE(qm::core::save_config(*f.app, config));
    // Opening qel gives the "closing qel" road a window to close.
    qm::harness::open_qel_window(*f.app, 3080);

    // Advancing the clock by 60 seconds starts the watcher's check; wait_arrived(1) confirms the
    // request reached the service before the road is taken.
    f.shell.advance_clock(60s);
    ASSERT_TRUE(held.wait_arrived(1));
    // From another thread the input is only queued; the outcome queues behind it.
    std::thread([&] { road.take(f); }).join();
    // Releasing only after the road is queued puts the check's outcome behind the road's first
    // step.
    held.release();
    ASSERT_TRUE(f.app->jobs.drain(30s));
    ASSERT_TRUE(f.shell.pump_until([&] { return !f.process_ends().empty(); }));
    f.shell.pump();

    // The last entry is end:0, the balance text is still the placeholder, no tip window exists and
    // no timer is left pending: the outcome changed nothing.
    EXPECT_EQ(f.timeline().back(), "end:0");
    EXPECT_EQ(f.shell.tray_item_text("balance"), "积分余额:查询中…");
    EXPECT_FALSE(f.shell.window_exists("status-tip"));
    EXPECT_TRUE(f.shell.pending_timers().empty());
  }
}

TEST(Shutdown, AnExitRequestWithAnotherCodeStillEndsWithZero) {
  ShellFixture f;
  qm::platform::RunEvent e;
  e.kind = qm::platform::RunEventKind::ExitRequested;
  // ExitRequested carries code 3 here, yet the process end recorded is 0.
  e.code = 3;
  f.shell.deliver_run_event(e);
  ASSERT_TRUE(f.shell.pump_until([&] { return !f.process_ends().empty(); }));
  EXPECT_EQ(f.process_ends(), std::vector<int>{0});
}

TEST(StartUp, TheAppInformationCommandsAnswerFromThePackageInformation) {
  ShellFixture f;
  EXPECT_EQ(f.invoke("shell:app|name").value(), "Quillmoth");
  EXPECT_EQ(f.invoke("shell:app|version").value(), "0.4.5");
  auto from_tip = f.invoke("shell:app|name", "{}", "status-tip");
  ASSERT_FALSE(from_tip);
  // Shell commands are granted to window main only, so from status-tip the same name is refused
  // with the gate's message.
  EXPECT_EQ(from_tip.error(), "command shell:app|name not allowed");
}

TEST(Dispatcher, AnswersNamesThatAreNotOursWithNotFound) {
  ShellFixture f;
  // Names are matched exactly, so a case change or an added suffix gets the not-found answer.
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
  // Keys come in declared order and the token is not among them; nothing has been set up yet, so
  // status is idle.
  EXPECT_EQ(r->dump(), R"({"setup_done":false,"status":"idle","port":3080,"server":"http://127.0.0.1:9/v1","child_id":null,"name":null})");
}

TEST(Dispatcher, ChecksTheFirstArgumentFirstAndRunsNoBody) {
  ShellFixture f;
  // Both given values are wrong, but the missing first argument, token, is the one reported, and
  // no config file is written.
  auto r = f.invoke("save_setup", R"({"server":5,"port":70000})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid args `token` for command `save_setup`: command save_setup missing required key token");
  EXPECT_FALSE(std::filesystem::exists(f.root / "config/com.tesk.qelclient/config.json"));
}

TEST(Dispatcher, RefusesEveryCommandFromTheRemoteHarnessPage) {
  ShellFixture f;
  // A remote page is refused even a client command; the same command from a local status-tip page
  // succeeds.
  EXPECT_FALSE(f.invoke("get_app_state", "{}", "qel", true));
  EXPECT_FALSE(f.invoke("shell:event|listen", R"({"event":"x","handler":1})", "qel", true));
  EXPECT_TRUE(f.invoke("get_app_state", "{}", "status-tip", false));
}

}  // namespace
