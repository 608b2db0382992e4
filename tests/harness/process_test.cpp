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
#include "support/harness_fixture.h"
#include "support/test_support.h"

namespace qm::harness {
namespace {

namespace fs = std::filesystem;
using core::RunStatus;
using test::EnvGuard;
using test::wait_until;

// A process that no longer runs: no /proc entry, or a zombie.
bool process_gone(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return true;
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(')');
  return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// No live process is left in the process group.
bool group_gone(int pgid) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    if (!in) continue;
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != "Z") return false;
  }
  return true;
}

// This process's lines of the exit log, without their "[pid] " prefix.
std::vector<std::string> exit_lines(const fs::path& log) {
  std::vector<std::string> out;
  std::ifstream in(log);
  const std::string prefix = "[" + std::to_string(::getpid()) + "] ";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

std::string url_of(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

class TimingGuard {
 public:
  explicit TimingGuard(StartTiming t) : old_(start_timing()) { set_start_timing(t); }
  ~TimingGuard() { set_start_timing(old_); }

 private:
  StartTiming old_;
};

class HarnessStart : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::WindowSpec main;
    main.label = "main";
    main.content = platform::AppPage{"index.html"};
    ASSERT_TRUE(t.shell.create_window(main));
  }
  core::App& app() { return *t.app; }
  RunStatus status() { return app().state.get_status(); }
  bool wait_status(const RunStatus& s, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    return wait_until([&] { return status() == s; }, bound);
  }
  bool child_stored() {
    std::lock_guard lock(app().state.child.mu);
    return app().state.child.value != nullptr;
  }
  void save_config_with(const std::function<void(core::AppConfig&)>& change) {
    auto config = core::load_config(app());
    ASSERT_TRUE(config) << config.error();
    change(*config);
    ASSERT_TRUE(core::save_config(app(), *config));
  }

  test::TestApp t;
  test::StandinHarness h{t, " sk-qm-padded token "};
};

TEST_F(HarnessStart, ReachesReadyWithTheExactCommandLineEnvironmentAndFolder) {
  auto started = spawn_qel(app());
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(wait_status(RunStatus::ready())) << status().text();

  auto record = h.wait_record();
  ASSERT_TRUE(record);
  const auto& cmdline = (*record)["cmdline"];
  ASSERT_EQ(cmdline.size(), 8u) << record->dump();
  EXPECT_EQ(fs::path(cmdline[0].get<std::string>()).filename(), "node");
  std::vector<std::string> args(cmdline.begin() + 1, cmdline.end());
  EXPECT_EQ(args, (std::vector<std::string>{"--import", "tsx/esm", "apps/cli/src/bin.ts", "web", "--port",
                                            std::to_string(h.port), "--no-open"}));
  EXPECT_EQ(fs::canonical((*record)["cwd"].get<std::string>()), fs::canonical(h.data_dir));

  // The token goes to the harness as saved, blanks and all.
  const auto& env = (*record)["env"];
  EXPECT_EQ(env["NUVET_RELAY_KEY"], " sk-qm-padded token ");
  EXPECT_EQ(env["MODLENS_NO_VARIANTS"], "1");
  ASSERT_TRUE(env["QEL_HOME"].is_string());
  const fs::path home = env["QEL_HOME"].get<std::string>();
  EXPECT_TRUE(fs::exists(home / "settings.yaml")) << home;
  EXPECT_NE(test::read_file(home / "settings.yaml").find("nuvet-relay"), std::string::npos);
  EXPECT_NE(test::read_file(h.home / ".modlens/config.json").find(" sk-qm-padded token "), std::string::npos);

  {
    std::lock_guard lock(app().state.port.mu);
    EXPECT_EQ(app().state.port.value, h.port);
  }
  EXPECT_TRUE(child_stored());

  ASSERT_TRUE(wait_until([&] { return t.shell.window("qel").has_value(); }));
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
  EXPECT_FALSE(t.shell.window("main")->visible);

  auto lines = exit_lines(h.exit_log);
  auto about = std::ranges::find(lines, "spawn: about to store child, port " + std::to_string(h.port));
  ASSERT_NE(about, lines.end());
  ASSERT_NE(about + 1, lines.end());
  char state_ptr[32];
  std::snprintf(state_ptr, sizeof state_ptr, "%p", static_cast<const void*>(&app().state));
  EXPECT_EQ(about[1], "spawn: stored (port " + std::to_string(h.port) + "); state_ptr=" + state_ptr);
  EXPECT_TRUE(about[1].find("state_ptr=0x") != std::string::npos);
}

TEST_F(HarnessStart, AppendsTheChildsOutputToTheServerLog) {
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
  EXPECT_FALSE(fs::exists(app().folders.log_dir));
}

