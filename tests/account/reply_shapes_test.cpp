// Replies whose status arrives but whose body is cut, late, trickled or absent,
// seen by the account commands and by the credit check: a body that breaks
// after the status is a body failure, never "no connection".
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "account/commands.h"
#include "account/credit_check.h"
#include "core/app_config.h"
#include "support/shaped_reply_server.h"
#include "support/test_support.h"

namespace qm::account {
namespace {

using test::BodyShape;
using test::ShapedReply;
using test::ShapedReplyServer;

// Short enough that a held body ends quickly, long enough for a loaded machine.
constexpr auto kStall = std::chrono::milliseconds(1000);
// Prefix of the second text of every credit outcome below.
const std::string kT = "Quillmoth 学习助手 · ";

// An app whose account service (and relay) is base, with a short stall limit.
struct ShapedApp {
  // Members are built in order: the temporary root, then HOME pointed inside it, the two other
  // variables unset, and only then the app. Destruction runs in reverse, so the app is gone before
  // the variables are restored.
  test::TempDir env_root;
  test::EnvGuard home{"HOME", (env_root / "home").string()};
  test::EnvGuard dev_home{"QEL_DEV_HOME", std::nullopt};
  test::EnvGuard autostart{"QUILLMOTH_AUTOSTART", std::nullopt};
  std::unique_ptr<test::TestApp> t;

  // Puts the account base into loopback settings with the given stall limit, then saves a config
  // carrying a token and the relay as server. A failed save throws, so no case runs on an app
  // without its config.
  ShapedApp(const std::string& account, const std::string& relay = "http://127.0.0.1:9/v1",
            std::chrono::milliseconds stall = kStall) {
    core::BuildSettings s = test::loopback_settings(account, relay);
    s.http_stall_limit = stall;
    t = std::make_unique<test::TestApp>(s);
    core::AppConfig c = core::default_config(*t->app);
    c.token = "tok-1";
    c.server = relay;
    if (!core::save_config(*t->app, c)) throw std::runtime_error("cannot save config.json");
  }
  core::App& app() { return *t->app; }
};

// A port where the kernel accepts connections and nobody ever answers.
struct SilentPort {
  // Binding port 0 lets the kernel choose a free port, which getsockname reads back.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  // The socket listens but never accepts, so connections complete in the kernel's backlog and the
  // client then receives nothing until its stall limit ends the wait.
  SilentPort() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~SilentPort() { ::close(fd); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// Each expected outcome is compared whole with check_once's result. kActivated carries the balance
// 800 and the name from kGoodStatus.
const CreditOutcome kActivated{"积分余额:800", kT + "小明 · 积分 800", 0};
const CreditOutcome kServiceError{"积分:服务异常,请找老师", kT + "服务异常,请找老师", 0};
const CreditOutcome kUsedUp{"积分:已用完,请找老师充值", kT + "积分已用完,请找老师充值", 2};
const CreditOutcome kNotRegistered{"积分:本机未登记,重新输一次激活码即可显示", kT + "使用中 · 重新输一次激活码可显示积分", 0};
const CreditOutcome kStatusUnreachable{"积分:网络查询失败", kT + "使用中", 0};
const CreditOutcome kRelayUnreachable{"积分:连不上服务,检查网络或找老师", kT + "连不上服务,请检查网络或找老师", 0};
const std::string kGoodStatus = R"({"activated":true,"credit_balance":800,"name":"小明"})";

// connection_prefix is how a command's error starts when no reply arrives; account_status uses a
// shorter text than the other three.
struct Command {
  const char* name;
  const char* connection_prefix;
  std::function<Result(core::App&)> run;
};

const Command kCommands[] = {
    {"activate", "无法连接账户服务,请检查网络后重试(", [](core::App& a) { return activate(a, "ABCD-EFGH-IJKL-MNOP"); }},
    {"pin_login", "无法连接账户服务,请检查网络后重试(", [](core::App& a) { return pin_login(a, 7, "4321"); }},
    {"roster", "无法连接账户服务,请检查网络后重试(", [](core::App& a) { return roster(a); }},
    {"account_status", "无法连接账户服务(", [](core::App& a) { return account_status(a); }},
};

TEST(AccountReplyShapes, EveryCommandJudgesABrokenBodyAfterTheStatusAsAnAbnormalReply) {
  // A 2xx body without a token: a login that read it fails with its own text,
  // which shows the body was read whole.
  const std::string body = R"({"activated":true,"classes":{},"pad":"..........."})";
  struct Case {
    const char* name;
    int status;
    // Only the trickled shape is expected to reach the command whole. Every other shape must end
    // in the abnormal-reply text and never in the command's connection text.
    BodyShape shape;
    const char* head;  // nullptr: the command succeeds or reads the body whole
  } cases[] = {
      {"2xx, cut body", 200, BodyShape::Cut, "账户服务响应异常("},
      {"2xx, cut before its first byte", 200, BodyShape::CutAtStart, "账户服务响应异常("},
      {"2xx, late body", 200, BodyShape::Late, "账户服务响应异常("},
      {"2xx, no body", 200, BodyShape::None, "账户服务响应异常("},
      {"2xx, trickled body", 200, BodyShape::Trickle, nullptr},
      {"401, late body", 401, BodyShape::Late, "账户服务响应异常("},
      {"401, cut body", 401, BodyShape::Cut, "账户服务响应异常("},
  };
  for (const auto& cmd : kCommands) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(cmd.name) + ": " + c.name);
      ShapedReplyServer server({c.status, body, c.shape, "application/json", std::chrono::milliseconds(5)});
      ShapedApp a(server.base_url());
      auto r = cmd.run(a.app());
      // Exactly one request per command, so a broken body is never retried.
      EXPECT_EQ(server.requests(), 1);
      if (c.head) {
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with(c.head)) << r.error();
        EXPECT_EQ(r.error().find(cmd.connection_prefix), std::string::npos) << r.error();
        continue;
      }
      // Read whole: the logins miss their token, the others pass the reply on.
      std::string name = cmd.name;
      // The body has no token, so both logins reach their missing-token text only after reading
      // and parsing it whole. The other two return the parsed body, whose pad field proves the
      // same.
      if (name == "activate" || name == "pin_login") {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "登录成功但未返回令牌,请联系客服");
      } else {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ((*r)["pad"], "...........");
      }
    }
  }
}

