#include "account/commands.h"

#include <gtest/gtest.h>

#include <functional>

#include "account/machine_id.h"
#include "account_fixture.h"

namespace qm::account {
namespace {

using testing::AccountTest;
using test::CannedReply;

class AccountCommands : public AccountTest {};

// After trimming, "ABCD-EFGH-I" has eleven characters and is refused locally, while "ABCD-EFGH-IJ"
// has twelve and is sent.
TEST_F(AccountCommands, ActivateSendsATrimmedCodeOfTwelveBytesAndRefusesElevenWithoutARequest) {
  service.set_reply("POST", "/api/v1/session-login", CannedReply{401, R"({"error":"钥匙不对"})"});

  auto short_code = activate(app(), "  ABCD-EFGH-I \t");
  ASSERT_FALSE(short_code);
  EXPECT_EQ(short_code.error(), "请输入完整的激活码(16 位,形如 XXXX-XXXX-XXXX-XXXX)");
  EXPECT_TRUE(service.requests().empty());

  auto sent = activate(app(), "  ABCD-EFGH-IJ  ");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "钥匙不对");
  auto reqs = service.requests_to("/api/v1/session-login");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"code":"ABCD-EFGH-IJ","machine_id":")" + compute_machine_id() + R"("})");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  // A login request carries no authorization header.
  EXPECT_EQ(reqs[0].header("authorization"), "");
}

TEST_F(AccountCommands, PinLoginChecksThePinBeforeSendingAnything) {
  // These cover empty, three digits, eight digits, a letter, full-width digits, an inner space and
  // a sign.
  const char* refused[] = {"", "123", "12345678", "12a4", "１２３４", "12 34", "-1234"};
  for (const char* pin : refused) {
    auto r = pin_login(app(), 12, pin);
    ASSERT_FALSE(r) << pin;
    EXPECT_EQ(r.error(), "口令是 4~6 位数字,再试一次") << pin;
  }
  EXPECT_TRUE(service.requests().empty());

  service.set_reply("POST", "/api/v1/pin-login", CannedReply{400, R"({"error":"x"})"});
  // Outer spaces are trimmed, so " 1234 " is sent as "1234".
  for (const char* pin : {" 1234 ", "123456"}) EXPECT_FALSE(pin_login(app(), 12, pin));
  auto reqs = service.requests_to("/api/v1/pin-login");
  ASSERT_EQ(reqs.size(), 2u);
  // Keys appear in byte order and the pin arrives trimmed.
  EXPECT_EQ(reqs[0].body, R"({"child_id":12,"machine_id":")" + compute_machine_id() + R"(","pin":"1234"})");
  EXPECT_EQ(nlohmann::json::parse(reqs[1].body)["pin"], "123456");
}

TEST_F(AccountCommands, PinLoginNamesAWrongPinAndTooManyTriesWhateverTheReplySays) {
  // For pin_login, 404 and 429 map to fixed texts whatever the body says.
  service.set_reply("POST", "/api/v1/pin-login", CannedReply{404, R"({"error":"no such pin"})"});
  EXPECT_EQ(pin_login(app(), 3, "1234").error(), "口令不对,再试一次,或请老师帮忙重置");
  service.set_reply("POST", "/api/v1/pin-login", CannedReply{429, R"({"error":"slow down"})"});
  EXPECT_EQ(pin_login(app(), 3, "1234").error(), "尝试太多次了,歇一分钟再试,或请老师帮忙");
  // 404 of the other commands is an ordinary failure.
  service.set_reply("GET", "/api/v1/roster", CannedReply{404, R"({"error":"no roster"})"});
  // The roster command passes the body's error text on for a 404.
  EXPECT_EQ(roster(app()).error(), "no roster");
}

// One failing reply, seen by every command with its own fallback text.
struct CommandUnderTest {
  const char* name;
  const char* method;
  const char* path;
  const char* fallback;
  const char* connection_prefix;
  std::function<Result(core::App&)> run;
};

class FailingReplies : public AccountTest {
 protected:
  std::vector<CommandUnderTest> commands() {
    return {
        {"activate", "POST", "/api/v1/session-login", "登录失败,请检查激活码是否正确", "无法连接账户服务,请检查网络后重试(",
         [](core::App& a) { return activate(a, "ABCD-EFGH-IJKL-MNOP"); }},
        {"pin_login", "POST", "/api/v1/pin-login", "登录失败,请稍后再试", "无法连接账户服务,请检查网络后重试(",
         [](core::App& a) { return pin_login(a, 7, "4321"); }},
        {"roster", "GET", "/api/v1/roster", "名册获取失败,请稍后再试", "无法连接账户服务,请检查网络后重试(",
         [](core::App& a) { return roster(a); }},
        {"account_status", "GET", "/api/v1/status", "状态查询失败", "无法连接账户服务(",
         [](core::App& a) { return account_status(a); }},
    };
  }
  // Without a saved token, account_status would answer not activated and send nothing.
  void SetUp() override { save(signed_in("tok-1")); }
};