TEST_F(HarnessStart, WithABlankTokenGoesIdleAndLeavesTheRunningHarnessAlone) {
  ASSERT_TRUE(spawn_qel(app()));
  ASSERT_TRUE(wait_status(RunStatus::ready()));
  const int pid = (*h.wait_record())["pid"].get<int>();

  save_config_with([](core::AppConfig& c) { c.token = " \t\u3000 "; });
  auto again = spawn_qel(app());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "尚未设置令牌");
  EXPECT_EQ(status(), RunStatus::idle());
  EXPECT_TRUE(child_stored());
  EXPECT_FALSE(process_gone(pid));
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

TEST_F(HarnessStart, AHarnessThatNeverAnswersTimesOutAfterItsProbes) {
  // Enough probes to outlast node's start-up and meet the silent port.
  TimingGuard timing({.probes = 8, .probe_pause = std::chrono::milliseconds(300)});
  EnvGuard silent("QM_STANDIN_NEVER_ANSWER", "1");
  ASSERT_TRUE(spawn_qel(app()));
  EXPECT_EQ(status(), RunStatus::starting());
  ASSERT_TRUE(wait_status(RunStatus::error("启动超时"))) << status().text();
  EXPECT_FALSE(t.shell.window("qel").has_value());
  EXPECT_TRUE(t.shell.window("main")->visible);
}

TEST_F(HarnessStart, ARestartKillsTheOldChildAndItsEndDoesNotReportOverTheNewStart) {
  // Both starts stay starting, so the old child's end would be reported.
  TimingGuard timing({.probes = 1000, .probe_pause = std::chrono::milliseconds(10)});
  EnvGuard silent("QM_STANDIN_NEVER_ANSWER", "1");
  ASSERT_TRUE(spawn_qel(app()));
  auto first = h.wait_record();
  ASSERT_TRUE(first);
  const int old_pid = (*first)["pid"].get<int>();
  fs::remove(h.record);

  std::atomic<bool> watching{true}, saw_error{false};
  std::thread observer([&] {
    while (watching) {
      if (status().kind == RunStatus::Kind::Error) saw_error = true;
      std::this_thread::yield();
    }
  });
  auto restarted = spawn_qel(app());
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_TRUE(process_gone(old_pid));
  auto record = h.wait_record();
  ASSERT_TRUE(record);
  EXPECT_NE((*record)["pid"].get<int>(), old_pid);
  // Left: the new child's watcher and readiness wait; the old ones have ended.
  EXPECT_TRUE(wait_until([&] { return live_companions(app()) == 2; }));
  watching = false;
  observer.join();
  EXPECT_FALSE(saw_error) << status().text();
  EXPECT_EQ(status(), RunStatus::starting());
}

TEST_F(HarnessStart, ASecondStartOnlyShowsTheExistingWindowAtItsOldAddress) {
  ASSERT_TRUE(spawn_qel(app()));
  ASSERT_TRUE(wait_status(RunStatus::ready()));
  ASSERT_TRUE(wait_until([&] { return t.shell.window("qel").has_value(); }));
  const std::uint16_t old_port = h.port;
  const std::uint16_t new_port = test::free_port();
  save_config_with([&](core::AppConfig& c) { c.port = new_port; });
  t.shell.hide_window("qel");
  t.shell.show_window("main");

  ASSERT_TRUE(spawn_qel(app()));
  ASSERT_TRUE(wait_until([&] { return t.shell.window("qel")->visible; }));
  EXPECT_FALSE(t.shell.window("main")->visible);
  int creates = 0;
  std::vector<std::string> after_create;
  for (const auto& op : t.shell.window_ops()) {
    if (op.label != "qel") continue;
    if (op.op == "create") ++creates;
    else if (creates) after_create.push_back(op.op);
  }
  EXPECT_EQ(creates, 1);
  EXPECT_EQ(after_create, (std::vector<std::string>{"hide", "show", "focus"}));
  EXPECT_EQ(std::get<platform::ExternalUrl>(t.shell.window("qel")->spec.content).url,
            url_of(old_port));
  EXPECT_TRUE(probe_qel_port(new_port));
}

TEST_F(HarnessStart, APortThatStillAnswersAfterTheStopIsStoppedOnceMore) {
  httplib::Server other;
  other.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("other", "text/plain"); });
  ASSERT_TRUE(other.bind_to_port("127.0.0.1", h.port));
  std::thread runner([&] { other.listen_after_bind(); });
  ASSERT_TRUE(wait_until([&] { return other.is_running(); }));
  TimingGuard timing({.second_stop_pause = std::chrono::milliseconds(10)});
  EnvGuard early("QM_STANDIN_EXIT_EARLY", "1");

  auto started = spawn_qel(app());
  other.stop();
  runner.join();
  ASSERT_TRUE(started) << started.error();
  auto lines = exit_lines(h.exit_log);
  auto about = std::ranges::find_if(lines, [](const std::string& l) { return l.starts_with("spawn: about to store"); });
  ASSERT_NE(about, lines.end());
  EXPECT_EQ(std::count(lines.begin(), about, std::string("kill_child enter")), 2);
}

