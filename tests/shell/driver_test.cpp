/*
 * Runs the headless driver as a child process through DriverProcess and talks to it in JSON lines.
 * The test writes requests to its input: invoke calls with an id, menu picks and window closes. It
 * reads back lines reporting window operations, events, replies matched by id, and a final exit
 * line. DriverEnv points the config, data, state, temporary and home folders into one temporary
 * root, so each run starts from empty folders. The tests cover start-up, command replies, hiding
 * the main window on close, quitting from the menu, and an autostart run that starts the harness
 * under node and checks its command line, folder and environment.
 */
#include <gtest/gtest.h>

#include "support/driver_process.h"
#include "support/harness_fixture.h"
#include "support/test_support.h"

namespace {

using qm::test::DriverProcess;
using Json = nlohmann::ordered_json;

struct DriverEnv {
  qm::test::TempDir root;
  std::vector<std::pair<std::string, std::string>> env() const {
    // TMPDIR is the root itself, which is where a later test reads the driver's exit log.
    return {{"XDG_CONFIG_HOME", (root / "config").string()},
            {"XDG_DATA_HOME", (root / "data").string()},
            {"XDG_STATE_HOME", (root / "state").string()},
            {"TMPDIR", root.path().string()},
            {"HOME", (root / "home").string()}};
  }
};

TEST(HeadlessDriver, ReportsStartUpAnswersCallsAndEndsOnEndOfInput) {
  DriverEnv e;
  // The relay base passed here is what get_app_state reports back as its server.
  DriverProcess d({"--account-base", "http://127.0.0.1:9", "--relay-base", "http://127.0.0.1:9/v1",
                   "--resource-dir", e.root.path().string()},
                  e.env());
  auto create = d.wait_for([](const Json& l) { return l.value("window", "") == "main" && l.value("op", "") == "create"; });
  ASSERT_TRUE(create) << d.stderr_text();
  EXPECT_EQ((*create)["page"], "index.html");
  EXPECT_EQ((*create)["title"], "Quillmoth 客户端");

  d.send({{"id", 1}, {"invoke", "get_app_state"}, {"args", Json::object()}});
  auto r1 = d.reply(1);
  ASSERT_TRUE(r1) << d.stderr_text();
  EXPECT_EQ((*r1)["ok"]["status"], "idle");
  EXPECT_EQ((*r1)["ok"]["server"], "http://127.0.0.1:9/v1");

  d.send({{"id", 2}, {"invoke", "save_setup"}, {"args", {{"token", "   "}}}});
  auto r2 = d.reply(2);
  ASSERT_TRUE(r2);
  EXPECT_EQ((*r2)["err"], "访问令牌不能为空");

  // A call marked as coming from the remote qel window gets an error instead of the state.
  d.send({{"id", 3}, {"invoke", "get_app_state"}, {"window", "qel"}, {"remote", true}});
  auto r3 = d.reply(3);
  ASSERT_TRUE(r3);
  EXPECT_TRUE(r3->contains("err"));

  d.send({{"id", 4}, {"invoke", "shell:app|name"}});
  d.send({{"id", 5}, {"invoke", "shell:app|version"}});
  d.send({{"id", 6}, {"invoke", "shell:event|listen"}, {"args", {{"event", "ask-finish"}}}});
  auto name = d.reply(4), version = d.reply(5), listen = d.reply(6);
  ASSERT_TRUE(name && version && listen);
  EXPECT_EQ(*name, (Json{{"id", 4}, {"ok", "Quillmoth"}}));
  EXPECT_EQ(*version, (Json{{"id", 5}, {"ok", "0.4.5"}}));
  // listen without a handler fails with the dispatcher's missing-key error, even though an event
  // was given.
  EXPECT_EQ((*listen)["err"], "invalid args `handler` for command `listen`: command listen missing required key handler");

  // The publish menu item is answered with an ask-publish event line, not a reply.
  d.send({{"menu", "publish"}});
  ASSERT_TRUE(d.wait_for([](const Json& l) { return l.value("event", "") == "ask-publish"; }));

  // End of input alone ends the driver with status 0, and the last line it writes is the exit
  // report.
  d.close_input();
  ASSERT_EQ(d.wait_exit(), 0);
  auto lines = d.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), (Json{{"exit", 0}}));
}

