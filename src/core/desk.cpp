#include "core/desk.h"

#include <cerrno>
#include <chrono>

#include "base/console.h"
#include "base/os_error.h"
#include "base/try.h"
#include "core/app_config.h"
#include "core/crash_point.h"
#include "core/file_tree.h"

namespace qm::core {

namespace fs = std::filesystem;

std::recursive_mutex& desk_lock() {
  static std::recursive_mutex mu;
  return mu;
}

namespace {

constexpr const char* kOwnerRecord = "desk-owner";
constexpr const char* kFetchRecord = "fetch-pending";
constexpr const char* kGathering = "_replacing";
// Appended to the fetch record once the unpacked part is in its own backup,
// before the old desk comes back: a kill between the two never backs up the
// old desk again.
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

// "<step>(<file>):<error>", the form of every desk failure.
std::string failed(std::string_view step, const fs::path& file, std::string_view error) {
  return std::string(step) + "(" + display_path(file) + "):" + std::string(error);
}

fs::path child_archive(const fs::path& home, std::uint64_t id) { return home / "archived" / std::to_string(id); }

// Makes room at `to` for a desk folder: content with a file in it (or
// anything that is no real folder) goes into `backup` (chosen on first need)
// under `name`, a tree without files is removed.
struct ClearTexts {
  std::string_view failure;  // the step, in "<step>(<file>):<error>"
  std::string_view moved;    // the line printed when something went into the backup
  bool names_folder;         // the file named is the desk folder, else the archive holding it
};
constexpr ClearTexts kOldArchive{"清理旧归档失败", "旧归档已移到: ", false};
constexpr ClearTexts kInTheHome{"台面备份失败", "台面已移到备份: ", true};

std::expected<void, std::string> clear_for(const fs::path& home, const fs::path& to, const char* name,
                                           std::optional<fs::path>& backup, const ClearTexts& texts) {
  const fs::path named = texts.names_folder ? to : to.parent_path();
  if (is_real_dir(to) && !holds_files(to)) {
    std::error_code ec;
    fs::remove_all(to, ec);
    if (ec) return std::unexpected(failed(texts.failure, named, base::os_error_text(ec)));
    return {};
  }
  // A link or file in the folder's place is renamed as it is, never copied through.
  if (!is_real_dir(to)) {
    if (!real_dir_or_set_aside(home, to) && !present(to)) return {};
    return std::unexpected(failed(texts.failure, named, base::os_error_text(ENOTDIR)));
  }
  if (!backup) backup = backup_archive_path(home, unix_seconds_now());
  if (auto moved = move_dir(to, *backup / name); !moved) {
    return std::unexpected(failed(texts.failure, named, moved.error()));
  }
  base::print_line(std::string(texts.moved) + display_path(*backup / name));
  crash_point("archive_aside");
  return {};
}

// "archived" itself must be a real folder: through a link every archive and
// backup would lie outside the home.
void set_aside_archive_root_link(const fs::path& home) {
  const fs::path root = home / "archived";
  if (!present(root) || is_real_dir(root)) return;
  std::error_code ec;
  const std::string base = "archived.set-aside-" + std::to_string(unix_seconds_now());
  fs::path aside = home / base;
  for (int n = 2; present(aside) && n < 1000; ++n) aside = home / (base + "-" + std::to_string(n));
  fs::rename(root, aside, ec);
  if (ec) base::print_line(failed("移开失败", root, base::os_error_text(ec)));
  else base::print_line("不是文件夹,已移到: " + display_path(root) + " -> " + display_path(aside));
}

std::expected<bool, std::string> archive_into(const fs::path& home, const fs::path& archive) {
  set_aside_archive_root_link(home);
  // Something that is no folder in the archive's place is set aside whole.
  if (present(archive) && !real_dir_or_set_aside(home, archive) && present(archive)) {
    return std::unexpected(failed("清理旧归档失败", archive, base::os_error_text(ENOTDIR)));
  }
  std::optional<fs::path> older;
  bool moved = false;
  for (const char* name : kDeskFolders) {
    const fs::path from = home / name;
    if (!present(from)) continue;
    // A link in a desk folder's place is no desk: it never goes into an archive.
    if (!real_dir_or_set_aside(home, from)) continue;
    const fs::path to = archive / name;
    if (present(to)) {
      QM_TRY(clear_for(home, to, name, older, kOldArchive));
    }
    auto r = move_dir(from, to);
    if (!r) return std::unexpected(std::string("归档 ") + name + " 失败:" + r.error());
    moved = true;
    crash_point("archive_folder");
  }
  return moved;
}

// What a restore does with a desk folder the home already holds.
enum class InTheWay { Stays, GoesToBackup };

// Moves the archive's desk folders into the home; true when one was moved.
std::expected<bool, std::string> bring_back(const fs::path& home, const fs::path& archive, InTheWay in_the_way) {
  set_aside_archive_root_link(home);
  if (!present(archive) || !real_dir_or_set_aside(home, archive)) return false;
  std::optional<fs::path> displaced;
  bool moved = false;
  for (const char* name : kDeskFolders) {
    const fs::path from = archive / name;
    const fs::path to = home / name;
    if (!present(from) || !real_dir_or_set_aside(home, from)) continue;
    if (present(to)) {
      // A folder the harness made anew holds nothing of a desk.
      if (in_the_way == InTheWay::Stays && is_real_dir(to) && holds_files(to)) continue;
      QM_TRY(clear_for(home, to, name, displaced, kInTheHome));
    }
    if (auto back = move_dir(from, to); !back) {
      return std::unexpected("还原台面失败(" + std::string(name) + "):" + back.error());
    }
    moved = true;
    crash_point("restore_folder");
  }
  // Only an empty archive goes: whatever else is left in it stays.
  std::error_code ec;
  fs::remove(archive, ec);
  return moved;
}

}  // namespace

bool is_real_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

bool real_dir_or_set_aside(const fs::path& home, const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (ec || !fs::exists(st)) return false;
  if (fs::is_directory(st)) return true;
  // Into a fresh backup under its own name, so every backup stays a real folder.
  const fs::path backup = backup_archive_path(home, unix_seconds_now()) / p.filename();
  fs::create_directories(backup.parent_path(), ec);
  fs::rename(p, backup, ec);  // the entry itself, never what a link names
  if (ec) {
    base::print_line(failed("移开失败", p, base::os_error_text(ec)));
    return false;
  }
  base::print_line("不是文件夹,已移到: " + display_path(p) + " -> " + display_path(backup));
  return false;
}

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
  if (moved) base::print_line("台面已归档: " + display_path(archive));
  return {};
}

