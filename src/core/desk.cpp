#include "core/desk.h"

#include <chrono>

#include "core/app_config.h"
#include "core/console.h"
#include "core/crash_point.h"
#include "core/file_tree.h"
#include "platform/os_error.h"
#include "platform/try.h"

namespace qm::core {

namespace fs = std::filesystem;

std::recursive_mutex& desk_lock() {
  static std::recursive_mutex mu;
  return mu;
}

namespace {

constexpr const char* kOwnerFile = "desk-owner";
constexpr const char* kGathering = "_replacing";
constexpr const char* kFetchFile = "fetch-pending";
// Written once the unpacked part is in its own backup, before the old desk
// comes back: a kill between the two never backs up the old desk again.
constexpr std::string_view kFetchGivenBack = "\n";

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Missing, or an empty folder an earlier backup left behind.
bool holds_nothing(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (ec || !fs::exists(st)) return true;
  if (!fs::is_directory(st)) return false;
  return fs::directory_iterator(p, ec) == fs::directory_iterator() && !ec;
}

// Makes room at `to` for a desk folder: older content with a file in it goes
// into `aside` (chosen on first need), a tree without files is removed.
std::expected<void, std::string> clear_for(const fs::path& home, const fs::path& to, const char* name,
                                           std::optional<fs::path>& aside) {
  const std::string failure = "清理旧归档失败(" + display_path(to.parent_path()) + "):";
  if (!holds_files(to)) {
    std::error_code ec;
    fs::remove_all(to, ec);
    if (ec) return std::unexpected(failure + platform::os_error_text(ec));
    return {};
  }
  if (!aside) aside = backup_archive_path(home, unix_seconds_now());
  if (auto moved = move_dir(to, *aside / name); !moved) return std::unexpected(failure + moved.error());
  print_line("旧归档已移到: " + display_path(*aside / name));
  crash_point("archive_aside");
  return {};
}

std::expected<bool, std::string> archive_into(const fs::path& home, const fs::path& archive) {
  std::optional<fs::path> aside;
  // Something that is no folder in the archive's place is set aside whole.
  std::error_code ec;
  auto st = fs::symlink_status(archive, ec);
  if (!ec && fs::exists(st) && !fs::is_directory(st)) {
    aside = backup_archive_path(home, unix_seconds_now());
    fs::create_directories(aside->parent_path(), ec);
    fs::rename(archive, *aside, ec);
    if (ec) return std::unexpected("清理旧归档失败(" + display_path(archive) + "):" + platform::os_error_text(ec));
    aside.reset();
  }

  bool moved = false;
  for (const char* name : kDeskFolders) {
    const fs::path from = home / name;
    if (!present(from)) continue;
    const fs::path to = archive / name;
    if (present(to)) {
      QM_TRY(clear_for(home, to, name, aside));
    }
    auto r = move_dir(from, to);
    if (!r) return std::unexpected(std::string("归档 ") + name + " 失败:" + r.error());
    moved = true;
    crash_point("archive_folder");
  }
  return moved;
}

// The marker's child: none for a login without child id; no value at all
// when no login is in flight.
std::optional<std::optional<std::uint64_t>> read_owner(const fs::path& home) {
  const fs::path p = home / kOwnerFile;
  if (!present(p)) return std::nullopt;
  auto text = read_regular_file(p, 64);
  if (!text || text->empty()) return std::optional<std::uint64_t>();
  std::uint64_t v = 0;
  for (char c : *text) {
    if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return std::optional<std::uint64_t>();
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return std::optional<std::uint64_t>(v);
}

fs::path child_archive(const fs::path& home, std::uint64_t id) { return home / "archived" / std::to_string(id); }

}  // namespace

bool holds_files(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (ec || !fs::exists(st)) return false;
  if (!fs::is_directory(st)) return true;
  // Iterative: the tree's depth is not ours to trust.
  fs::recursive_directory_iterator it(p, ec), end;
  if (ec) return true;  // what cannot be looked into may hold something
  for (; it != end; it.increment(ec)) {
    if (ec) return true;
    auto est = it->symlink_status(ec);
    if (ec || !fs::is_directory(est)) return true;
  }
  return static_cast<bool>(ec);
}

std::expected<void, std::string> archive_desk(const fs::path& home, const fs::path& archive) {
  auto moved = QM_TRY(archive_into(home, archive));
  if (moved) print_line("台面已归档: " + display_path(archive));
  return {};
}

std::expected<void, std::string> restore_missing(const fs::path& home, const fs::path& archive) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(archive, ec))) return {};
  bool moved = false;
  for (const char* name : kDeskFolders) {
    const fs::path from = archive / name;
    const fs::path to = home / name;
    if (!present(from)) continue;
    // A folder the harness made anew holds nothing of the desk.
    if (present(to)) {
      if (holds_files(to)) continue;
      fs::remove_all(to, ec);
    }
    if (auto back = move_dir(from, to); !back) {
      return std::unexpected("还原台面失败(" + std::string(name) + "):" + back.error());
    }
    moved = true;
    crash_point("restore_folder");
  }
  bool left = false;
  for (const char* name : kDeskFolders) left = left || present(archive / name);
  if (!left) fs::remove_all(archive, ec);
  if (moved) print_line("台面已还原: " + display_path(archive));
  return {};
}

std::uint64_t unix_seconds_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return secs.count() < 0 ? 0 : static_cast<std::uint64_t>(secs.count());
}