// A reply nested as deep as the config.json reader allows is read; one level
// deeper, or 100,000 levels, fails as a reply that is not JSON does.
TEST(AccountReplyShapes, EveryCommandReadsNestingUpToTheLimitAndFailsDeeperAsOnASyntaxError) {
  // nested(128) is {"error":"拒绝","x": (22 bytes, the two characters taking 3 bytes each) followed
  // by 127 '['. The 128th level therefore opens at column 22 + 127 = 149, which the expected error
  // names. With 100,000 bare '[' the 128th opens at column 128.
  auto nested = [](std::size_t depth) {
    // The outer object is the first level.
    return R"({"error":"拒绝","x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  struct Case {
    const char* title;
    std::string body;
    std::string error;
  } cases[] = {
      {"at the limit", nested(127), "拒绝"},
      {"one deeper", nested(128), "账户服务响应异常(recursion limit exceeded at line 1 column 149)"},
      {"100,000 deep", nested(100000), "账户服务响应异常(recursion limit exceeded at line 1 column 149)"},
      {"100,000 unclosed", std::string(100000, '['), "账户服务响应异常(recursion limit exceeded at line 1 column 128)"},
      {"not JSON", "<html>",
       "账户服务响应异常([json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
       "parsing value - invalid literal; last read: '<')"},
  };
  for (const auto& cmd : kCommands) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(cmd.name) + ": " + c.title);
      ShapedReplyServer server({401, c.body});
      ShapedApp a(server.base_url());
      auto r = cmd.run(a.app());
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // The credit check reads a status too deep as one that is not JSON.
  ShapedReplyServer relay({200, "{}"});
  // Here depth counts only the arrays, so 128 gives 129 levels and fails. The 126 below plus the
  // outer object is exactly 127, and that status reads normally.
  for (std::size_t depth : {128u, 100000u}) {
    ShapedReplyServer status({200, R"({"activated":true,"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}"});
    ShapedApp a(status.base_url(), relay.base_url() + "/v1");
    EXPECT_EQ(check_once(a.app()), kNotRegistered) << depth;
  }
  ShapedReplyServer at_limit({200, R"({"activated":true,"credit_balance":800,"name":"小明","x":)" +
                                       std::string(126, '[') + std::string(126, ']') + "}"});
  ShapedApp a(at_limit.base_url(), relay.base_url() + "/v1");
  EXPECT_EQ(check_once(a.app()), kActivated);
}

TEST(AccountReplyShapes, AServiceThatAcceptsAndNeverAnswersEndsEveryCommandWithItsConnectionText) {
  SilentPort silent;
  // One app serves all four commands. Each must end at the 1000 ms stall limit with its own
  // connection text, because the connection succeeds but no byte ever arrives.
  ShapedApp a(silent.base());
  for (const auto& cmd : kCommands) {
    SCOPED_TRACE(cmd.name);
    auto r = cmd.run(a.app());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(cmd.connection_prefix)) << r.error();
    EXPECT_NE(r.error().find("no data received for 1000 ms"), std::string::npos) << r.error();
  }
}

