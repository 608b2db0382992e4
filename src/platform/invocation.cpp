// The one routing of page calls. Backends only carry the call in and supply
// subscribe, unsubscribe and open_url, so the answers (argument errors
// included) read the same on every backend.
#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <memory>

#include "base/try.h"
#include "platform/invocation_args.h"
#include "platform/shell.h"
#include "platform/shell_commands.h"

namespace qm::platform {

namespace {

// The reply is the id the shell gives this subscription; unlisten takes that id back for the same
// window and event.
Reply listen(Shell& shell, const Invocation& inv, std::string event, std::int64_t handler) {
  auto id = QM_TRY(shell.subscribe(inv.window_label, std::move(event), handler));
  return OrderedJson(id);
}

// The reply is null whatever unsubscribe does with the window, event and id it is given.
Reply unlisten(Shell& shell, const Invocation& inv, std::string event, std::int64_t id) {
  shell.unsubscribe(inv.window_label, event, id);
  return OrderedJson(nullptr);
}

Reply open_url(Shell& shell, const Invocation&, std::string url) {
  QM_TRY(shell.open_url(url));
  return OrderedJson(nullptr);
}

Reply app_name(Shell& shell, const Invocation&) { return OrderedJson(shell.config().app_name); }
Reply app_version(Shell& shell, const Invocation&) { return OrderedJson(shell.config().app_version); }

// A row whose run is F, checked at compile time to take the row's arguments.
template <auto F>
consteval ShellCommand row(std::string_view name, std::string_view url_arg, ArgList args) {
  // A throw during constant evaluation cannot complete, so a row whose function's parameters after
  // Shell& and const Invocation& do not match its ArgList fails to compile rather than failing at
  // run time.
  if (!args_fit<F, 2>(args.specs())) throw "the row's arguments do not fit its function";
  // The lambda captures nothing; F, a template argument, gives each row its own body, which passes
  // the checked values to F in row order after shell and inv.
  return {name, url_arg, args, [](Shell& shell, const Invocation& inv, const ArgValues& values) {
            return call_with_args<F>(values, shell, inv);
          }};
}

using enum ArgKind;

// Only open_url names a url_arg, so it is the only row whose URL reaches the guard.
constexpr std::array<ShellCommand, 5> kShellCommands{{
    row<listen>("shell:event|listen", "", {{"event", NonEmptyText}, {"handler", I64}}),
    row<unlisten>("shell:event|unlisten", "", {{"event", NonEmptyText}, {"id", I64}}),
    row<open_url>("shell:opener|open_url", "url", {{"url", NonEmptyText}}),
    row<app_name>("shell:app|name", "", {}),
    row<app_version>("shell:app|version", "", {}),
}};

}  // namespace

std::span<const ShellCommand> shell_commands() { return kShellCommands; }

const ShellCommand* find_shell_command(std::string_view name) {
  // An exact, linear match on the full "shell:group|name"; nullptr sends the call on to the
  // client's handler.
  auto it = std::find_if(kShellCommands.begin(), kShellCommands.end(),
                         [&](const ShellCommand& c) { return c.name == name; });
  return it == kShellCommands.end() ? nullptr : &*it;
}

// Every copy of the returned replier shares one flag, so only the first call of any copy is passed
// on; exchange keeps that true across threads, and an empty replier swallows the call but still
// spends the flag.
Replier reply_once(Replier reply) {
  auto used = std::make_shared<std::atomic<bool>>(false);
  return [used, reply = std::move(reply)](Reply r) {
    if (used->exchange(true) || !reply) return;
    reply(std::move(r));
  };
}

void route_invocation(Shell& shell, Invocation inv) {
  // Guarded here rather than trusted to every replier.
  inv.reply = reply_once(std::move(inv.reply));
  const RunConfig& config = shell.config();
  const std::string cmd = inv.command;
  const ShellCommand* own = find_shell_command(cmd);

  // Stays empty when the row has no url_arg or the argument is missing or not a string, for
  // example a url of 42; the guard runs before the arguments are checked.
  std::string checked_url;
  if (own && !own->url_arg.empty()) {
    if (const OrderedJson* url = find_arg(inv, own->url_arg); url && url->is_string()) checked_url = url->get<std::string>();
  }
  // Without a guard only calls that are not remote pass.
  bool allowed = config.guard ? config.guard(cmd, inv.window_label, inv.remote, checked_url) : !inv.remote;
  if (!allowed) return inv.reply(std::unexpected("command " + cmd + " not allowed"));

  if (own) {
    // Reached only after the guard, so a denied call answers "not allowed" even when its arguments
    // are bad.
    auto args = read_args(inv, own->args.specs());
    if (!args) return inv.reply(std::unexpected(std::move(args).error()));
    return inv.reply(own->run(shell, inv, *args));
  }

  // This copy shares the once-only flag, so if the handler has already replied, the error replies
  // below are dropped.
  Replier reply = inv.reply;
  bool handled = false;
  try {
    // An unset invoke_handler counts as not handled, so the call ends as "not found".
    handled = config.invoke_handler && config.invoke_handler(inv);
  } catch (const std::exception& e) {
    return reply(std::unexpected(std::string(e.what())));
  } catch (...) {
    return reply(std::unexpected(std::string("command failed")));
  }
  if (!handled) reply(std::unexpected("command " + cmd + " not found"));
}

}  // namespace qm::platform
