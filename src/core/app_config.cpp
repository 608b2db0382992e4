/*
 * Locates, loads and saves config.json in the client's config folder. load_config reads the file
 * with kMaxConfigBytes as the limit, requires valid UTF-8, parses it with deserialize_app_config
 * and then unprotects the token. save_config protects the token in a copy, so the caller's config
 * keeps it in clear, and writes the serialised copy atomically.
 */
#include "core/app_config.h"

#include <sys/stat.h>

#include <mutex>

#include "base/json_text.h"
#include "base/os_error.h"
#include "base/text.h"
#include "base/try.h"
#include "core/app.h"
#include "core/file_tree.h"

namespace qm::core {

namespace fs = std::filesystem;

namespace {

// Saves from any thread replace the file one after the other.
std::mutex& save_lock() {
  static std::mutex mu;
  return mu;
}

// A config.json larger than this is not ours; reading it all would only cost memory.
constexpr std::size_t kMaxConfigBytes = 16u << 20;

}  // namespace

AppConfig default_config(const App& app) {
  AppConfig config;
  config.server = app.settings.relay_base_url;
  return config;
}

std::expected<fs::path, std::string> config_path(const App& app) {
  if (app.folders.config_dir.empty()) return std::unexpected(std::string("无法确定应用配置目录"));
  return app.folders.config_dir / "config.json";
}

fs::path records_folder(const App& app) { return app.folders.config_dir; }

std::expected<AppConfig, std::string> load_config(const App& app) {
  auto path = QM_TRY(config_path(app));
  struct stat st;
  // Any stat failure, not only a missing file, gives the defaults: the relay base URL as server
  // and port 3080.
  if (::stat(path.c_str(), &st) != 0) return default_config(app);
  auto text = QM_TRY(base::read_regular_file(path, kMaxConfigBytes));
  if (!base::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  auto config = QM_TRY(deserialize_app_config(text));
  config.token = unprotect_token(app.folders.data_dir, config.token);
  return config;
}

std::expected<void, std::string> save_config(const App& app, const AppConfig& config) {
  auto path = QM_TRY(config_path(app));
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(base::os_error_text(ec));
  // Protection and serialising run before the lock, and only the write is serialised; of two
  // concurrent saves, the later lock holder's content stays.
  auto stored = QM_TRY(protect_token(app.folders.data_dir, config.token));
  AppConfig on_disk = config;
  on_disk.token = std::move(stored);
  std::string text = serialize_app_config(on_disk);
  std::lock_guard lock(save_lock());
  return write_file_atomic(path, text, fs::perms::owner_read | fs::perms::owner_write);
}

AppConfig config_or_default(const App& app, const std::expected<AppConfig, std::string>& loaded) {
  return loaded ? *loaded : default_config(app);
}

// A token of only white space, ideographic space included, counts as none.
bool has_token(const AppConfig& config) { return !base::trim_unicode(config.token).empty(); }

}  // namespace qm::core
