/*
 * Maps each page command name to a bind step, a thread choice and a crash text, then runs it.
 * invoke_handler looks the name up in kCommands. run_command binds the arguments into a Body, then
 * either calls it inline on the main thread or hands it to app.jobs for the blocking pool. Every
 * outcome goes through one reply_once wrapper, so the page gets a single answer: a bind error, a
 * thrown exception, a refused spawn or the body's own reply. Failure texts are set into each
 * command's crash text by crash_reply.
 */
#include "shell/dispatcher.h"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>

#include "account/commands.h"
#include "core/app.h"
#include "core/text.h"
#include "harness/commands.h"
#include "harness/data_package.h"
#include "platform/invocation_args.h"
#include "platform/tasks.h"
#include "platform/try.h"
#include "shell/windows.h"
#include "works/commands.h"

namespace qm::shell {

namespace {

using platform::arg_optional_text;
using platform::arg_optional_u16;
using platform::arg_text;
using platform::arg_u64;
using platform::Invocation;
using platform::OrderedJson;
using platform::Reply;
using Bound = std::expected<Body, std::string>;

// These adapters turn each command function's return type into a Reply. JSON results are rewrapped
// as OrderedJson, a void success becomes a null reply, and a bool becomes a JSON boolean.
Reply to_reply(const std::expected<nlohmann::json, std::string>& r) { return OrderedJson(QM_TRY(r)); }
Reply to_reply(const std::expected<OrderedJson, std::string>& r) { return r; }
Reply to_reply(const std::expected<void, std::string>& r) {
  QM_TRY(r);
  return OrderedJson(nullptr);
}
Reply to_reply(const OrderedJson& v) { return v; }
Reply to_reply(bool v) { return OrderedJson(v); }

// Commands whose page sends no arguments.
template <auto F>
Bound without_args(const Invocation&) {
  // F is called only when the body runs, on whichever thread the table names, and never at bind
  // time.
  return Body([](core::App& app) { return to_reply(F(app)); });
}

Reply show_qel(core::App& app) {
  show_qel_window(app);
  return OrderedJson(nullptr);
}

Reply quit(core::App& app) {
  // The process may end before this reply is delivered.
  quit_app(app);
  return OrderedJson(nullptr);
}

// QM_BIND(name, expr): takes one argument or ends the bind with its error.
#define QM_BIND(name, expr)                                     \
  auto name##_arg = (expr);                                     \
  if (!name##_arg) return std::unexpected(name##_arg.error()); \
  auto name = std::move(*name##_arg)

// Every argument is checked at bind time, before any thread is chosen. The lambda captures copies,
// so the body owns its arguments wherever it later runs.
Bound bind_save_setup(const Invocation& inv) {
  QM_BIND(token, arg_text(inv, "token"));
  QM_BIND(server, arg_optional_text(inv, "server"));
  QM_BIND(port, arg_optional_u16(inv, "port"));
  return Body([token, server, port](core::App& app) { return to_reply(harness::save_setup(app, token, server, port)); });
}

Bound bind_activate(const Invocation& inv) {
  QM_BIND(code, arg_text(inv, "code"));
  return Body([code](core::App& app) { return to_reply(account::activate(app, code)); });
}

Bound bind_pin_login(const Invocation& inv) {
  QM_BIND(id, arg_u64(inv, "childId"));
  QM_BIND(pin, arg_text(inv, "pin"));
  return Body([id, pin](core::App& app) { return to_reply(account::pin_login(app, id, pin)); });
}

Bound bind_works_publish(const Invocation& inv) {
  QM_BIND(dir, arg_text(inv, "dir"));
  QM_BIND(title, arg_text(inv, "title"));
  return Body([dir, title](core::App& app) { return to_reply(works::works_publish(app, dir, title)); });
}

#undef QM_BIND

Bound bind_show_qel(const Invocation&) { return Body(show_qel); }
Bound bind_quit(const Invocation&) { return Body(quit); }

using enum RunsOn;

// save_setup and restart_qel start the harness, which waits on the desk lock
// while a class is being finished (up to an upload's time limit), so they run
// on the blocking pool and reply from there once the start is done.
constexpr std::array<Command, 18> kCommands{{
    {"get_app_state", MainThread, without_args<harness::get_app_state>, "{}"},
    {"save_setup", BlockingPool, bind_save_setup, "{}"},
    {"restart_qel", BlockingPool, without_args<harness::restart_qel>, "{}"},
    {"qel_data_ready", MainThread, without_args<harness::qel_data_ready>, "{}"},
    {"show_qel_window", MainThread, bind_show_qel, "{}"},
    {"quit_app", MainThread, bind_quit, "{}"},
    {"download_qel_data", BlockingPool, without_args<harness::download_qel_data>, "{}"},
    {"activate", BlockingPool, bind_activate, "{}"},
    {"roster", BlockingPool, without_args<account::roster>, "{}"},
    {"pin_login", BlockingPool, bind_pin_login, "{}"},
    {"account_status", BlockingPool, without_args<account::account_status>, "{}"},
    {"finish_class", BlockingPool, without_args<works::finish_class>, "收工任务异常:{}"},
    {"works_upload", BlockingPool, without_args<works::works_upload>, "上传任务异常:{}"},
    {"works_download", BlockingPool, without_args<works::works_download>, "下载任务异常:{}"},
    {"works_meta", BlockingPool, without_args<works::works_meta>, "查询任务异常:{}"},
    {"has_local_work", BlockingPool, without_args<works::has_local_work>, "检查任务异常:{}"},
    {"workspace_dirs", BlockingPool, without_args<works::workspace_dirs>, "查询任务异常:{}"},
    {"works_publish", BlockingPool, bind_works_publish, "发布任务异常:{}"},
}};

// Holds the command names in table order, built at compile time; client_command_names hands them
// out.
constexpr auto kNames = [] {
  std::array<std::string_view, kCommands.size()> names{};
  for (std::size_t i = 0; i < kCommands.size(); ++i) names[i] = kCommands[i].name;
  return names;
}();

// An exception from the body becomes the command's crash reply. For example, a works_upload
// failure reading `disk full` gives the upload crash text with `disk full` in place of {}.
void answer(core::App& app, const Command& command, const Body& body, const platform::Replier& once) {
  try {
    once(body(app));
  } catch (...) {
    once(std::unexpected(crash_reply(command, platform::failure_text(std::current_exception()))));
  }
}

}  // namespace

std::span<const Command> client_commands() { return kCommands; }

// Does a linear search of the eighteen entries. The returned pointer refers into the static table,
// so it stays valid for the life of the process.
const Command* find_client_command(std::string_view name) {
  auto it = std::find_if(kCommands.begin(), kCommands.end(), [&](const Command& c) { return c.name == name; });
  return it == kCommands.end() ? nullptr : &*it;
}

std::span<const std::string_view> client_command_names() { return kNames; }

// When a command's crash_text is "{}", the reply is the failure text alone; the works commands
// wrap it in their own wording.
std::string crash_reply(const Command& command, std::string_view failure) {
  return core::fill(command.crash_text, failure);
}

void run_command(core::App& app, Invocation& inv, const Command& command) {
  // The page hears exactly once, also when a body replies and then throws.
  const platform::Replier once = platform::reply_once(inv.reply);
  // A throwing bind is caught so that it too replies through once, instead of escaping to the
  // caller.
  Bound body;
  try {
    body = command.bind(inv);
  } catch (...) {
    body = std::unexpected(crash_reply(command, platform::failure_text(std::current_exception())));
  }
  // Bind errors, such as a missing key or a wrong type, are answered here on the calling thread,
  // even for pool commands.
  if (!body) return once(std::unexpected(body.error()));
  switch (command.runs_on) {
    case MainThread:
      answer(app, command, *body, once);
      return;
    case BlockingPool: {
      // The job captures app and command by reference; command lives in the static kCommands
      // table. The Body is moved in and once is copied. The failure handler answers with the crash
      // text if the job itself throws.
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
  // An unknown name returns false so the caller can answer it itself; no reply is sent from here.
  const Command* command = find_client_command(inv.command);
  if (!command) return false;
  run_command(app, inv, *command);
  return true;
}

}  // namespace qm::shell
