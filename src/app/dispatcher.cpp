#include "app/dispatcher.h"

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

#include "account/commands.h"
#include "app/windows.h"
#include "base/text.h"
#include "base/try.h"
#include "core/app.h"
#include "harness/commands.h"
#include "harness/data_package.h"
#include "platform/invocation_args.h"
#include "platform/tasks.h"
#include "works/commands.h"

namespace qm::app {

namespace {

using platform::ArgValues;
using platform::Invocation;
using platform::OrderedJson;
using platform::Reply;

Reply to_reply(const std::expected<nlohmann::json, std::string>& r) { return OrderedJson(QM_TRY(r)); }
Reply to_reply(const std::expected<OrderedJson, std::string>& r) { return r; }
Reply to_reply(const std::expected<void, std::string>& r) {
  QM_TRY(r);
  return OrderedJson(nullptr);
}
Reply to_reply(const OrderedJson& v) { return v; }
Reply to_reply(bool v) { return OrderedJson(v); }

// F's reply, with the page's arguments as F's parameters after the App.
template <auto F>
Reply run_with_args(core::App& app, const ArgValues& args) {
  if constexpr (std::is_void_v<decltype(platform::call_with_args<F>(args, app))>) {
    platform::call_with_args<F>(args, app);
    return OrderedJson(nullptr);
  } else {
    return to_reply(platform::call_with_args<F>(args, app));
  }
}

// A row whose body is F, checked at compile time to take the row's arguments.
template <auto F>
consteval Command row(std::string_view name, RunsOn runs_on, platform::ArgList args, std::string_view crash_text) {
  if (!platform::args_fit<F, 1>(args.specs())) throw "the row's arguments do not fit its function";
  return {name, runs_on, args, run_with_args<F>, crash_text};
}

using enum RunsOn;
using enum platform::ArgKind;
using platform::kNone;

// save_setup and restart_qel start the harness, which waits on the desk lock
// while a class is being finished (up to an upload's time limit), so they run
// on the blocking pool and reply from there once the start is done. quit_app
// may end the process before its reply is delivered.
constexpr std::array kCommands{
    row<harness::get_app_state>("get_app_state", MainThread, {}, "{}"),
    row<harness::save_setup>("save_setup", BlockingPool, {{"token", Text}, {"server", Text, kNone}, {"port", U16, kNone}},
                             "{}"),
    row<harness::restart_qel>("restart_qel", BlockingPool, {}, "{}"),
    row<harness::qel_data_ready>("qel_data_ready", MainThread, {}, "{}"),
    row<show_qel_window>("show_qel_window", MainThread, {}, "{}"),
    row<quit_app>("quit_app", MainThread, {}, "{}"),
    row<harness::download_qel_data>("download_qel_data", BlockingPool, {}, "{}"),
    row<account::activate>("activate", BlockingPool, {{"code", Text}}, "{}"),
    row<account::roster>("roster", BlockingPool, {}, "{}"),
    row<account::pin_login>("pin_login", BlockingPool, {{"childId", U64}, {"pin", Text}}, "{}"),
    row<account::account_status>("account_status", BlockingPool, {}, "{}"),
    row<works::finish_class>("finish_class", BlockingPool, {}, "收工任务异常:{}"),
    row<works::works_upload>("works_upload", BlockingPool, {}, "上传任务异常:{}"),
    row<works::works_download>("works_download", BlockingPool, {}, "下载任务异常:{}"),
    row<works::works_meta>("works_meta", BlockingPool, {}, "查询任务异常:{}"),
    row<works::has_local_work>("has_local_work", BlockingPool, {}, "检查任务异常:{}"),
    row<works::workspace_dirs>("workspace_dirs", BlockingPool, {}, "查询任务异常:{}"),
    row<works::works_publish>("works_publish", BlockingPool, {{"dir", Text}, {"title", Text}}, "发布任务异常:{}"),
};

constexpr auto kNames = [] {
  std::array<std::string_view, kCommands.size()> names{};
  for (std::size_t i = 0; i < kCommands.size(); ++i) names[i] = kCommands[i].name;
  return names;
}();

// The body with the page's arguments, read as the row declares them.
using Body = std::function<Reply(core::App&)>;
std::expected<Body, std::string> body_with_args(const Invocation& inv, const Command& command) {
  auto args = QM_TRY(platform::read_args(inv, command.args.specs()));
  return Body([run = command.run, args = std::move(args)](core::App& app) { return run(app, args); });
}

void answer(core::App& app, const Command& command, const Body& body, const platform::Replier& once) {
  try {
    once(body(app));
  } catch (...) {
    once(std::unexpected(crash_reply(command, platform::failure_text(std::current_exception()))));
  }
}

}  // namespace

std::span<const Command> client_commands() { return kCommands; }

const Command* find_client_command(std::string_view name) {
  auto it = std::find_if(kCommands.begin(), kCommands.end(), [&](const Command& c) { return c.name == name; });
  return it == kCommands.end() ? nullptr : &*it;
}

std::span<const std::string_view> client_command_names() { return kNames; }

std::string crash_reply(const Command& command, std::string_view failure) {
  return base::fill(command.crash_text, failure);
}

void run_command(core::App& app, Invocation& inv, const Command& command) {
  // The page hears exactly once, also when a body replies and then throws.
  const platform::Replier once = platform::reply_once(inv.reply);
  std::expected<Body, std::string> body;
  try {
    body = body_with_args(inv, command);
  } catch (...) {
    body = std::unexpected(crash_reply(command, platform::failure_text(std::current_exception())));
  }
  if (!body) return once(std::unexpected(body.error()));
  switch (command.runs_on) {
    case MainThread:
      answer(app, command, *body, once);
      return;
    case BlockingPool: {
      const bool started = app.jobs.spawn(
          [&app, &command, body = std::move(*body), once] { answer(app, command, body, once); },
          [&command, once](const std::string& failure) { once(std::unexpected(crash_reply(command, failure))); });
      // The exit is decided: the page still hears, though the process may
      // end before the reply arrives.
      if (!started) once(std::unexpected(std::string(kClosingReply)));
      return;
    }
  }
}

bool invoke_handler(core::App& app, Invocation& inv) {
  const Command* command = find_client_command(inv.command);
  if (!command) return false;
  run_command(app, inv, *command);
  return true;
}

}  // namespace qm::app
