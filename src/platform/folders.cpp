/*
 * Resolves the client's per-user folders from the XDG base variables, falling back below the home
 * folder, and appends the identifier to each. env and temp_dir read the environment directly and
 * are also exposed on their own.
 */
#include "platform/folders.h"

#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

#include "base/try.h"

namespace qm::platform {

namespace fs = std::filesystem;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

fs::path temp_dir() {
  auto t = env("TMPDIR");
  if (t && !t->empty()) return fs::path(*t);
  return fs::path("/tmp");
}

namespace {

std::optional<fs::path> home_dir() {
  if (auto h = env("HOME"); h && !h->empty()) return fs::path(*h);
  // Used when HOME is unset or empty: the password database's entry for the real user id, if it
  // has a non-empty folder.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

// An XDG variable counts only when it holds an absolute path.
std::expected<fs::path, std::string> base_dir(const char* var, const char* fallback_below_home) {
  // A relative value is ignored, so XDG_DATA_HOME=data falls back to $HOME/.local/share.
  if (auto v = env(var); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
  auto home = home_dir();
  if (!home) return std::unexpected(std::string("no home folder could be found"));
  return *home / fallback_below_home;
}

}  // namespace

std::expected<Folders, std::string> resolve_folders(std::string_view identifier, const fs::path& resource_dir) {
  auto config = QM_TRY(base_dir("XDG_CONFIG_HOME", ".config"));
  auto data = QM_TRY(base_dir("XDG_DATA_HOME", ".local/share"));
  auto state = QM_TRY(base_dir("XDG_STATE_HOME", ".local/state"));
  std::string id(identifier);
  Folders f;
  f.config_dir = config / id;
  f.data_dir = data / id;
  // Logs go below the state folder, not the data folder.
  f.log_dir = state / id / "logs";
  f.resource_dir = resource_dir;
  // Read on each call, not cached.
  f.temp_dir = temp_dir();
  return f;
}

}  // namespace qm::platform
