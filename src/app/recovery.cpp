/*
 * Cleans up after runs that died. It removes temporaries left by atomic writers and zip builders
 * in the temp, config and data folders, the provider folder under HOME and the harness home, and
 * deletes unfinished session logs. It then settles the desk for the saved configuration under the
 * desk lock. Filesystem errors in this file's own helpers are swallowed through error_code
 * overloads.
 */
#include "app/recovery.h"

#include <mutex>

#include "base/console.h"
#include "core/app_config.h"
#include "core/desk.h"
#include "core/leftovers.h"
#include "harness/qel_home.h"
#include "platform/folders.h"

namespace qm::app {

namespace fs = std::filesystem;

namespace {

// symlink_status makes a symlink to a folder not count as a folder; an error reads as not a
// folder.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

std::vector<fs::path> subfolders(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // Stops at the first iteration error and returns what was gathered so far; symlinked folders are
  // left out.
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code st;
    if (fs::is_directory(it->symlink_status(st))) out.push_back(it->path());
  }
  return out;
}

// The re-anchoring writes each log as "<name>.part" and renames it; a part
// that is still there was never finished.
void remove_session_parts(const fs::path& home) {
  for (const fs::path& project : subfolders(home / "sessions")) {
    for (const fs::path& session : subfolders(project)) {
      for (const char* part : {"session.jsonl.part", "session.jsonl.zstd.part"}) {
        std::error_code ec;
        // Only non-folders are removed, so a folder carrying a part name survives.
        if (!is_dir(session / part)) fs::remove(session / part, ec);
      }
    }
  }
}

}  // namespace

void recover_after_dead_runs(core::App& app) {
  // An empty configured temp folder falls back to the platform's temp folder.
  const fs::path temp = app.folders.temp_dir.empty() ? platform::temp_dir() : app.folders.temp_dir;
  core::remove_leftovers_of_dead_runs(temp, {"quillmoth-works-", "quillmoth-publish-"});
  core::remove_leftovers_of_dead_runs(app.folders.config_dir,
                                     {core::atomic_temp_prefix("config.json"), core::atomic_temp_prefix("desk-owner"),
                                      core::atomic_temp_prefix("fetch-pending")});
  core::remove_leftovers_of_dead_runs(app.folders.data_dir, {core::atomic_temp_prefix("token.key")});
  // The provider file's temporary holds the token in clear.
  if (auto user_home = platform::env("HOME"); user_home && !user_home->empty()) {
    core::remove_leftovers_of_dead_runs(fs::path(*user_home) / ".modlens", {core::atomic_temp_prefix("config.json")});
  }

  auto home = harness::qel_home_path(app);
  // Without a harness home folder, the desk is not settled either.
  if (!home || !is_dir(*home)) return;
  core::remove_leftovers_of_dead_runs(*home, {core::atomic_temp_prefix("settings.yaml")});
  core::remove_leftovers_of_dead_runs(
      *home / "storages",
      {core::atomic_temp_prefix("workspace.json"), core::atomic_temp_prefix("session_projcache.json")});
  remove_session_parts(*home);

  // A configuration that cannot be read names no owner to settle for.
  std::lock_guard lock(core::desk_lock());
  auto config = core::load_config(app);
  if (!config) return;
  if (auto settled = core::gather_desk(*home, core::records_folder(app), *config); !settled) base::print_line(settled.error());
}

}  // namespace qm::app
