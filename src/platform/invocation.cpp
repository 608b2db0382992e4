// The one routing of page calls. Backends only carry the call in and supply
// subscribe, unsubscribe and open_url, so the answers (argument errors
// included) read the same on every backend.
#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <memory>

#include "platform/invocation_args.h"
#include "platform/shell.h"
#include "platform/shell_commands.h"
#include "platform/try.h"

namespace qm::platform {

namespace {

Reply listen(Shell& shell, const Invocation& inv) {
  auto event = QM_TRY(arg_non_empty_text(inv, "event"));
  auto handler = QM_TRY(arg_i64(inv, "handler"));
  auto id = QM_TRY(shell.subscribe(inv.window_label, std::move(event), handler));
  return OrderedJson(id);
}

Reply unlisten(Shell& shell, const Invocation& inv) {
  auto event = QM_TRY(arg_non_empty_text(inv, "event"));
  auto id = QM_TRY(arg_i64(inv, "id"));
  shell.unsubscribe(inv.window_label, event, id);
  return OrderedJson(nullptr);
}

Reply open_url(Shell& shell, const Invocation& inv) {
  auto url = QM_TRY(arg_non_empty_text(inv, "url"));
  QM_TRY(shell.open_url(url));
  return OrderedJson(nullptr);
}

Reply app_name(Shell& shell, const Invocation&) { return OrderedJson(shell.config().app_name); }
Reply app_version(Shell& shell, const Invocation&) { return OrderedJson(shell.config().app_version); }

constexpr std::array<ShellCommand, 5> kShellCommands{{
    {"shell:event|listen", "", listen},
    {"shell:event|unlisten", "", unlisten},
    {"shell:opener|open_url", "url", open_url},
    {"shell:app|name", "", app_name},
    {"shell:app|version", "", app_version},
}};

}  // namespace

std::span<const ShellCommand> shell_commands() { return kShellCommands; }

const ShellCommand* find_shell_command(std::string_view name) {
  auto it = std::find_if(kShellCommands.begin(), kShellCommands.end(),
                         [&](const ShellCommand& c) { return c.name == name; });
  return it == kShellCommands.end() ? nullptr : &*it;
}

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

  std::string checked_url;
  if (own && !own->url_arg.empty()) {
    if (const OrderedJson* url = find_arg(inv, own->url_arg); url && url->is_string()) checked_url = url->get<std::string>();
  }
  bool allowed = config.guard ? config.guard(cmd, inv.window_label, inv.remote, checked_url) : !inv.remote;
  if (!allowed) return inv.reply(std::unexpected("command " + cmd + " not allowed"));

  if (own) return inv.reply(own->run(shell, inv));

  Replier reply = inv.reply;
  bool handled = false;
  try {
    handled = config.invoke_handler && config.invoke_handler(inv);
  } catch (const std::exception& e) {
    return reply(std::unexpected(std::string(e.what())));
  } catch (...) {
    return reply(std::unexpected(std::string("command failed")));
  }
  if (!handled) reply(std::unexpected("command " + cmd + " not found"));
}

}  // namespace qm::platform