TEST(HeadlessDriver, ClosingWindowMainHidesItAndTheTrayQuitEndsWithZero) {
  DriverEnv e;
  DriverProcess d({"--resource-dir", e.root.path().string()}, e.env());
  ASSERT_TRUE(d.wait_for([](const Json& l) { return l.value("window", "") == "main"; })) << d.stderr_text();
  // Closing main only hides it; the process keeps running until the quit menu item.
  d.send({{"close", "main"}});
  ASSERT_TRUE(d.wait_for([](const Json& l) { return l.value("window", "") == "main" && l.value("op", "") == "hide"; }));
  d.send({{"menu", "quit"}});
  ASSERT_EQ(d.wait_exit(), 0);
  EXPECT_EQ(d.lines().back(), (Json{{"exit", 0}}));
  auto log = qm::test::read_file(e.root / "quillmoth-exit-debug.log");
  // The exit log under TMPDIR must record the exit request with code 0.
  EXPECT_NE(log.find("exit event: ExitRequested { code: Some(0)"), std::string::npos) << log;
}

}  // namespace

namespace {

TEST(HeadlessDriver, AutostartRunsTheHarnessWithItsCommandLineAndQuitLeavesNoNode) {
  DriverEnv e;
  auto resources = e.root / "resources";
  std::filesystem::create_directories(resources);
  // The resource folder's node is a link to the test's node binary, so the harness is started with
  // that.
  std::filesystem::create_symlink(QM_NODE_BIN, resources / "node");
  auto data = e.root / "qel-data";
  qm::test::lay_out_standin_data(data);
  auto port = qm::test::free_port();
  // The saved config carries a token and a free port, and the autostart run must use both, as the
  // window and the harness's record show.
  qm::test::write_file(e.root / "config/com.tesk.qelclient/config.json",
                       "{\n  \"token\": \"sk-qm-autostart\",\n  \"server\": \"http://127.0.0.1:9/v1\",\n  \"port\": " +
                           std::to_string(port) + ",\n  \"child_id\": null,\n  \"name\": null\n}");
  auto env = e.env();
  env.push_back({"QUILLMOTH_AUTOSTART", "1"});
  env.push_back({"QEL_DEV_BASE", data.string()});
  env.push_back({"QM_STANDIN_RECORD", (e.root / "record.json").string()});
  DriverProcess d({"--resource-dir", resources.string()}, env);

  // Starting the harness can take a while, so this wait gets 60 seconds.
  auto qel = d.wait_for([](const Json& l) { return l.value("window", "") == "qel" && l.value("op", "") == "create"; },
                        std::chrono::seconds(60));
  ASSERT_TRUE(qel) << d.stderr_text();
  EXPECT_EQ((*qel)["url"], "http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ((*qel)["title"], "Quillmoth 学习助手");
  EXPECT_EQ((*qel)["width"], 1200);
  EXPECT_EQ((*qel)["height"], 800);
  EXPECT_TRUE(d.wait_for([](const Json& l) { return l.value("window", "") == "main" && l.value("op", "") == "hide"; }));

  auto record = qm::test::wait_for_standin_record(e.root / "record.json");
  ASSERT_TRUE(record);
  // The harness is started in web mode on the configured port and told not to open a browser.
  EXPECT_EQ((*record)["argv"], (nlohmann::json{"web", "--port", std::to_string(port), "--no-open"}));
  EXPECT_EQ((*record)["execArgv"], (nlohmann::json{"--import", "tsx/esm"}));
  EXPECT_EQ((*record)["cwd"], std::filesystem::canonical(data).string());
  EXPECT_EQ((*record)["env"]["NUVET_RELAY_KEY"], "sk-qm-autostart");
  EXPECT_EQ((*record)["env"]["MODLENS_NO_VARIANTS"], "1");
  // The harness's home lies under XDG_DATA_HOME, inside the test root.
  EXPECT_EQ((*record)["env"]["QEL_HOME"], (e.root / "data/com.tesk.qelclient/qel-home").string());
  const int pid = (*record)["pid"].get<int>();

  d.send({{"menu", "quit"}});
  ASSERT_EQ(d.wait_exit(), 0);
  // After quit, the harness process recorded by pid must be gone, so no node process outlives the
  // driver.
  EXPECT_TRUE(qm::test::wait_until([&] { return qm::test::process_gone(pid); }));
}

}  // namespace
