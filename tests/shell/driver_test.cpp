#include <gtest/gtest.h>

#include "support/driver_process.h"
#include "support/test_support.h"

namespace {

using qm::test::DriverProcess;
using Json = nlohmann::ordered_json;

struct DriverEnv {
  qm::test::TempDir root;
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"XDG_CONFIG_HOME", (root / "config").string()},
            {"XDG_DATA_HOME", (root / "data").string()},
            {"XDG_STATE_HOME", (root / "state").string()},
            {"TMPDIR", root.path().string()},
            {"HOME", (root / "home").string()}};
  }
};

TEST(HeadlessDriver, ReportsStartUpAnswersCallsAndEndsOnEndOfInput) {
  DriverEnv e;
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

  d.send({{"id", 3}, {"invoke", "get_app_state"}, {"window", "qel"}, {"remote", true}});
  auto r3 = d.reply(3);
  ASSERT_TRUE(r3);
  EXPECT_TRUE(r3->contains("err"));

  d.send({{"menu", "publish"}});
  ASSERT_TRUE(d.wait_for([](const Json& l) { return l.value("event", "") == "ask-publish"; }));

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
  d.send({{"close", "main"}});
  ASSERT_TRUE(d.wait_for([](const Json& l) { return l.value("window", "") == "main" && l.value("op", "") == "hide"; }));
  d.send({{"menu", "quit"}});
  ASSERT_EQ(d.wait_exit(), 0);
  EXPECT_EQ(d.lines().back(), (Json{{"exit", 0}}));
  auto log = qm::test::read_file(e.root / "quillmoth-exit-debug.log");
  EXPECT_NE(log.find("exit event: ExitRequested { code: Some(0)"), std::string::npos) << log;
}

}  // namespace
