/*
 * Tests how the harness child is stopped: by closing its window, by kill_child, by the autostart
 * path, and by the exit-log rendering. HarnessStop is the start fixture under another name; it
 * records the pid and process group the child reports through h, and it pumps t.shell to run the
 * client's queued work. kill_child writes a fixed series of exit-log lines, which the tests
 * compare exactly. kill_child leaves the status as it is, so a child stopped after the status left
 * Ready is not reported as an error.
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

using HarnessStop = HarnessStartFixture;

TEST_F(HarnessStop, ClosingTheHarnessWindowStopsTheChildAndEndsTheClient) {
  ASSERT_TRUE(spawn_qel(app()));
  ASSERT_TRUE(wait_status(RunStatus::ready())) << status().text();
  // The window is the client's once its close listener is on it (the start
  // adds it right after the window, from its own thread).
  ASSERT_TRUE(t.shell.pump_until([&] {
    auto qel = t.shell.window("qel");
    return qel && !qel->listeners.empty();
  }));
  // The pid is taken before the close so the test can wait for that process to disappear
  // afterwards.
  const int pid = (*h.wait_record())["pid"].get<int>();
  t.shell.deliver_close("qel");
  ASSERT_TRUE(t.shell.pump_until([&] { return !t.shell.exit_requests().empty(); }));
  // The close must request exactly one exit, with code 0.
  EXPECT_EQ(t.shell.exit_requests(), std::vector<int>{0});
  EXPECT_FALSE(child_stored());
  EXPECT_TRUE(wait_until([&] { return test::process_gone(pid); }));
}

TEST_F(HarnessStop, KillChildLeavesNoProcessOfTheHarnessGroupAndLogsEachStep) {
  // With this set the child starts a grandchild, so the test can check that the kill reaches the
  // whole process group.
  EnvGuard grandchild("QM_STANDIN_GRANDCHILD", "1");
  ASSERT_TRUE(spawn_qel(app()));
  ASSERT_TRUE(wait_status(RunStatus::ready()));
  auto record = h.wait_record();
  ASSERT_TRUE(record);
  const int pid = (*record)["pid"].get<int>();
  const int pgid = (*record)["pgid"].get<int>();
  ASSERT_TRUE((*record)["grandchild_pid"].is_number());
  const int grandchild_pid = (*record)["grandchild_pid"].get<int>();
  ASSERT_FALSE(test::process_gone(grandchild_pid));
  // Removing the log leaves only kill_child's own lines for the exact comparison.
  fs::remove(h.exit_log);

  kill_child(app());
  EXPECT_FALSE(child_stored());
  EXPECT_TRUE(wait_until([&] {
    return test::process_gone(pid) && test::process_gone(grandchild_pid) && test::process_group_gone(pgid);
  }));
  // The lines follow kill_child's steps in order. The port line shows that the port is still
  // remembered after the child is killed.
  EXPECT_EQ(test::exit_log_lines(h.exit_log),
            (std::vector<std::string>{"kill_child enter", "child handle present: true", "child.kill() -> Ok(())",
                                      "port: Some(" + std::to_string(h.port) + ")", "kill_child done"}));
  // kill_child does not touch the status; the watcher leaves Ready as it is.
  EXPECT_TRUE(t.shell.pump_until([&] { return app().jobs.running() == 0; }));
  EXPECT_EQ(status(), RunStatus::ready());

  fs::remove(h.exit_log);
  // A second call finds no child, so it logs no kill step but still reports the remembered port.
  kill_child(app());
  EXPECT_EQ(test::exit_log_lines(h.exit_log),
            (std::vector<std::string>{"kill_child enter", "child handle present: false",
                                      "port: Some(" + std::to_string(h.port) + ")", "kill_child done"}));
}

// The autostart of the setup hook, by what the environment and config.json hold.
struct AutostartCase {
  const char* name;
  std::optional<std::string> env;  // QUILLMOTH_AUTOSTART
  std::optional<std::string> token;  // none: no config.json
  // Removes the entry script, so the start fails after the data directory has been found.
  bool drop_entry_script;
  std::optional<std::string> line;  // the AUTOSTART line, if any
  // Whether the status must reach Ready.
  bool starts;
};
void PrintTo(const AutostartCase& c, std::ostream* os) { *os << c.name; }

class Autostart : public ::testing::TestWithParam<AutostartCase> {};

TEST_P(Autostart, StartsOnlyWhenRequestedWithATokenAndLogsTheOutcome) {
  const AutostartCase& c = GetParam();
  test::TestApp t;
  test::StandinHarness h(t);
  // With a token, the saved config carries it. Without one, config.json is removed so the
  // autostart sees no config at all.
  if (c.token) {
    auto config = core::load_config(*t.app);
    ASSERT_TRUE(config);
    config->token = *c.token;
    ASSERT_TRUE(core::save_config(*t.app, *config));
  } else {
    fs::remove(*core::config_path(*t.app));
  }
  if (c.drop_entry_script) fs::remove(h.data_dir / "apps/cli/src/bin.ts");
  EnvGuard env("QUILLMOTH_AUTOSTART", c.env);

  autostart(*t.app);

  std::vector<std::string> autostart_lines;
  for (const auto& line : test::exit_log_lines(h.exit_log)) {
    if (line.starts_with("AUTOSTART")) autostart_lines.push_back(line);
  }
  std::string line = c.line.value_or("");
  // For FailedStart the table holds only a prefix; the quoted error and the closing parenthesis
  // are added here from the data directory found at run time.
  if (c.drop_entry_script) line += debug_quoted("QEL 运行数据目录不存在: " + find_qel_data_dir(*t.app)->string()) + ")";
  EXPECT_EQ(autostart_lines, c.line ? std::vector<std::string>{line} : std::vector<std::string>{});
  if (c.starts) {
    EXPECT_TRUE(wait_until([&] { return t.app->state.get_status() == RunStatus::ready(); }, std::chrono::seconds(30)));
  } else if (!c.drop_entry_script) {
    EXPECT_EQ(t.app->state.get_status(), RunStatus::idle());
    EXPECT_FALSE(fs::exists(h.record));
  }
}

// An unset variable gives no line and no start. An empty value still requests the start. A missing
// config and a token of blanks are both skipped with the same line.
INSTANTIATE_TEST_SUITE_P(
    Cases, Autostart,
    ::testing::Values(
        AutostartCase{"NotRequested", std::nullopt, "sk-qm-x", false, std::nullopt, false},
        AutostartCase{"EmptyValueWithToken", "", "sk-qm-x", false, "AUTOSTART spawn_qel \u2192 Ok(())", true},
        AutostartCase{"NoConfigFile", "1", std::nullopt, false, "AUTOSTART: config 无 token,跳过", false},
        AutostartCase{"BlankToken", "1", "   ", false, "AUTOSTART: config 无 token,跳过", false},
        AutostartCase{"FailedStart", "1", "sk-qm-x", true, "AUTOSTART spawn_qel \u2192 Err(", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HarnessStop, AChildStoppedOnPurposeIsNotReportedAsAnUnexpectedEnd) {
  ASSERT_TRUE(spawn_qel(app()));
  ASSERT_TRUE(wait_status(RunStatus::ready()));
  // As finishing a class does: the status leaves Ready around the stop.
  app().state.set_status(RunStatus::idle());
  kill_child(app());
  ASSERT_TRUE(t.shell.pump_until([&] { return app().jobs.running() == 0; }));
  EXPECT_EQ(status(), RunStatus::idle());
}

TEST(KillChild, WithNothingEverStartedReportsNoPort) {
  test::TestApp t;
  test::TempDir tmp;
  // The exit log follows TMPDIR into a fresh directory. With no child ever started and no port
  // ever set, the port line reads None.
  EnvGuard tmpdir("TMPDIR", tmp.path().string());
  kill_child(*t.app);
  EXPECT_EQ(test::exit_log_lines(tmp / "quillmoth-exit-debug.log"),
            (std::vector<std::string>{"kill_child enter", "child handle present: false", "port: None",
                                      "kill_child done"}));
}

TEST(DebugRendering, QuotesAndEscapesLikeTheExitLogExpects) {
  EXPECT_EQ(debug_outcome({}), "Ok(())");
  EXPECT_EQ(debug_outcome(std::unexpected(std::string("尚未设置令牌"))), "Err(\"尚未设置令牌\")");
  EXPECT_EQ(debug_quoted("a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\\nd\\te\\u{1}\"");
}

}  // namespace
}  // namespace qm::harness