TEST_F(HarnessStart, ClosingTheHarnessWindowStopsTheChildAndEndsTheClient) {
  ASSERT_TRUE(spawn_qel(app()));
  ASSERT_TRUE(wait_until([&] { return t.shell.window("qel").has_value(); }));
  const int pid = (*h.wait_record())["pid"].get<int>();
  t.shell.deliver_close("qel");
  ASSERT_TRUE(t.shell.pump_until([&] { return !t.shell.exit_requests().empty(); }));
  EXPECT_EQ(t.shell.exit_requests(), std::vector<int>{0});
  EXPECT_FALSE(child_stored());
  EXPECT_TRUE(wait_until([&] { return process_gone(pid); }));
}

TEST_F(HarnessStart, KillChildLeavesNoProcessOfTheHarnessGroupAndLogsEachStep) {
  EnvGuard grandchild("QM_STANDIN_GRANDCHILD", "1");
  ASSERT_TRUE(spawn_qel(app()));
  ASSERT_TRUE(wait_status(RunStatus::ready()));
  auto record = h.wait_record();
  ASSERT_TRUE(record);
  const int pid = (*record)["pid"].get<int>();
  const int pgid = (*record)["pgid"].get<int>();
  ASSERT_TRUE((*record)["grandchild_pid"].is_number());
  const int grandchild_pid = (*record)["grandchild_pid"].get<int>();
  ASSERT_FALSE(process_gone(grandchild_pid));
  fs::remove(h.exit_log);

  kill_child(app());
  EXPECT_FALSE(child_stored());
  EXPECT_TRUE(wait_until([&] { return process_gone(pid) && process_gone(grandchild_pid) && group_gone(pgid); }));
  EXPECT_EQ(exit_lines(h.exit_log),
            (std::vector<std::string>{"kill_child enter", "child handle present: true", "child.kill() -> Ok(())",
                                      "port: Some(" + std::to_string(h.port) + ")", "kill_child done"}));
  // kill_child does not touch the status; the watcher leaves Ready as it is.
  EXPECT_TRUE(wait_until([&] { return live_companions(app()) == 0; }));
  EXPECT_EQ(status(), RunStatus::ready());

  fs::remove(h.exit_log);
  kill_child(app());
  EXPECT_EQ(exit_lines(h.exit_log),
            (std::vector<std::string>{"kill_child enter", "child handle present: false",
                                      "port: Some(" + std::to_string(h.port) + ")", "kill_child done"}));
}

// The autostart of the setup hook, by what the environment and config.json hold.
struct AutostartCase {
  const char* name;
  std::optional<std::string> env;  // QUILLMOTH_AUTOSTART
  std::optional<std::string> token;  // none: no config.json
  bool drop_entry_script;
  std::optional<std::string> line;  // the AUTOSTART line, if any
  bool starts;
};
void PrintTo(const AutostartCase& c, std::ostream* os) { *os << c.name; }

class Autostart : public ::testing::TestWithParam<AutostartCase> {};

TEST_P(Autostart, StartsOnlyWhenRequestedWithATokenAndLogsTheOutcome) {
  const AutostartCase& c = GetParam();
  test::TestApp t;
  test::StandinHarness h(t);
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
  for (const auto& line : exit_lines(h.exit_log)) {
    if (line.starts_with("AUTOSTART")) autostart_lines.push_back(line);
  }
  std::string line = c.line.value_or("");
  if (c.drop_entry_script) line += debug_quoted("QEL 运行数据目录不存在: " + find_qel_data_dir(*t.app)->string()) + ")";
  EXPECT_EQ(autostart_lines, c.line ? std::vector<std::string>{line} : std::vector<std::string>{});
  if (c.starts) {
    EXPECT_TRUE(wait_until([&] { return t.app->state.get_status() == RunStatus::ready(); }, std::chrono::seconds(30)));
  } else if (!c.drop_entry_script) {
    EXPECT_EQ(t.app->state.get_status(), RunStatus::idle());
    EXPECT_FALSE(fs::exists(h.record));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Autostart,
    ::testing::Values(
        AutostartCase{"NotRequested", std::nullopt, "sk-qm-x", false, std::nullopt, false},
        AutostartCase{"EmptyValueWithToken", "", "sk-qm-x", false, "AUTOSTART spawn_qel \u2192 Ok(())", true},
        AutostartCase{"NoConfigFile", "1", std::nullopt, false, "AUTOSTART: config 无 token,跳过", false},
        AutostartCase{"BlankToken", "1", "   ", false, "AUTOSTART: config 无 token,跳过", false},
        AutostartCase{"FailedStart", "1", "sk-qm-x", true, "AUTOSTART spawn_qel \u2192 Err(", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KillChild, WithNothingEverStartedReportsNoPort) {
  test::TestApp t;
  test::TempDir tmp;
  EnvGuard tmpdir("TMPDIR", tmp.path().string());
  kill_child(*t.app);
  EXPECT_EQ(exit_lines(tmp / "quillmoth-exit-debug.log"),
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
