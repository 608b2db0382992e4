/*
 * Tests how spawn_qel starts the harness child. It checks the exact command line, environment and
 * working folder passed to node, the port and child kept in app state, the qel window opened on
 * the harness URL, and the child's output appended to the server log. It also checks the status
 * set for each way a start can fail. The child writes a JSON record of what it received, which
 * h.wait_record reads; environment switches make it exit early or never answer. StartTimingGuard
 * sets the number of readiness probes and the pauses between them, so timeouts and restarts play
 * out within seconds.
 */
#include "harness/process.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/app_config.h"
#include "harness/data_package.h"
#include "harness/harness_start_fixture.h"
#include "support/harness_fixture.h"
#include "support/test_support.h"

namespace qm::harness {
namespace {

namespace fs = std::filesystem;
using core::RunStatus;
using test::EnvGuard;
using test::wait_until;

// The loopback URL with a trailing slash, in the form the qel window must open.
std::string url_of(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

using HarnessStart = HarnessStartFixture;

TEST_F(HarnessStart, ReachesReadyWithTheExactCommandLineEnvironmentAndFolder) {
  auto started = spawn_qel(app());
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(wait_status(RunStatus::ready())) << status().text();

  auto record = h.wait_record();
  ASSERT_TRUE(record);
  const auto& cmdline = (*record)["cmdline"];
  // Eight entries: the node binary, which is checked by file name only, followed by seven
  // arguments.
  ASSERT_EQ(cmdline.size(), 8u) << record->dump();
  EXPECT_EQ(fs::path(cmdline[0].get<std::string>()).filename(), "node");
  std::vector<std::string> args(cmdline.begin() + 1, cmdline.end());
  EXPECT_EQ(args, (std::vector<std::string>{"--import", "tsx/esm", "apps/cli/src/bin.ts", "web", "--port",
                                            std::to_string(h.port), "--no-open"}));
  EXPECT_EQ(fs::canonical((*record)["cwd"].get<std::string>()), fs::canonical(h.data_dir));

  // The token goes to the harness as saved, blanks and all.
  const auto& env = (*record)["env"];
  EXPECT_EQ(env["NUVET_RELAY_KEY"], " sk-qm-padded token ");
  // QEL_HOME must name a folder whose settings.yaml mentions nuvet-relay, and the padded token
  // must also have been written to .modlens/config.json under the test home.
  EXPECT_EQ(env["MODLENS_NO_VARIANTS"], "1");
  ASSERT_TRUE(env["QEL_HOME"].is_string());
  const fs::path home = env["QEL_HOME"].get<std::string>();
  EXPECT_TRUE(fs::exists(home / "settings.yaml")) << home;
  EXPECT_NE(test::read_file(home / "settings.yaml").find("nuvet-relay"), std::string::npos);
  EXPECT_NE(test::read_file(h.home / ".modlens/config.json").find(" sk-qm-padded token "), std::string::npos);

  {
    // port.value is read while port.mu is held, as every other access to it does.
    std::lock_guard lock(app().state.port.mu);
    EXPECT_EQ(app().state.port.value, h.port);
  }
  EXPECT_TRUE(child_stored());

  ASSERT_TRUE(t.shell.pump_until([&] { return t.shell.window("qel").has_value(); }));
  auto qel = t.shell.window("qel");
  const auto& spec = qel->spec;
  ASSERT_TRUE(std::holds_alternative<platform::ExternalUrl>(spec.content));
  EXPECT_EQ(std::get<platform::ExternalUrl>(spec.content).url, url_of(h.port));
  EXPECT_EQ(spec.title, "Quillmoth 学习助手");
  EXPECT_EQ(spec.inner_size.width, 1200);
  EXPECT_EQ(spec.inner_size.height, 800);
  ASSERT_TRUE(spec.min_size);
  EXPECT_EQ(spec.min_size->width, 900);
  EXPECT_EQ(spec.min_size->height, 600);
  EXPECT_TRUE(qel->visible);
  // Showing the qel window hides the main one.
  EXPECT_FALSE(t.shell.window("main")->visible);

  // Exactly one kill_child must come before the child is stored, because a start first stops any
  // earlier child. It must be followed at once by the stored line, which carries app().state's
  // address printed with %p.
  auto lines = test::exit_log_lines(h.exit_log);
  auto about = std::ranges::find(lines, "spawn: about to store child, port " + std::to_string(h.port));
  ASSERT_NE(about, lines.end());
  EXPECT_EQ(std::count(lines.begin(), about, std::string("kill_child enter")), 1);
  ASSERT_NE(about + 1, lines.end());
  char state_ptr[32];
  std::snprintf(state_ptr, sizeof state_ptr, "%p", static_cast<const void*>(&app().state));
  EXPECT_EQ(about[1], "spawn: stored (port " + std::to_string(h.port) + "); state_ptr=" + state_ptr);
  // Also pins the 0x prefix, which %p output need not have on every platform.
  EXPECT_TRUE(about[1].find("state_ptr=0x") != std::string::npos);
}

TEST_F(HarnessStart, AppendsTheChildsOutputToTheServerLog) {
  // QM_STANDIN_EXIT_EARLY makes the child print its lines, one of them on stderr, and then exit.
  // Both streams must reach qel-server.log.
  EnvGuard early("QM_STANDIN_EXIT_EARLY", "1");
  ASSERT_TRUE(spawn_qel(app()));
  // Termination comes after every line, so the status tells when all are in.
  ASSERT_TRUE(wait_status(RunStatus::error("QEL 进程意外退出"))) << status().text();
  const std::string log = test::read_file(app().folders.log_dir / "qel-server.log");
  EXPECT_NE(log.find("standin: starting web --port"), std::string::npos) << log;
  EXPECT_NE(log.find("standin: a line on stderr\n"), std::string::npos) << log;
  EXPECT_NE(log.find("standin: exiting early as told\n"), std::string::npos) << log;
}

TEST_F(HarnessStart, NeverCreatesAMissingLogFolder) {
  fs::remove_all(app().folders.log_dir);
  EnvGuard early("QM_STANDIN_EXIT_EARLY", "1");
  ASSERT_TRUE(spawn_qel(app()));
  ASSERT_TRUE(wait_status(RunStatus::error("QEL 进程意外退出"))) << status().text();
  // Without the folder the output is simply not logged, and the start still ends in the
  // unexpected-exit error.
  EXPECT_FALSE(fs::exists(app().folders.log_dir));
}

TEST_F(HarnessStart, WithABlankTokenGoesIdleAndLeavesTheRunningHarnessAlone) {
  ASSERT_TRUE(spawn_qel(app()));
  ASSERT_TRUE(wait_status(RunStatus::ready()));
  const int pid = (*h.wait_record())["pid"].get<int>();

  // The blanks include a tab and U+3000, an ideographic space, so the token check trims Unicode
  // whitespace and not only ASCII spaces.
  save_config_with([](core::AppConfig& c) { c.token = " \t\u3000 "; });
  auto again = spawn_qel(app());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "尚未设置令牌");
  // A refused start sets Idle but leaves the running child, its stored handle and its answering
  // port as they were.
  EXPECT_EQ(status(), RunStatus::idle());
  EXPECT_TRUE(child_stored());
  EXPECT_FALSE(test::process_gone(pid));
  EXPECT_TRUE(probe_qel_port(h.port));
}

TEST_F(HarnessStart, WithoutTheEntryScriptReportsMissingDataAfterPreparing) {
  fs::remove(h.data_dir / "apps/cli/src/bin.ts");
  auto expected_dir = find_qel_data_dir(app());
  ASSERT_TRUE(expected_dir);

  auto started = spawn_qel(app());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "QEL 运行数据目录不存在: " + expected_dir->string());
  EXPECT_EQ(status(), RunStatus::error("缺少 QEL 运行数据"));
  EXPECT_FALSE(child_stored());
  // The preparation ran before the check.
  EXPECT_TRUE(fs::exists(h.home / ".modlens/config.json"));
}

TEST_F(HarnessStart, WithoutNodeBesideTheClientFailsWithAClearText) {
  fs::remove(app().folders.resource_dir / "node");
  // A node on PATH is not used.
  EnvGuard path("PATH", fs::path(QM_NODE_BIN).parent_path().string() + ":/usr/bin:/bin");

  auto started = spawn_qel(app());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "找不到 node 程序: " + (app().folders.resource_dir / "node").string());
  EXPECT_EQ(status(), RunStatus::error(started.error()));
  EXPECT_FALSE(child_stored());
}

