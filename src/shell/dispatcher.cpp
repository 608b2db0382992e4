#include "shell/dispatcher.h"

#include <array>
#include <functional>
#include <memory>

#include "account/commands.h"
#include "core/app.h"
#include "harness/commands.h"
#include "harness/data_package.h"
#include "harness/process.h"
#include "platform/tasks.h"
#include "shell/windows.h"
#include "works/commands.h"

namespace qm::shell {

namespace {

using platform::Invocation;
using platform::OrderedJson;

constexpr std::array<std::string_view, 18> kNames{
    "get_app_state", "save_setup",     "restart_qel",  "qel_data_ready", "show_qel_window", "quit_app",
    "download_qel_data", "activate",   "roster",       "pin_login",      "account_status",  "finish_class",
    "works_upload",  "works_download", "works_meta",   "has_local_work", "workspace_dirs",  "works_publish",
};

using JsonResult = std::expected<nlohmann::json, std::string>;

platform::Reply to_reply(const JsonResult& r) {
  if (!r) return std::unexpected(r.error());
  return OrderedJson(*r);
}

platform::Reply null_or_error(const std::expected<void, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return OrderedJson(nullptr);
}

// Runs a body on the runtime's workers; its arguments were taken on the main
// thread already, so the task only runs the body and replies.
void run_task(Invocation& inv, std::function<platform::Reply()> body) {
  platform::spawn_task([reply = inv.reply, body = std::move(body)] { reply(body()); });
}

}  // namespace

std::span<const std::string_view> client_command_names() { return kNames; }

bool invoke_handler(core::App& app, Invocation& inv) {
  const std::string& c = inv.command;
  auto fail = [&](const std::string& text) { inv.reply(std::unexpected(text)); };

  // Main-thread commands.
  if (c == "get_app_state") {
    inv.reply(harness::get_app_state(app));
  } else if (c == "save_setup") {
    auto token = arg_text(inv, "token");
    if (!token) return fail(token.error()), true;
    auto server = arg_optional_text(inv, "server");
    if (!server) return fail(server.error()), true;
    auto port = arg_optional_port(inv, "port");
    if (!port) return fail(port.error()), true;
    inv.reply(null_or_error(harness::save_setup(app, *token, *server, *port)));
  } else if (c == "restart_qel") {
    inv.reply(null_or_error(harness::restart_qel(app)));
  } else if (c == "qel_data_ready") {
    inv.reply(OrderedJson(harness::qel_data_ready(app)));
  } else if (c == "show_qel_window") {
    show_qel_window(app);
    inv.reply(OrderedJson(nullptr));
  } else if (c == "quit_app") {
    inv.reply(OrderedJson(nullptr));
    quit_app(app);
  }
  // Task commands.
  else if (c == "download_qel_data") {
    run_task(inv, [&app] { return harness::download_qel_data(app); });
  } else if (c == "activate") {
    auto code = arg_text(inv, "code");
    if (!code) return fail(code.error()), true;
    run_task(inv, [&app, code = *code] { return to_reply(account::activate(app, code)); });
  } else if (c == "roster") {
    run_task(inv, [&app] { return to_reply(account::roster(app)); });
  } else if (c == "pin_login") {
    auto id = arg_child_id(inv, "childId");
    if (!id) return fail(id.error()), true;
    auto pin = arg_text(inv, "pin");
    if (!pin) return fail(pin.error()), true;
    run_task(inv, [&app, id = *id, pin = *pin] { return to_reply(account::pin_login(app, id, pin)); });
  } else if (c == "account_status") {
    run_task(inv, [&app] { return to_reply(account::account_status(app)); });
  } else if (c == "finish_class") {
    run_task(inv, [&app] { return to_reply(works::finish_class(app)); });
  } else if (c == "works_upload") {
    run_task(inv, [&app] { return to_reply(works::works_upload(app)); });
  } else if (c == "works_download") {
    run_task(inv, [&app] { return to_reply(works::works_download(app)); });
  } else if (c == "works_meta") {
    run_task(inv, [&app] { return to_reply(works::works_meta(app)); });
  } else if (c == "has_local_work") {
    run_task(inv, [&app] { return to_reply(works::has_local_work(app)); });
  } else if (c == "workspace_dirs") {
    run_task(inv, [&app] { return to_reply(works::workspace_dirs(app)); });
  } else if (c == "works_publish") {
    auto dir = arg_text(inv, "dir");
    if (!dir) return fail(dir.error()), true;
    auto title = arg_text(inv, "title");
    if (!title) return fail(title.error()), true;
    run_task(inv, [&app, dir = *dir, title = *title] { return to_reply(works::works_publish(app, dir, title)); });
  } else {
    return false;
  }
  return true;
}

}  // namespace qm::shell
