/*
 * Performs one credit check. It loads the configuration, asks the model relay whether the token is
 * accepted, and only then queries this machine's status at the account service. Each branch ends
 * as a CreditOutcome: tray text, a window title behind the shared kTitle prefix, and a tip level.
 * A relay refusal is classified by phrases in its body. A status reply is judged by its
 * `activated` flag and `credit_balance`. token_may_travel_to decides whether the bearer token may
 * be sent to the relay URL at all.
 */
#include "account/credit_check.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include "account/machine_id.h"
#include "base/bounded_json.h"
#include "base/text.h"
#include "core/account_api.h"
#include "core/app.h"
#include "core/app_config.h"
#include "platform/http.h"

namespace qm::account {

namespace {

using nlohmann::json;

// Bounds the whole of each request, relay and status alike.
constexpr auto kRequestLimit = std::chrono::seconds(15);
const std::string kTitle = "Quillmoth 学习助手 · ";

CreditOutcome make(std::string tray, std::string title_rest, TipLevel level) {
  return {std::move(tray), kTitle + title_rest, level};
}

bool contains(std::string_view body, std::string_view phrase) { return body.find(phrase) != std::string_view::npos; }

// An unsigned value above INT64_MAX reads as 0 instead of wrapping. A missing or non-integer
// balance also reads as 0, which level_of turns into level 2.
std::int64_t balance_of(const json& body) {
  auto it = body.find("credit_balance");
  if (it == body.end()) return 0;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;  // fractional, text, null, ...
}

// A non-empty name wins; otherwise a non-negative child_id such as 42 gives "#42"; otherwise "?".
std::string display_name_of(const json& body) {
  auto name = body.find("name");
  if (name != body.end() && name->is_string() && !name->get_ref<const std::string&>().empty()) {
    return name->get<std::string>();
  }
  auto id = body.find("child_id");
  if (id != body.end()) {
    if (id->is_number_unsigned()) return "#" + std::to_string(id->get<std::uint64_t>());
    if (id->is_number_integer() && id->get<std::int64_t>() >= 0) return "#" + std::to_string(id->get<std::int64_t>());
  }
  return "?";
}

// "(至 2026-09-01)" from the first ten bytes, when they end on a character boundary.
std::string plan_suffix_of(const json& body) {
  auto it = body.find("sub_plan_until");
  if (it == body.end() || !it->is_string()) return {};
  const auto& s = it->get_ref<const std::string&>();
  if (s.size() < 10) return {};
  // A byte masked by 0xC0 that equals 0x80 is a UTF-8 continuation byte, so cutting before it
  // would split a character.
  if (s.size() > 10 && (static_cast<unsigned char>(s[10]) & 0xC0) == 0x80) return {};
  return "(至 " + s.substr(0, 10) + ")";
}

// For example, -3 and 0 give 2, 1 through 500 give 1, and 501 gives 0.
TipLevel level_of(std::int64_t balance) {
  if (balance <= 0) return 2;
  if (balance <= 500) return 1;
  return 0;
}

bool is_2xx(long status) { return status >= 200 && status <= 299; }

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  return std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// reached stays false when no status arrived at all, which check_once shows as an unreachable
// relay.
struct RelayAnswer {
  bool reached = false;
  long status = 0;
  std::string body;  // only for a refusal
};

RelayAnswer ask_relay(const core::BuildSettings& settings, const std::string& server, const std::string& token) {
  platform::HttpRequest req;
  req.url = relay_models_url(server);
  // A URL that may not carry the token returns the default answer, so nothing is sent and the
  // outcome is "unreachable".
  if (!token_may_travel_to(req.url)) return {};
  req.bearer = token;
  req.total_timeout = kRequestLimit;
  req.connect_timeout = core::kConnectLimit;
  req.stall_timeout = settings.http_stall_limit;
  req.max_body = core::kMaxJsonReply;
  // A good answer is judged by its status alone: its body is not read.
  req.wants_body = [](long status) { return !is_2xx(status); };
  auto sent = platform::http_send(req);
  RelayAnswer answer;
  if (sent) {
    answer.reached = true;
    answer.status = sent->status;
    answer.body = std::move(sent->body);
  } else if (sent.error().status) {
    // The status came in; a body that broke off, stalled or ran past the
    // bound cannot be read and counts as empty.
    answer.reached = true;
    // The body stays empty, so the refusal matches no phrase and falls to the generic
    // service-error outcome.
    answer.status = *sent.error().status;
  }
  return answer;
}

}  // namespace

CreditOutcome outcome_no_token() { return make("积分:未登录", "未登录", 0); }
CreditOutcome outcome_relay_unreachable() {
  return make("积分:连不上服务,检查网络或找老师", "连不上服务,请检查网络或找老师", 0);
}
// The relay has already accepted the token by this point, so the title still reads as in use.
CreditOutcome outcome_status_unreachable() { return make("积分:网络查询失败", "使用中", 0); }

CreditOutcome outcome_of_relay_refusal(std::string_view body) {
  // Phrases are tested in this order and the first match wins; only the used-up case raises the
  // tip level, to 2.
  if (contains(body, "额度已用尽")) return make("积分:已用完,请找老师充值", "积分已用完,请找老师充值", 2);
  if (contains(body, "已过期")) return make("积分:令牌已过期,请找老师处理", "令牌已过期,请找老师", 0);
  if (contains(body, "无效的令牌") || contains(body, "状态不可用") || contains(body, "被封禁")) {
    return make("积分:令牌已失效,点「切换孩子」重新输入激活码", "令牌已失效,请重新输入激活码", 0);
  }
  return make("积分:服务异常,请找老师", "服务异常,请找老师", 0);
}

CreditOutcome outcome_of_status(const std::optional<json>& body) {
  if (!body || !body->is_object()) {
    return make("积分:本机未登记,重新输一次激活码即可显示", "使用中 · 重新输一次激活码可显示积分", 0);
  }
  auto activated = body->find("activated");
  // Only a JSON boolean true counts; a missing member, false, or the text "true" all give the
  // not-registered outcome.
  if (activated == body->end() || !activated->is_boolean() || !activated->get<bool>()) {
    return make("积分:本机未登记,重新输一次激活码即可显示", "使用中 · 重新输一次激活码可显示积分", 0);
  }
  const std::int64_t balance = balance_of(*body);
  const std::string amount = std::to_string(balance);
  // A balance of 300 shows 300 in both texts and gives level 1; an optional plan suffix is
  // appended to the tray text only.
  return make("积分余额:" + amount + plan_suffix_of(*body), display_name_of(*body) + " · 积分 " + amount,
              level_of(balance));
}

std::string relay_models_url(std::string server) {
  while (!server.empty() && server.back() == '/') server.pop_back();
  return server + "/models";
}

bool token_may_travel_to(std::string_view url) {
  const std::string lower = base::lower_ascii(url);
  if (lower.starts_with("https://")) return true;
  if (!lower.starts_with("http://")) return false;
  std::string_view authority = std::string_view(lower).substr(7);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // An authority with user info is refused outright, before the host is examined.
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (host.starts_with("[")) {
    // A bracketed IPv6 host keeps its brackets up to ']'; otherwise a port is cut at the first
    // ':', so "localhost:8080" yields "localhost".
    host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return is_loopback_host(host);
}

CreditOutcome check_once(core::App& app) {
  const core::AppConfig config = core::config_or_default(app, core::load_config(app));
  if (!core::has_token(config)) return outcome_no_token();

  // A refused token stops the check here, before any status request is made.
  const RelayAnswer relay = ask_relay(app.settings, config.server, config.token);
  if (!relay.reached) return outcome_relay_unreachable();
  if (!is_2xx(relay.status)) return outcome_of_relay_refusal(relay.body);

  core::AccountCall call;
  call.path = "status";
  call.query = "machine_id=" + core::url_encode_component(compute_machine_id());
  call.timeout = kRequestLimit;
  auto sent = core::account_send(app.settings, call);
  if (!sent) {
    // A status that came without its whole body is an answer that is not JSON.
    if (sent.error().status) return outcome_of_status(std::nullopt);
    return outcome_status_unreachable();
  }
  std::optional<json> body;
  // The status code of a reply with a whole body is not examined; only the parsed body decides the
  // outcome.
  if (auto parsed = base::parse_bounded_json(sent->body)) body = std::move(*parsed);
  return outcome_of_status(body);
}

}  // namespace qm::account