TEST_F(HarnessStart, AChildThatExitsWhileStartingIsReportedAsAnUnexpectedEnd) {
  EnvGuard early("QM_STANDIN_EXIT_EARLY", "1");
  ASSERT_TRUE(spawn_qel(app()));
  ASSERT_TRUE(wait_status(RunStatus::error("QEL 进程意外退出"))) << status().text();
}

TEST_F(HarnessStart, AnAnswerOnThePortAfterItsChildEndedDoesNotMakeTheStartReady) {
  EnvGuard early("QM_STANDIN_EXIT_EARLY", "1");
  ASSERT_TRUE(spawn_qel(app()));
  ASSERT_TRUE(wait_status(RunStatus::error("QEL 进程意外退出"))) << status().text();
  // Some other program takes the port once the child is gone.
  httplib::Server other;
  other.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("other", "text/plain"); });
  // Binding h.port succeeds only because the child is gone.
  ASSERT_TRUE(other.bind_to_port("127.0.0.1", h.port));
  std::thread runner([&] { other.listen_after_bind(); });
  ASSERT_TRUE(wait_until([&] { return other.is_running(); }));
  // The readiness wait must stop once its child has ended instead of probing the new server. Once
  // no jobs are left, the status is still the error and no qel window exists.
  EXPECT_TRUE(wait_until([&] { return app().jobs.running() == 0; }, std::chrono::seconds(20)))
      << "the readiness wait of a dead child runs on";
  other.stop();
  runner.join();
  EXPECT_EQ(status(), RunStatus::error("QEL 进程意外退出"));
  EXPECT_FALSE(t.shell.window("qel").has_value());
}

