/*
 * Builds the state object for the main page and applies a setup. The config is loaded with
 * defaults, the token, server and port overrides are applied and checked, the config is saved, and
 * only then is the harness spawned.
 */
#include "harness/commands.h"

#include "base/text.h"
#include "base/try.h"
#include "core/app.h"
#include "core/app_config.h"
#include "harness/data_package.h"
#include "harness/port_range.h"
#include "harness/process.h"

namespace qm::harness {

platform::OrderedJson get_app_state(core::App& app) {
  const core::AppConfig config = core::config_or_default(app, core::load_config(app));
  const std::string status = app.state.get_status().text();
  platform::OrderedJson state = platform::OrderedJson::object();
  state["setup_done"] = core::has_token(config);
  state["status"] = status;
  state["port"] = config.port;
  state["server"] = config.server;
  // An absent value becomes JSON null instead of a missing key, so every state has the same keys.
  state["child_id"] = config.child_id ? platform::OrderedJson(*config.child_id) : platform::OrderedJson(nullptr);
  state["name"] = config.name ? platform::OrderedJson(*config.name) : platform::OrderedJson(nullptr);
  return state;
}

std::expected<void, std::string> save_setup(core::App& app, const std::string& token,
                                            const std::optional<std::string>& server,
                                            std::optional<std::uint16_t> port) {
  // An unreadable file is replaced whole; its child id and name are not kept.
  core::AppConfig config = core::config_or_default(app, core::load_config(app));
  // The token is trimmed before the emptiness check, so a token of only blanks is refused.
  config.token = base::trim_unicode(token);
  if (server) {
    std::string s = base::trim_unicode(*server);
    if (!s.empty()) {
      while (!s.empty() && s.back() == '/') s.pop_back();
      config.server = std::move(s);
    }
  }
  // Zero or no port keeps the saved port.
  if (port && *port != 0) config.port = *port;
  // Both checks come before saving, so a refused setup writes nothing.
  if (config.token.empty()) return std::unexpected(std::string("访问令牌不能为空"));
  if (port && *port != 0) {
    if (auto range = port_in_source_range(app, *port)) {
      return std::unexpected("端口 " + std::to_string(*port) + " 在系统的临时端口范围 " + std::to_string(range->low) +
                             "-" + std::to_string(range->high) + " 之内，可能已被本机的其他连接占用，请换一个此范围以外的端口");
    }
  }
  // The harness starts only after the config is on disk.
  QM_TRY(core::save_config(app, config));
  return spawn_qel(app);
}

std::expected<void, std::string> restart_qel(core::App& app) { return spawn_qel(app); }

bool qel_data_ready(core::App& app) {
  auto dir = find_qel_data_dir(app);
  return dir && has_qel_entry(*dir);
}

}  // namespace qm::harness
