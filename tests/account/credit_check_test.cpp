/*
 * Tests how a credit check turns service replies into a CreditOutcome of tray text, window title
 * and tip level. The pure helpers come first: outcome_of_relay_refusal reads a refusing relay's
 * body, outcome_of_status reads the status JSON, relay_models_url builds the models address, and
 * token_may_travel_to decides where the token may go. The CreditCheck fixture then runs check_once
 * against a local service. It asks the relay's models path with the saved token and, once the
 * relay accepts, asks the status path with the machine id alone.
 */
#include "account/credit_check.h"

#include <gtest/gtest.h>

#include "account/machine_id.h"
#include "account_fixture.h"

namespace qm::account {
namespace {

using nlohmann::json;
using test::CannedReply;

const std::string kT = "Quillmoth 学习助手 · ";
// The outcome for any status reply that does not have activated set to JSON true.
const CreditOutcome kNotRegistered{"积分:本机未登记,重新输一次激活码即可显示", kT + "使用中 · 重新输一次激活码可显示积分", 0};

// Phrases are tried in a fixed order. The first body holds both the expiry and used-up phrases yet
// gives used_up, and a body with both the expiry and invalid-token phrases gives expired. A body
// with none of them, even an empty or HTML one, gives service.
TEST(CreditOutcomes, RelayPhrasesAreTestedInTheirOrder) {
  const CreditOutcome used_up{"积分:已用完,请找老师充值", kT + "积分已用完,请找老师充值", 2};
  const CreditOutcome expired{"积分:令牌已过期,请找老师处理", kT + "令牌已过期,请找老师", 0};
  const CreditOutcome invalid{"积分:令牌已失效,点「切换孩子」重新输入激活码", kT + "令牌已失效,请重新输入激活码", 0};
  const CreditOutcome service{"积分:服务异常,请找老师", kT + "服务异常,请找老师", 0};
  struct Case {
    const char* body;
    const CreditOutcome& expected;
  } cases[] = {
      {R"({"error":"令牌已过期 且 额度已用尽"})", used_up},
      {"已过期", expired},
      {"已过期:无效的令牌", expired},
      {"无效的令牌", invalid},
      {"该令牌状态不可用", invalid},
      {"用户已被封禁", invalid},
      {"", service},
      {"<html>502</html>", service},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_of_relay_refusal(c.body), c.expected) << c.body;
}

// Only an integer that fits in signed 64 bits is read as the balance. Anything else is shown as 0,
// including 12.0, a quoted number, null, a missing key and one past the 64-bit maximum. Then a
// balance up to 0 gives level 2, 1 through 500 gives 1, and 501 up gives 0.
TEST(CreditOutcomes, BalanceDecidesTheLevelAndIsShownInDecimal) {
  struct Case {
    const char* balance;  // JSON text, nullptr: missing
    const char* shown;
    TipLevel level;
  } cases[] = {
      {"0", "0", 2},          {"-3", "-3", 2},     {"1", "1", 1},
      {"500", "500", 1},      {"501", "501", 0},   {"12.5", "0", 2},
      {"12.0", "0", 2},       {nullptr, "0", 2},   {"\"700\"", "0", 2},
      {"null", "0", 2},       {"9223372036854775807", "9223372036854775807", 0},
      {"9223372036854775808", "0", 2},           {"-9223372036854775808", "-9223372036854775808", 2},
      {"1234567", "1234567", 0},
  };
  for (const auto& c : cases) {
    json body{{"activated", true}, {"name", "小明"}};
    // nullptr leaves the key out, unlike "null", which stores a JSON null.
    if (c.balance) body["credit_balance"] = json::parse(c.balance);
    const auto got = outcome_of_status(body);
    EXPECT_EQ(got.tray_text, std::string("积分余额:") + c.shown) << c.balance;
    EXPECT_EQ(got.window_title, kT + "小明 · 积分 " + c.shown) << c.balance;
    EXPECT_EQ(got.level, c.level) << (c.balance ? c.balance : "missing");
  }
}

// The suffix takes the first ten bytes of a string sub_plan_until, and only when byte ten ends a
// UTF-8 character. Seven ASCII bytes plus a three-byte character end exactly at byte ten, so the
// character is kept. Eight ASCII bytes before it put byte ten inside the character, so no suffix
// is shown, as for strings under ten bytes, numbers and null.
TEST(CreditOutcomes, ThePlanSuffixTakesTenBytesEndingOnACharacterBoundary) {
  struct Case {
    json until;
    const char* suffix;
  } cases[] = {
      {"2026-09-01T08:00:00Z", "(至 2026-09-01)"},
      {"2026-09-01", "(至 2026-09-01)"},
      {"2026-09-0", ""},
      {"2026-09-小", ""},        // the tenth byte lies inside the character
      {"2026-9-小月", "(至 2026-9-小)"},  // ten bytes end right after it
      {json(20260901), ""},
      {json(nullptr), ""},
  };
  for (const auto& c : cases) {
    const auto got = outcome_of_status(json{{"activated", true}, {"credit_balance", 800}, {"sub_plan_until", c.until}});
    EXPECT_EQ(got.tray_text, std::string("积分余额:800") + c.suffix) << c.until.dump();
  }
  EXPECT_EQ(outcome_of_status(json{{"activated", true}, {"credit_balance", 800}}).tray_text, "积分余额:800");
}

// A string name wins if it is non-empty, even a blank one. Otherwise a non-negative integer
// child_id gives #id, and anything else gives ?.
TEST(CreditOutcomes, TheDisplayNameIsTheNameElseTheChildNumberElseAQuestionMark) {
  struct Case {
    json body;
    const char* name;
  } cases[] = {
      {{{"name", "小明"}, {"child_id", 42}}, "小明"},
      {{{"name", " "}, {"child_id", 42}}, " "},
      {{{"name", ""}, {"child_id", 42}}, "#42"},
      {{{"name", 5}, {"child_id", 3}}, "#3"},
      {{{"child_id", 0}}, "#0"},
      {{{"child_id", -1}}, "?"},
      {{{"child_id", "42"}}, "?"},
      {json::object(), "?"},
  };
  for (auto c : cases) {
    c.body["activated"] = true;
    c.body["credit_balance"] = 10;
    EXPECT_EQ(outcome_of_status(c.body).window_title, kT + c.name + " · 积分 10") << c.body.dump();
  }
}

// Not JSON, no key, false, the string "true", 1 and an array all count as not registered.
TEST(CreditOutcomes, OnlyActivatedTrueCountsAsRegistered) {
  const std::optional<json> bodies[] = {std::nullopt, json::object(), json{{"activated", false}},
                                        json{{"activated", "true"}}, json{{"activated", 1}}, json::array({true})};
  for (const auto& b : bodies) EXPECT_EQ(outcome_of_status(b), kNotRegistered) << (b ? b->dump() : "not JSON");
}

// Every trailing slash is dropped before one slash and models are added; blanks around the base
// are kept.
TEST(RelayModelsUrl, KeepsOneSlashBeforeModels) {
  EXPECT_EQ(relay_models_url("https://r.example/v1"), "https://r.example/v1/models");
  EXPECT_EQ(relay_models_url("https://r.example/v1/"), "https://r.example/v1/models");
  EXPECT_EQ(relay_models_url("https://r.example/v1//"), "https://r.example/v1/models");
  EXPECT_EQ(relay_models_url(" https://r.example/v1 "), " https://r.example/v1 /models") << "blanks are not trimmed";
}

TEST(TokenMayTravelTo, OnlyHttpsOrPlainHttpToThisMachine) {
  for (const char* ok : {"https://relay.example/v1/models", "HTTPS://x/models", "http://127.0.0.1:8080/v1/models",
                         "http://localhost/models", "http://[::1]:3/models"}) {
    EXPECT_TRUE(token_may_travel_to(ok)) << ok;
  }
  for (const char* no : {"http://relay.example/v1/models", "http://127.0.0.1.evil.example/models",
                         "http://user@127.0.0.1/models", "ftp://127.0.0.1/models", "/v1/models", ""}) {
    EXPECT_FALSE(token_may_travel_to(no)) << no;
  }
}

class CreditCheck : public testing::AccountTest {
 protected:
  void sign_in(const std::string& token, const std::string& server) {
    core::AppConfig c = signed_in(token);
    c.server = server;
    save(c);
  }
  std::string relay() const { return service.base_url() + "/v1"; }
};

// No request is made when there is no config, when the token is only blanks (U+3000 included) or
// when the config cannot be parsed.
TEST_F(CreditCheck, WithoutATokenNothingIsAsked) {
  const CreditOutcome no_token{"积分:未登录", kT + "未登录", 0};
  EXPECT_EQ(check_once(app()), no_token);  // no config.json at all
  sign_in(" \u3000 ", relay());
  EXPECT_EQ(check_once(app()), no_token);
  test::write_file(*core::config_path(app()), "{\"token\":");  // caught half-written
  EXPECT_EQ(check_once(app()), no_token);
  EXPECT_TRUE(service.requests().empty());
}

// The token goes out as saved, leading blank included, hence two spaces after Bearer. The status
// call sends machine_id in its query and no authorization header.
TEST_F(CreditCheck, AsksTheRelayWithTheSavedTokenThenTheStatusWithTheMachineOnly) {
  sign_in(" tok-1", relay() + "//");  // a trailing blank would not survive the header
  service.set_reply("GET", "/v1/models", CannedReply{200, R"({"data":[]})"});
  service.set_reply("GET", "/api/v1/status",
                    CannedReply{200, R"({"activated":true,"credit_balance":320,"name":"小红","sub_plan_until":"2026-09-01T08:00:00Z"})"});

  // 320 lies in 1 through 500, so the level is 1.
  EXPECT_EQ(check_once(app()), (CreditOutcome{"积分余额:320(至 2026-09-01)", kT + "小红 · 积分 320", 1}));

  const auto reqs = service.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/v1/models");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer  tok-1");
  EXPECT_EQ(reqs[1].path, "/api/v1/status");
  EXPECT_EQ(reqs[1].query, "machine_id=" + compute_machine_id());
  EXPECT_EQ(reqs[1].header("authorization"), "");
}

// The relay's refusal body decides the outcome and no status request follows. A body that arrives
// cut short is read as empty, so its phrase is ignored.
TEST_F(CreditCheck, ARefusingRelayEndsTheCheckBeforeTheStatus) {
  sign_in("tok", relay());
  service.set_reply("GET", "/v1/models", CannedReply{401, R"({"error":"额度已用尽,且已过期"})"});
  EXPECT_EQ(check_once(app()).level, 2);
  EXPECT_EQ(check_once(app()).tray_text, "积分:已用完,请找老师充值");
  service.set_reply("GET", "/v1/models",
                    CannedReply{403, "无效的令牌 .................................", "text/plain",
                                std::chrono::milliseconds(0), false, true});
  EXPECT_EQ(check_once(app()).tray_text, "积分:服务异常,请找老师") << "a body cut short counts as empty";
  EXPECT_TRUE(service.requests_to("/api/v1/status").empty());
}

// Port 1 has no listener, so the relay is unreachable. A plain-http remote relay is refused before
// any request and reported the same way.
TEST_F(CreditCheck, UnreachableRelayAndStatusHaveTheirOwnOutcomes) {
  sign_in("tok", "http://127.0.0.1:1/v1");
  EXPECT_EQ(check_once(app()), (CreditOutcome{"积分:连不上服务,检查网络或找老师", kT + "连不上服务,请检查网络或找老师", 0}));

  sign_in("tok", "http://relay.example/v1");  // would carry the token in clear
  EXPECT_EQ(check_once(app()).tray_text, "积分:连不上服务,检查网络或找老师");
  EXPECT_TRUE(service.requests().empty());

  // This app's relay accepts but its status call goes to port 1, which gives the network-failure
  // outcome.
  test::TestApp away(test::loopback_settings("http://127.0.0.1:1", relay()));
  core::AppConfig c = core::default_config(*away.app);
  c.token = "tok";
  c.server = relay();
  ASSERT_TRUE(core::save_config(*away.app, c));
  service.set_reply("GET", "/v1/models", CannedReply{200, "{}"});
  EXPECT_EQ(check_once(*away.app), (CreditOutcome{"积分:网络查询失败", kT + "使用中", 0}));
}

// The status body is parsed whatever the HTTP status. A 503 with activated JSON still gives a full
// outcome, while non-JSON or error JSON gives kNotRegistered. A 204 from the relay counts as
// acceptance.
TEST_F(CreditCheck, AStatusReplyIsReadAsJsonWhateverItsStatus) {
  sign_in("tok", relay());
  service.set_reply("GET", "/v1/models", CannedReply{204, ""});
  struct Case {
    int status;
    const char* body;
    CreditOutcome expected;
  } cases[] = {
      {500, R"({"error":"boom"})", kNotRegistered},
      {200, "<html>oops</html>", kNotRegistered},
      {200, "", kNotRegistered},
      {503, R"({"activated":true,"credit_balance":0,"child_id":42,"name":""})",
       {"积分余额:0", kT + "#42 · 积分 0", 2}},
  };
  for (const auto& c : cases) {
    service.set_reply("GET", "/api/v1/status", CannedReply{c.status, c.body});
    EXPECT_EQ(check_once(app()), c.expected) << c.body;
  }
}

}  // namespace
}  // namespace qm::account