TEST_F(HarnessStart, AHarnessThatNeverAnswersTimesOutAfterItsProbes) {
  // Enough probes to outlast node's start-up and meet the silent port.
  test::StartTimingGuard timing({.probes = 8, .probe_pause = std::chrono::milliseconds(300)});
  EnvGuard silent("QM_STANDIN_NEVER_ANSWER", "1");
  ASSERT_TRUE(spawn_qel(app()));
  // spawn_qel returns while the status is still Starting; readiness is decided later.
  EXPECT_EQ(status(), RunStatus::starting());
  ASSERT_TRUE(wait_status(RunStatus::error("启动超时"))) << status().text();
  EXPECT_FALSE(t.shell.window("qel").has_value());
  EXPECT_TRUE(t.shell.window("main")->visible);
}

TEST_F(HarnessStart, ARestartKillsTheOldChildAndItsEndDoesNotReportOverTheNewStart) {
  // Both starts stay starting, so the old child's end would be reported.
  test::StartTimingGuard timing({.probes = 1000, .probe_pause = std::chrono::milliseconds(10)});
  EnvGuard silent("QM_STANDIN_NEVER_ANSWER", "1");
  ASSERT_TRUE(spawn_qel(app()));
  auto first = h.wait_record();
  ASSERT_TRUE(first);
  const int old_pid = (*first)["pid"].get<int>();
  // The record is removed so that wait_record below reads the new child's record, not the old one.
  fs::remove(h.record);

  // The observer polls the status all through the restart. Any Error it sees means the old child's
  // end was reported over the new start.
  std::atomic<bool> watching{true}, saw_error{false};
  std::thread observer([&] {
    while (watching) {
      if (status().kind == RunStatus::Kind::Error) saw_error = true;
      std::this_thread::yield();
    }
  });
  auto restarted = spawn_qel(app());
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_TRUE(test::process_gone(old_pid));
  auto record = h.wait_record();
  ASSERT_TRUE(record);
  EXPECT_NE((*record)["pid"].get<int>(), old_pid);
  // Left: the new child's watcher and readiness wait; the old ones have ended.
  EXPECT_TRUE(wait_until([&] { return app().jobs.running() == 2; }));
  watching = false;
  observer.join();
  EXPECT_FALSE(saw_error) << status().text();
  EXPECT_EQ(status(), RunStatus::starting());
}

