#include "account/login.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "base/console.h"
#include "base/text.h"
#include "base/try.h"
#include "core/app.h"
#include "core/app_config.h"
#include "core/crash_point.h"
#include "core/desk.h"
#include "core/file_tree.h"
#include "harness/process.h"
#include "harness/qel_home.h"

namespace qm::account {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::optional<std::uint64_t> child_id_of(const json& reply) {
  auto it = reply.find("child_id");
  if (it == reply.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

// A text member that is not empty after trimming, trimmed.
std::optional<std::string> trimmed_text(const json& reply, const char* key) {
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  std::string t = base::trim_unicode(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

std::expected<void, std::string> complete_login(core::App& app, const json& reply) {
  auto token_it = reply.find("token");
  if (token_it == reply.end() || !token_it->is_string() || token_it->get_ref<const std::string&>().empty()) {
    return std::unexpected(std::string("登录成功但未返回令牌,请联系客服"));
  }
  const std::string token = token_it->get<std::string>();
  const std::optional<std::uint64_t> new_child = child_id_of(reply);

  // Desk work, the save and the start are one step against other desk
  // operations: two logins interleaving here would archive one desk over
  // another. The lock is recursive, so the harness start may take it again.
  std::lock_guard desk(core::desk_lock());

  const core::AppConfig saved_login = core::config_or_default(app, core::load_config(app));
  core::AppConfig config = saved_login;

  auto home = QM_TRY(harness::ensure_qel_home(app));
  const fs::path archived = home / "archived";
  const fs::path records = core::records_folder(app);

  // What an interrupted login or fetch left is put right for the saved login
  // first, so the previous desk below is really the saved child's.
  QM_TRY(core::settle_desk(home, records, config));

  // From the archive until the save, the record says whose desk the home
  // holds; a failed step gives the home back to the saved child.
  const std::optional<std::uint64_t> previous = core::desk_owner(config);
  const bool switching = previous && (!new_child || *new_child != *previous);
  auto undo = [&](std::string text) -> std::expected<void, std::string> {
    if (switching) {
      if (auto back = core::gather_desk(home, records, saved_login); !back) base::print_line(back.error());
    }
    return std::unexpected(std::move(text));
  };
  if (switching) {
    // A harness left running would write the previous child's sessions into
    // whatever desk the home holds next.
    harness::kill_child(app);
    QM_TRY(core::archive_desk(home, archived / std::to_string(*previous)));
    core::crash_point("login_archived");
    if (auto marked = core::mark_desk_owner(records, *previous, new_child); !marked) return undo(marked.error());
  }

  // Whatever desk the home still holds (a login without child id left it, or
  // the harness wrote into it) goes into a backup, never under the archive.
  if (new_child) {
    if (auto back = core::restore_desk(home, archived / std::to_string(*new_child)); !back) return undo(back.error());
  }
  core::crash_point("login_restored");

  // The provider file holds the previous login's token in clear; the start
  // below rewrites it, but not when it fails before that.
  const bool token_changes = core::has_token(config) && config.token != token;
  config.token = token;
  if (auto base = trimmed_text(reply, "base_url")) {
    while (!base->empty() && base->back() == '/') base->pop_back();
    config.server = *base;
  }
  config.child_id = new_child;
  config.name = trimmed_text(reply, "name");

  if (auto saved = core::save_config(app, config); !saved) return undo(saved.error());
  core::crash_point("login_saved");
  if (switching) core::clear_desk_owner(records);

  if (token_changes) {
    harness::kill_child(app);
    harness::remove_modlens_config();
  }
  return harness::spawn_qel(app);
}

}  // namespace qm::account