TEST(AccountReplyShapes, RepliesAreReadUpToSixteenMebibytesAndNoFurther) {
  // kBound is 16 × 2^20 = 16,777,216 bytes. The frame is 27 bytes, so the pad holds 16,777,189 'p'
  // and the reply is exactly kBound; one trailing space makes it a byte too long.
  constexpr std::size_t kBound = 16u << 20;
  const std::string frame = R"({"activated":true,"pad":""})";
  const std::string at_bound = R"({"activated":true,"pad":")" + std::string(kBound - frame.size(), 'p') + "\"}";
  ASSERT_EQ(at_bound.size(), kBound);
  for (const auto& cmd : kCommands) {
    std::string name = cmd.name;
    if (name == "activate" || name == "pin_login") continue;  // their 2xx starts a login
    SCOPED_TRACE(cmd.name);
    {
      ShapedReplyServer server({200, at_bound});
      // The 60 s stall limit keeps a slow 16 MiB transfer from ending on the stall limit instead
      // of on the size bound.
      ShapedApp a(server.base_url(), "http://127.0.0.1:9/v1", std::chrono::seconds(60));
      auto r = cmd.run(a.app());
      ASSERT_TRUE(r) << r.error().substr(0, 200);
      EXPECT_EQ((*r)["pad"].get_ref<const std::string&>().size(), kBound - frame.size());
    }
    ShapedReplyServer server({200, at_bound + " "});
    ShapedApp a(server.base_url(), "http://127.0.0.1:9/v1", std::chrono::seconds(60));
    auto r = cmd.run(a.app());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("账户服务响应异常(")) << r.error();
  }
  // A login refused with an endless body ends too.
  ShapedReplyServer endless({500, "x", BodyShape::Endless});
  ShapedApp a(endless.base_url(), "http://127.0.0.1:9/v1", std::chrono::seconds(60));
  auto r = activate(a.app(), "ABCD-EFGH-IJKL-MNOP");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("账户服务响应异常(")) << r.error();
}

TEST(AccountReplyShapes, TheRosterNamesAClientThatCannotBeBuilt) {
  test::TestApp t(test::loopback_settings("http://account.example"));
  auto r = roster(*t.app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "网络初始化失败:账号服务地址必须使用 HTTPS: http://account.example");
}

TEST(CreditCheckReplyShapes, TheRelayIsJudgedByItsStatusAndAnUnreadableRefusalCountsAsEmpty) {
  const std::string refusal = R"({"error":"额度已用尽"})" + std::string(40, ' ');
  struct Case {
    const char* name;
    int status;
    BodyShape shape;
    // A 2xx relay reply means activated whatever its body does. A 401 is a service error unless
    // the refusal is read whole, which only the trickled case does; its text then gives kUsedUp.
    const CreditOutcome& expected;
  } cases[] = {
      {"2xx, late body", 200, BodyShape::Late, kActivated},
      {"2xx, cut body", 200, BodyShape::Cut, kActivated},
      {"2xx, trickled body", 200, BodyShape::Trickle, kActivated},
      {"2xx, no body", 200, BodyShape::None, kActivated},
      {"401, late body", 401, BodyShape::Late, kServiceError},
      {"401, cut body", 401, BodyShape::Cut, kServiceError},
      {"401, cut before its first byte", 401, BodyShape::CutAtStart, kServiceError},
      {"401, trickled body", 401, BodyShape::Trickle, kUsedUp},
      {"401, no body", 401, BodyShape::None, kServiceError},
  };
  // The status service answers well in every case, so only the relay's reply varies.
  ShapedReplyServer status({200, kGoodStatus});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShapedReplyServer relay({c.status, refusal, c.shape, "application/json", std::chrono::milliseconds(5)});
    ShapedApp a(status.base_url(), relay.base_url() + "/v1");
    EXPECT_EQ(check_once(a.app()), c.expected);
  }
  // A relay that accepts and never answers counts as unreachable, not as a service error.
  SilentPort silent;
  ShapedApp a(status.base_url(), silent.base() + "/v1");
  EXPECT_EQ(check_once(a.app()), kRelayUnreachable);
}

TEST(CreditCheckReplyShapes, AStatusWhoseBodyBreaksIsNotRegisteredAndOneThatNeverAnswersIsUnreachable) {
  struct Case {
    const char* name;
    BodyShape shape;
    // A status whose body breaks after its 200 reads as not registered, and only the trickled body
    // arrives whole and activates. A status service that never sends anything is unreachable
    // instead.
    const CreditOutcome& expected;
  } cases[] = {
      {"late body", BodyShape::Late, kNotRegistered},
      {"cut body", BodyShape::Cut, kNotRegistered},
      {"no body", BodyShape::None, kNotRegistered},
      {"trickled body", BodyShape::Trickle, kActivated},
  };
  // The relay answers 200 with an empty object, so only the status reply decides.
  ShapedReplyServer relay({200, "{}"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShapedReplyServer status({200, kGoodStatus, c.shape, "application/json", std::chrono::milliseconds(5)});
    ShapedApp a(status.base_url(), relay.base_url() + "/v1");
    EXPECT_EQ(check_once(a.app()), c.expected);
  }
  SilentPort silent;
  ShapedApp a(silent.base(), relay.base_url() + "/v1");
  EXPECT_EQ(check_once(a.app()), kStatusUnreachable);
}

}  // namespace
}  // namespace qm::account