std::expected<void, std::string> restore_missing(const fs::path& home, const fs::path& archive) {
  auto moved = QM_TRY(bring_back(home, archive, InTheWay::Stays));
  if (moved) base::print_line("台面已还原: " + display_path(archive));
  return {};
}

std::expected<void, std::string> restore_desk(const fs::path& home, const fs::path& archive) {
  set_aside_archive_root_link(home);
  if (!present(archive) || !real_dir_or_set_aside(home, archive)) return {};
  QM_TRY(bring_back(home, archive, InTheWay::GoesToBackup));
  base::print_line("台面已还原: " + display_path(archive));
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

// --- The records, in the client's own folder.

// Moves a record that is not ours out of the way, kept for a look, with one
// line on standard error; a folder or link there never blocks the next write.
void set_record_aside(const fs::path& record, std::string_view why) {
  std::error_code ec;
  const std::string base = record.filename().string() + ".set-aside-" + std::to_string(unix_seconds_now());
  fs::path aside = record.parent_path() / base;
  for (int n = 2; present(aside) && n < 1000; ++n) aside = record.parent_path() / (base + "-" + std::to_string(n));
  fs::rename(record, aside, ec);
  if (ec) fs::remove_all(record, ec);
  base::print_line(failed("台面记录不可信,已移开", record, why));
}

// The record's text; none when there is no record or it was set aside.
std::optional<std::string> read_record(const fs::path& records, const char* name, std::size_t max_bytes) {
  if (records.empty()) return std::nullopt;
  const fs::path record = records / name;
  std::error_code ec;
  auto st = fs::symlink_status(record, ec);
  if (ec || !fs::exists(st)) return std::nullopt;
  if (!fs::is_regular_file(st)) {
    set_record_aside(record, "不是普通文件");
    return std::nullopt;
  }
  auto text = base::read_regular_file(record, max_bytes);
  if (!text) {
    set_record_aside(record, text.error());
    return std::nullopt;
  }
  return *text;
}

std::expected<void, std::string> write_record(const fs::path& records, const char* name, std::string_view text) {
  if (records.empty()) return std::unexpected(std::string("台面记录失败:无法确定应用配置目录"));
  const fs::path record = records / name;
  std::error_code ec;
  fs::create_directories(records, ec);
  if (ec) return std::unexpected(failed("台面记录失败", record, base::os_error_text(ec)));
  auto st = fs::symlink_status(record, ec);
  if (!ec && fs::exists(st) && !fs::is_regular_file(st)) set_record_aside(record, "不是普通文件");
  if (auto w = write_file_atomic(record, text, fs::perms::owner_read | fs::perms::owner_write); !w) {
    return std::unexpected(failed("台面记录失败", record, w.error()));
  }
  return {};
}

void remove_record(const fs::path& records, const char* name) {
  if (records.empty()) return;
  std::error_code ec;
  fs::remove(records / name, ec);
}

// A child id as the records write it: "-" for none, else decimal digits
// without a leading zero that fit 64 bits.
std::optional<std::optional<std::uint64_t>> parse_child(std::string_view s) {
  if (s == "-") return std::optional<std::uint64_t>();
  if (s.empty() || s.size() > 20 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return std::optional<std::uint64_t>(v);
}

std::string child_text(std::optional<std::uint64_t> c) { return c ? std::to_string(*c) : std::string("-"); }

struct LoginInFlight {
  std::uint64_t from;
  std::optional<std::uint64_t> to;
};

// "<from> <to>\n"; anything else is no record of ours.
std::optional<LoginInFlight> parse_owner(std::string_view text) {
  if (!text.ends_with('\n')) return std::nullopt;
  text.remove_suffix(1);
  auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto from = parse_child(text.substr(0, space));
  auto to = parse_child(text.substr(space + 1));
  if (!from || !*from || !to) return std::nullopt;
  return LoginInFlight{**from, *to};
}

// A backup name as begin_fetch chooses them: "_replaced_<secs>[-N]".
bool is_backup_name(std::string_view name) {
  constexpr std::string_view head = "_replaced_";
  if (!name.starts_with(head)) return false;
  name.remove_prefix(head.size());
  auto dash = name.find('-');
  auto digits = [](std::string_view s) {
    return !s.empty() && s.size() <= 20 && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (dash == std::string_view::npos) return digits(name);
  return digits(name.substr(0, dash)) && digits(name.substr(dash + 1));
}

// The gathered backup takes its final name in one rename.
std::expected<void, std::string> name_backup(const fs::path& gathering, const fs::path& target) {
  std::error_code ec;
  fs::remove(target, ec);  // an empty leftover folder of that name
  fs::rename(gathering, target, ec);
  if (ec) return std::unexpected(failed("台面归档失败", target, base::os_error_text(ec)));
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
    if (ec) return std::unexpected(failed("台面归档失败", target, base::os_error_text(ec)));
    return {};
  }
  QM_TRY(name_backup(gathering, target));
  base::print_line("台面已归档: " + display_path(target));
  return {};
}

// A backup that never got its name: nothing had been unpacked over it.
std::expected<void, std::string> settle_gathering(const fs::path& home) {
  const fs::path gathering = home / "archived" / kGathering;
  if (!present(gathering)) return {};
  QM_TRY(restore_missing(home, gathering));
  if (!present(gathering)) return {};
  if (holds_files(gathering)) return name_backup(gathering, backup_archive_path(home, unix_seconds_now()));
  std::error_code ec;
  fs::remove_all(gathering, ec);
  return {};
}

// A fetch cut short: once its backup folder exists, the home holds what it
// unpacked, which is kept in a backup of its own, and the backed-up desk
// comes back.
std::expected<void, std::string> settle_fetch(const fs::path& home, const fs::path& records) {
  auto text = read_record(records, kFetchRecord, 64);
  if (!text) return {};
  std::string name = *text;
  const bool unpacked_kept = name.ends_with(kFetchGivenBack);
  if (unpacked_kept) name.resize(name.size() - kFetchGivenBack.size());
  if (!is_backup_name(name)) {
    set_record_aside(records / kFetchRecord, "不是进行中的取回");
    return {};
  }
  const fs::path replaced = home / "archived" / name;
  if (present(replaced)) {
    // A link in the backup's place was not made by the fetch.
    if (!real_dir_or_set_aside(home, replaced)) {
      set_record_aside(records / kFetchRecord, "备份不是文件夹");
      return {};
    }
    if (!unpacked_kept) {
      const fs::path unpacked = backup_archive_path(home, unix_seconds_now());
      QM_TRY(back_up_into(home, unpacked));
      std::error_code ec;
      fs::remove(unpacked, ec);  // only when empty
      QM_TRY(write_record(records, kFetchRecord, name + std::string(kFetchGivenBack)));
    }
    QM_TRY(restore_missing(home, replaced));
    std::error_code ec;
    fs::remove(replaced, ec);
  }
  remove_record(records, kFetchRecord);
  return {};
}

// A login that was not saved: its desk goes back to its archive first, and
// the record then names the saved child as both ends, so a kill between the
// two moves never files one child's desk under the other's id.
std::expected<void, std::string> settle_login(const fs::path& home, const fs::path& records,
                                              std::optional<std::uint64_t> owner) {
  auto text = read_record(records, kOwnerRecord, 64);
  if (!text) return {};
  auto login = parse_owner(*text);
  if (!login) {
    set_record_aside(records / kOwnerRecord, "内容不认识");
    return {};
  }
  if (owner != login->to) {
    if (owner != login->from) {
      set_record_aside(records / kOwnerRecord, "不是进行中的登录");
      return {};
    }
    if (login->to) {
      QM_TRY(archive_desk(home, child_archive(home, *login->to)));
    }
    QM_TRY(mark_desk_owner(records, login->from, login->from));
  }
  if (owner) {
    QM_TRY(restore_missing(home, child_archive(home, *owner)));
  }
  clear_desk_owner(records);
  return {};
}

}  // namespace

std::expected<fs::path, std::string> begin_fetch(const fs::path& home, const fs::path& records,
                                                 std::uint64_t unix_seconds) {
  // Links in the desk's places are set aside before the backup's name is
  // chosen, so none of them can land in it.
  set_aside_archive_root_link(home);
  for (const char* name : kDeskFolders) {
    if (present(home / name)) real_dir_or_set_aside(home, home / name);
  }
  const fs::path target = backup_archive_path(home, unix_seconds);
  // Only the backup step makes this folder: its presence tells a settle that
  // the desk left the home.
  std::error_code ec;
  fs::remove(target, ec);
  QM_TRY(write_record(records, kFetchRecord, target.filename().string()));
  crash_point("fetch_marked");
  if (auto backed = back_up_into(home, target); !backed) {
    remove_record(records, kFetchRecord);
    return std::unexpected(backed.error());
  }
  crash_point("fetch_backed_up");
  return target;
}

void end_fetch(const fs::path& home, const fs::path& records, const fs::path& backup) {
  (void)home;
  remove_record(records, kFetchRecord);
  std::error_code ec;
  fs::remove(backup, ec);  // only when empty: the home held no desk
}

std::optional<std::uint64_t> desk_owner(const AppConfig& config) {
  if (!has_token(config)) return std::nullopt;
  return config.child_id;
}

std::expected<void, std::string> mark_desk_owner(const fs::path& records, std::uint64_t from,
                                                 std::optional<std::uint64_t> to) {
  QM_TRY(write_record(records, kOwnerRecord, std::to_string(from) + " " + child_text(to) + "\n"));
  crash_point("owner_marked");
  return {};
}

void clear_desk_owner(const fs::path& records) { remove_record(records, kOwnerRecord); }

std::expected<void, std::string> settle_desk(const fs::path& home, const fs::path& records, const AppConfig& config) {
  QM_TRY(settle_gathering(home));
  QM_TRY(settle_fetch(home, records));
  return settle_login(home, records, desk_owner(config));
}

std::expected<void, std::string> gather_desk(const fs::path& home, const fs::path& records, const AppConfig& config) {
  QM_TRY(settle_desk(home, records, config));
  if (auto owner = desk_owner(config)) return restore_missing(home, child_archive(home, *owner));
  return {};
}

}  // namespace qm::core