fs::path backup_archive_path(const fs::path& home, std::uint64_t unix_seconds) {
  const std::string base = "_replaced_" + std::to_string(unix_seconds);
  fs::path root = home / "archived";
  fs::path candidate = root / base;
  for (std::uint64_t n = 2; !holds_nothing(candidate); ++n) candidate = root / (base + "-" + std::to_string(n));
  return candidate;
}

namespace {

// The gathered backup takes its final name in one rename.
std::expected<void, std::string> name_backup(const fs::path& gathering, const fs::path& target) {
  std::error_code ec;
  fs::remove(target, ec);  // an empty leftover folder of that name
  fs::rename(gathering, target, ec);
  if (ec) return std::unexpected("归档失败(" + display_path(target) + "):" + platform::os_error_text(ec));
  return {};
}

// The desk into the backup folder `target`, which exists afterwards.
std::expected<void, std::string> back_up_into(const fs::path& home, const fs::path& target) {
  const fs::path gathering = home / "archived" / kGathering;
  QM_TRY(archive_into(home, gathering));
  crash_point("backup_gathered");
  std::error_code ec;
  if (!present(gathering)) {
    fs::create_directories(target, ec);
    if (ec) return std::unexpected("归档失败(" + display_path(target) + "):" + platform::os_error_text(ec));
    return {};
  }
  QM_TRY(name_backup(gathering, target));
  print_line("台面已归档: " + display_path(target));
  return {};
}

void clear_fetch_pending(const fs::path& home) {
  std::error_code ec;
  fs::remove(home / kFetchFile, ec);
}

}  // namespace

std::expected<fs::path, std::string> begin_fetch(const fs::path& home, std::uint64_t unix_seconds) {
  const fs::path target = backup_archive_path(home, unix_seconds);
  // Only the backup step makes this folder: its presence tells a settle that
  // the desk left the home.
  std::error_code ec;
  fs::remove(target, ec);
  QM_TRY(write_file_atomic(home / kFetchFile, target.filename().string()));
  crash_point("fetch_marked");
  if (auto backed = back_up_into(home, target); !backed) {
    clear_fetch_pending(home);
    return std::unexpected(backed.error());
  }
  crash_point("fetch_backed_up");
  return target;
}

void end_fetch(const fs::path& home, const fs::path& backup) {
  clear_fetch_pending(home);
  std::error_code ec;
  fs::remove(backup, ec);  // only when empty: the home held no desk
}

std::optional<std::uint64_t> desk_owner(const AppConfig& config) {
  if (!has_token(config)) return std::nullopt;
  return config.child_id;
}

std::expected<void, std::string> mark_desk_owner(const fs::path& home, std::optional<std::uint64_t> child) {
  auto written = write_file_atomic(home / kOwnerFile, child ? std::to_string(*child) : std::string());
  if (written) crash_point("owner_marked");
  return written;
}

void clear_desk_owner(const fs::path& home) {
  std::error_code ec;
  fs::remove(home / kOwnerFile, ec);
}

std::expected<void, std::string> settle_desk(const fs::path& home, const AppConfig& config) {
  const std::optional<std::uint64_t> owner = desk_owner(config);
  std::error_code ec;

  // A backup that never got its name: nothing had been unpacked over it.
  const fs::path gathering = home / "archived" / kGathering;
  if (present(gathering)) {
    QM_TRY(restore_missing(home, gathering));
    if (present(gathering)) {
      if (holds_files(gathering)) {
        QM_TRY(name_backup(gathering, backup_archive_path(home, unix_seconds_now())));
      } else {
        fs::remove_all(gathering, ec);
      }
    }
  }

  // A fetch cut short: once its backup folder exists, the home holds what it
  // unpacked, which is kept apart, and the backed-up desk comes back.
  if (present(home / kFetchFile)) {
    auto text = read_regular_file(home / kFetchFile, 256);
    std::string name = text ? *text : std::string();
    const bool given_back = name.ends_with(kFetchGivenBack);
    if (given_back) name.resize(name.size() - kFetchGivenBack.size());
    // Only a backup name of ours, never a path out of the archive.
    if (!name.starts_with("_replaced_") || name.find('/') != std::string::npos) name.clear();
    const fs::path backup = home / "archived" / name;
    if (!name.empty() && present(backup)) {
      if (!given_back) {
        const fs::path apart = backup_archive_path(home, unix_seconds_now());
        QM_TRY(back_up_into(home, apart));
        fs::remove(apart, ec);  // only when empty
        QM_TRY(write_file_atomic(home / kFetchFile, name + std::string(kFetchGivenBack)));
      }
      QM_TRY(restore_missing(home, backup));
      fs::remove(backup, ec);
    }
    clear_fetch_pending(home);
  }

  // A login that was not saved: its desk goes back to its archive first, and
  // the marker then names the saved child, so a kill between the two moves
  // never files one child's desk under the other's id.
  if (auto marked = read_owner(home)) {
    if (*marked != owner) {
      if (*marked) {
        QM_TRY(archive_desk(home, child_archive(home, **marked)));
      }
      QM_TRY(mark_desk_owner(home, owner));
    }
    if (owner) {
      QM_TRY(restore_missing(home, child_archive(home, *owner)));
    }
    clear_desk_owner(home);
  }
  return {};
}

std::expected<void, std::string> gather_desk(const fs::path& home, const AppConfig& config) {
  QM_TRY(settle_desk(home, config));
  if (auto owner = desk_owner(config)) return restore_missing(home, child_archive(home, *owner));
  return {};
}

}  // namespace qm::core
