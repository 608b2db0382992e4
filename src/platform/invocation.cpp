// The one routing of page calls. Backends only carry the call in and supply
// subscribe, unsubscribe and open_url, so the answers (argument errors
// included) read the same on every backend.
#include <atomic>
#include <exception>
#include <memory>

#include "platform/shell.h"

namespace qm::platform {

namespace {

constexpr std::string_view kListen = "shell:event|listen";
constexpr std::string_view kUnlisten = "shell:event|unlisten";
constexpr std::string_view kOpenUrl = "shell:opener|open_url";
constexpr std::string_view kAppName = "shell:app|name";
constexpr std::string_view kAppVersion = "shell:app|version";

// "listen" of "shell:event|listen", as the argument errors name it.
std::string short_name(std::string_view command) {
  auto bar = command.rfind('|');
  return std::string(bar == std::string_view::npos ? command : command.substr(bar + 1));
}

std::string arg_error(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + short_name(command) + "`: " + std::string(reason);
}

const OrderedJson* find_arg(const OrderedJson& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

std::expected<std::string, std::string> text_arg(const Invocation& inv, std::string_view key) {
  const OrderedJson* v = find_arg(inv.args, key);
  if (!v) {
    return std::unexpected(
        arg_error(inv.command, key, "command " + short_name(inv.command) + " missing required key " + std::string(key)));
  }
  if (!v->is_string() || v->get_ref<const std::string&>().empty())
    return std::unexpected(arg_error(inv.command, key, "expected a non-empty string"));
  return v->get<std::string>();
}

std::expected<std::int64_t, std::string> integer_arg(const Invocation& inv, std::string_view key) {
  const OrderedJson* v = find_arg(inv.args, key);
  if (!v) {
    return std::unexpected(
        arg_error(inv.command, key, "command " + short_name(inv.command) + " missing required key " + std::string(key)));
  }
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return std::unexpected(arg_error(inv.command, key, "expected an integer"));
  if (!v->is_number_integer()) return std::unexpected(arg_error(inv.command, key, "expected an integer"));
  return v->get<std::int64_t>();
}

// The shell's own commands; none when the name is not one of them.
std::optional<Reply> shell_command(Shell& shell, const RunConfig& config, const Invocation& inv) {
  const std::string& cmd = inv.command;
  if (cmd == kListen) {
    auto event = text_arg(inv, "event");
    if (!event) return std::unexpected(event.error());
    auto handler = integer_arg(inv, "handler");
    if (!handler) return std::unexpected(handler.error());
    auto id = shell.subscribe(inv.window_label, std::move(*event), *handler);
    if (!id) return std::unexpected(id.error());
    return OrderedJson(*id);
  }
  if (cmd == kUnlisten) {
    auto event = text_arg(inv, "event");
    if (!event) return std::unexpected(event.error());
    auto id = integer_arg(inv, "id");
    if (!id) return std::unexpected(id.error());
    shell.unsubscribe(inv.window_label, *event, *id);
    return OrderedJson(nullptr);
  }
  if (cmd == kOpenUrl) {
    auto url = text_arg(inv, "url");
    if (!url) return std::unexpected(url.error());
    auto opened = shell.open_url(*url);
    if (!opened) return std::unexpected(opened.error());
    return OrderedJson(nullptr);
  }
  if (cmd == kAppName) return OrderedJson(config.app_name);
  if (cmd == kAppVersion) return OrderedJson(config.app_version);
  return std::nullopt;
}

}  // namespace

Replier reply_once(Replier reply) {
  auto used = std::make_shared<std::atomic<bool>>(false);
  return [used, reply = std::move(reply)](Reply r) {
    if (used->exchange(true) || !reply) return;
    reply(std::move(r));
  };
}

void route_invocation(Shell& shell, const RunConfig& config, Invocation inv) {
  // Guarded here rather than trusted to every replier.
  inv.reply = reply_once(std::move(inv.reply));
  const std::string cmd = inv.command;

  std::string open_target;
  if (cmd == kOpenUrl) {
    if (const OrderedJson* url = find_arg(inv.args, "url"); url && url->is_string()) open_target = url->get<std::string>();
  }
  bool allowed = config.guard ? config.guard(cmd, inv.window_label, inv.remote, open_target) : !inv.remote;
  if (!allowed) return inv.reply(std::unexpected("command " + cmd + " not allowed"));

  if (auto answer = shell_command(shell, config, inv)) return inv.reply(std::move(*answer));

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