// The error field is used whenever it is a string, even an empty one. A number, a missing key, an
// array or a bare string body all give the fallback.
TEST_F(FailingReplies, UseTheErrorTextWhenItIsATextEvenEmptyElseTheFallback) {
  struct Case {
    int status;
    const char* body;
    const char* expected;  // nullptr: the command's fallback
  } cases[] = {
      {500, R"({"error":"服务器忙"})", "服务器忙"},
      {403, R"({"error":""})", ""},
      {400, R"({"error":5})", nullptr},
      {502, R"({"message":"x"})", nullptr},
      {500, R"([1,2])", nullptr},
      {401, R"("text")", nullptr},
  };
  for (const auto& cmd : commands()) {
    for (const auto& c : cases) {
      service.set_reply(cmd.method, cmd.path, CannedReply{c.status, c.body});
      auto r = cmd.run(app());
      ASSERT_FALSE(r) << cmd.name << " " << c.body;
      EXPECT_EQ(r.error(), c.expected ? c.expected : cmd.fallback) << cmd.name << " " << c.body;
    }
  }
}

TEST_F(FailingReplies, AnHtmlErrorPageIsAnAbnormalReplyNotTheFallback) {
  for (const auto& cmd : commands()) {
    // The content type is text/html here, so the body is not read as JSON.
    service.set_reply(cmd.method, cmd.path, CannedReply{502, "<html>Bad Gateway</html>", "text/html"});
    auto r = cmd.run(app());
    ASSERT_FALSE(r) << cmd.name;
    EXPECT_TRUE(r.error().starts_with("账户服务响应异常(")) << cmd.name << ": " << r.error();
    EXPECT_TRUE(r.error().ends_with(")")) << r.error();
    EXPECT_GT(r.error().size(), std::string("账户服务响应异常()").size()) << "the reader's error text is missing";

    service.set_reply(cmd.method, cmd.path, CannedReply{200, R"({"classes":{"a":[1,2,3]}})", "application/json",
                                                        std::chrono::milliseconds(0), false, true});
    auto cut = cmd.run(app());
    ASSERT_FALSE(cut) << cmd.name;
    EXPECT_TRUE(cut.error().starts_with("账户服务响应异常(")) << cmd.name << ": " << cut.error();
  }
}

TEST_F(FailingReplies, AServiceThatCannotBeReachedGivesTheConnectionText) {
  // Port 1 on loopback, where the test expects no listener.
  test::TestApp away(test::loopback_settings("http://127.0.0.1:1"));
  core::AppConfig c = core::default_config(*away.app);
  c.token = "tok";
  ASSERT_TRUE(core::save_config(*away.app, c));
  for (const auto& cmd : commands()) {
    auto r = cmd.run(*away.app);
    ASSERT_FALSE(r) << cmd.name;
    EXPECT_TRUE(r.error().starts_with(cmd.connection_prefix)) << cmd.name << ": " << r.error();
    // Requires more than one byte after the prefix, so the client's own reason must be there.
    EXPECT_GT(r.error().size(), std::string(cmd.connection_prefix).size() + 1) << "the client's error text is missing";
  }
}

TEST_F(AccountCommands, RosterPassesTheReplyOnWithItsKeysInByteOrder) {
  service.set_reply("GET", "/api/v1/roster",
                    CannedReply{200, R"({"classes":{"二班":[{"name":"小红","child_id":2}],"一班":[]},"z":1,"a":null})"});
  auto r = roster(app());
  ASSERT_TRUE(r) << r.error();
  // nlohmann::json keeps object keys sorted by bytes. So "一班" comes before "二班", and child_id
  // comes before name.
  EXPECT_EQ(r->dump(), R"({"a":null,"classes":{"一班":[],"二班":[{"child_id":2,"name":"小红"}]},"z":1})");
  auto reqs = service.requests_to("/api/v1/roster");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].body, "");
}

TEST_F(AccountCommands, AccountStatusWithoutASavedTokenAnswersNotActivatedAndSendsNothing) {
  auto none = account_status(app());  // no config.json at all
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->dump(), R"({"activated":false})");

  // Space, tab and U+3000 together count as a blank token.
  save(signed_in(" \t\u3000 "));
  auto blank = account_status(app());
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->dump(), R"({"activated":false})");
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(AccountCommands, AccountStatusNamesTheMachineOnlyAndPassesTheReplyOn) {
  save(signed_in("secret-token"));
  service.set_reply("GET", "/api/v1/status",
                    CannedReply{200, R"({"name":"小明","activated":true,"credit_balance":120,"extra":[1]})"});
  auto r = account_status(app());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"activated":true,"credit_balance":120,"extra":[1],"name":"小明"})");
  auto reqs = service.requests_to("/api/v1/status");
  ASSERT_EQ(reqs.size(), 1u);
  // The machine id travels only in the query; neither a header nor the body carries the token.
  EXPECT_EQ(reqs[0].query, "machine_id=" + compute_machine_id());
  EXPECT_EQ(reqs[0].header("authorization"), "");
  EXPECT_EQ(reqs[0].body.find("secret-token"), std::string::npos);
}

}  // namespace
}  // namespace qm::account
