/*
 * Runs the four account commands: activation by code, PIN login, the roster fetch and the status
 * query. Each builds an AccountCall and sends it through send_and_read, which turns transport
 * failures into user text and parses the body as JSON whatever the status. A reply outside 2xx
 * becomes the body's `error` text or a fallback. Both logins go through login_with, which hands a
 * 2xx body to complete_login. The public entries wrap each body in guarded, so exceptions come
 * back as failure text.
 */
#include "account/commands.h"

#include <chrono>
#include <string_view>

#include "account/login.h"
#include "account/machine_id.h"
#include "base/bounded_json.h"
#include "base/text.h"
#include "base/try.h"
#include "core/account_api.h"
#include "core/app.h"
#include "core/app_config.h"

namespace qm::account {

namespace {

// A template whose "{}" is filled with the transport error text.
constexpr std::string_view kConnectRetry = "无法连接账户服务,请检查网络后重试({})";

struct Reply {
  long status = 0;
  Json body;
};

// Send, then read the whole body as JSON whatever the status. A failure
// after the status came is one of reading the body (cut, stalled, or longer
// than kMaxJsonReply), never "no connection".
std::expected<Reply, std::string> send_and_read(core::App& app, const core::AccountCall& call,
                                                std::string_view connection_text,
                                                std::string_view setup_text = {}) {
  auto sent = core::account_send(app.settings, call);
  if (!sent) {
    const auto& error = sent.error();
    // The setup text is used only by callers that pass one; otherwise a Setup error falls through
    // to the checks below.
    if (error.kind == platform::HttpErrorKind::Setup && !setup_text.empty()) {
      return std::unexpected(base::fill(setup_text, error.text));
    }
    // An error that carries a status means the service did answer, so it is reported as a bad
    // response rather than with connection_text.
    if (error.status) return std::unexpected(base::fill("账户服务响应异常({})", error.text));
    return std::unexpected(base::fill(connection_text, error.text));
  }
  Reply r;
  r.status = sent->status;
  // The body is parsed even for a 4xx or 5xx, so failure_text can read its `error`; a non-JSON
  // body fails the call whatever the status.
  auto body = base::parse_bounded_json(sent->body);
  if (!body) return std::unexpected(base::fill("账户服务响应异常({})", body.error()));
  r.body = std::move(*body);
  return r;
}

bool is_2xx(long status) { return status >= 200 && status <= 299; }

// The reply's `error` text when it is one (also when empty), else the fallback.
std::string failure_text(const Json& body, std::string_view fallback) {
  auto it = body.find("error");
  if (it != body.end() && it->is_string()) return it->get<std::string>();
  return std::string(fallback);
}

Result login_with(core::App& app, const core::AccountCall& call, std::string_view fallback,
                  bool pin_statuses) {
  auto reply = QM_TRY(send_and_read(app, call, kConnectRetry));
  if (!is_2xx(reply.status)) {
    // Only the PIN login maps 404 and 429 to fixed texts; activation reports the body's `error`
    // for these statuses too.
    if (pin_statuses && reply.status == 404) return std::unexpected(std::string("口令不对,再试一次,或请老师帮忙重置"));
    if (pin_statuses && reply.status == 429) {
      return std::unexpected(std::string("尝试太多次了,歇一分钟再试,或请老师帮忙"));
    }
    return std::unexpected(failure_text(reply.body, fallback));
  }
  // A failing complete_login makes the whole login fail with its text, even though the service
  // accepted the credentials.
  QM_TRY(complete_login(app, reply.body));
  return reply.body;
}

// Counts bytes and ASCII digits only: "0123" passes, while "123", "1234567" and "12a4" fail, and
// so does any non-ASCII digit.
bool is_pin(std::string_view pin) {
  if (pin.size() < 4 || pin.size() > 6) return false;
  for (char c : pin) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Library exceptions stop at the command's edge as its failure text.
template <class F>
Result guarded(F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

Result activate_unguarded(core::App& app, const std::string& code) {
  const std::string trimmed = base::trim_unicode(code);
  // Only the length is checked here, in bytes after trimming: "ABCD-EFGH" (9) is refused, and
  // anything of 12 or more goes to the service.
  if (trimmed.size() < 12) {
    return std::unexpected(std::string("请输入完整的激活码(16 位,形如 XXXX-XXXX-XXXX-XXXX)"));
  }
  core::AccountCall call;
  call.method = "POST";
  call.path = "session-login";
  call.body = Json{{"code", trimmed}, {"machine_id", compute_machine_id()}};
  return login_with(app, call, "登录失败,请检查激活码是否正确", false);
}

Result pin_login_unguarded(core::App& app, std::uint64_t child_id, const std::string& pin) {
  // Trimming comes first, so a PIN typed with surrounding spaces still passes is_pin.
  const std::string trimmed = base::trim_unicode(pin);
  if (!is_pin(trimmed)) return std::unexpected(std::string("口令是 4~6 位数字,再试一次"));
  core::AccountCall call;
  call.method = "POST";
  call.path = "pin-login";
  call.body = Json{{"child_id", child_id}, {"machine_id", compute_machine_id()}, {"pin", trimmed}};
  return login_with(app, call, "登录失败,请稍后再试", true);
}

Result roster_unguarded(core::App& app) {
  core::AccountCall call;
  call.path = "roster";
  // Only the roster passes a setup text, so only here does a Setup error read as a failure to
  // initialise the network.
  call.timeout = std::chrono::seconds(15);
  auto reply = QM_TRY(send_and_read(app, call, kConnectRetry, "网络初始化失败:{}"));
  if (!is_2xx(reply.status)) return std::unexpected(failure_text(reply.body, "名册获取失败,请稍后再试"));
  return reply.body;
}

Result account_status_unguarded(core::App& app) {
  const core::AppConfig config = core::config_or_default(app, core::load_config(app));
  // Without a saved token the answer is built locally and no request is sent.
  if (!core::has_token(config)) return Json{{"activated", false}};
  core::AccountCall call;
  call.path = "status";
  call.query = "machine_id=" + core::url_encode_component(compute_machine_id());
  auto reply = QM_TRY(send_and_read(app, call, "无法连接账户服务({})"));
  if (!is_2xx(reply.status)) return std::unexpected(failure_text(reply.body, "状态查询失败"));
  return reply.body;
}

}  // namespace

// The lambdas capture by reference, which holds because guarded calls them before returning.
Result activate(core::App& app, const std::string& code) {
  return guarded([&] { return activate_unguarded(app, code); });
}
Result pin_login(core::App& app, std::uint64_t child_id, const std::string& pin) {
  return guarded([&] { return pin_login_unguarded(app, child_id, pin); });
}
Result roster(core::App& app) {
  return guarded([&] { return roster_unguarded(app); });
}
Result account_status(core::App& app) {
  return guarded([&] { return account_status_unguarded(app); });
}

}  // namespace qm::account