TEST_F(HarnessStart, ASecondStartOnlyShowsTheExistingWindowAtItsOldAddress) {
  ASSERT_TRUE(spawn_qel(app()));
  ASSERT_TRUE(wait_status(RunStatus::ready()));
  ASSERT_TRUE(t.shell.pump_until([&] { return t.shell.window("qel").has_value(); }));
  const std::uint16_t old_port = h.port;
  const std::uint16_t new_port = test::free_port();
  // A new port is saved before the second start, so the test can tell which address the window
  // shows.
  save_config_with([&](core::AppConfig& c) { c.port = new_port; });
  t.shell.hide_window("qel");
  t.shell.show_window("main");

  ASSERT_TRUE(spawn_qel(app()));
  ASSERT_TRUE(wait_status(RunStatus::ready())) << status().text();
  ASSERT_TRUE(t.shell.pump_until([&] { return t.shell.window("qel")->visible; }));
  EXPECT_FALSE(t.shell.window("main")->visible);
  int creates = 0;
  std::vector<std::string> after_create;
  // Counts the qel window's create operations and collects every later operation on it, in order.
  for (const auto& op : t.shell.window_ops()) {
    if (op.label != "qel") continue;
    if (op.op == "create") ++creates;
    else if (creates) after_create.push_back(op.op);
  }
  EXPECT_EQ(creates, 1);
  EXPECT_EQ(after_create, (std::vector<std::string>{"hide", "recall", "show", "focus"}));
  EXPECT_EQ(std::get<platform::ExternalUrl>(t.shell.window("qel")->spec.content).url,
            url_of(old_port));
  // The harness now answers on the newly saved port, yet the window keeps its old URL.
  EXPECT_TRUE(probe_qel_port(new_port));
}

TEST_F(HarnessStart, APortThatStillAnswersAfterTheStopIsStoppedOnceMore) {
  httplib::Server other;
  other.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("other", "text/plain"); });
  ASSERT_TRUE(other.bind_to_port("127.0.0.1", h.port));
  std::thread runner([&] { other.listen_after_bind(); });
  ASSERT_TRUE(wait_until([&] { return other.is_running(); }));
  // other answers on h.port before the start, so the start's stop finds the port still answering
  // and stops a second time, after this short pause. That is why two kill_child entries come
  // before the child is stored.
  test::StartTimingGuard timing({.second_stop_pause = std::chrono::milliseconds(10)});
  EnvGuard early("QM_STANDIN_EXIT_EARLY", "1");

  auto started = spawn_qel(app());
  // other stops only after spawn_qel has returned, so the port answers through the whole stop
  // sequence.
  other.stop();
  runner.join();
  ASSERT_TRUE(started) << started.error();
  auto lines = test::exit_log_lines(h.exit_log);
  auto about = std::ranges::find_if(lines, [](const std::string& l) { return l.starts_with("spawn: about to store"); });
  ASSERT_NE(about, lines.end());
  EXPECT_EQ(std::count(lines.begin(), about, std::string("kill_child enter")), 2);
}

}  // namespace
}  // namespace qm::harness
