// The child's desk: the folders "workspace", "sessions", "pastes" in the
// harness home, and the archive below "archived".
//
// No step removes a desk folder that holds a file. An interruption at any
// step boundary leaves a state the next desk operation (or the next start)
// settles: a login in flight names the desk's owner in the marker file
// "desk-owner" of the home, and a fetch in flight names its backup in
// "fetch-pending" and gathers it in "archived/_replacing" before the backup
// gets that "_replaced_" name.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace qm::core {

struct AppConfig;

inline constexpr std::array<const char*, 3> kDeskFolders{"workspace", "sessions", "pastes"};

// Desk operations on the harness home (a login's archive and restore, a works
// download, finishing a class, the restore at a harness start, packing for an
// upload) hold this lock; re-entrant so a holder may start the harness.
std::recursive_mutex& desk_lock();

// Moves the home's desk folders into `archive`. A folder of the same name
// already there that holds a file is moved aside into a backup
// (backup_archive_path) first, one without files is removed; folders of the
// archive the home lacks stay, so a retry completes an interrupted archive.
std::expected<void, std::string> archive_desk(const std::filesystem::path& home, const std::filesystem::path& archive);

// Moves back the archive's desk folders that the home lacks; removes the
// archive once none is left in it. Failure: "还原台面失败({}):{}".
std::expected<void, std::string> restore_missing(const std::filesystem::path& home,
                                                 const std::filesystem::path& archive);

// The archive folder for a backup taken at `unix_seconds`: "_replaced_<secs>",
// or "_replaced_<secs>-2", "-3", ... when an earlier backup holds something
// there. Backups are never moved back, so replacing one would lose that desk
// for good. Call it with the desk lock held.
std::filesystem::path backup_archive_path(const std::filesystem::path& home, std::uint64_t unix_seconds);
// The wall clock in whole seconds since 1970 (0 before it), as backups are named.
std::uint64_t unix_seconds_now();

// The fetch's backup, in steps a kill may part: the backup folder chosen
// (backup_archive_path) is first named in the marker "fetch-pending", then the
// desk is gathered in "archived/_replacing", which takes that name in one
// rename (an empty folder of that name when the home held no desk). Until
// end_fetch, settling takes a fetch as cut short: what it unpacked goes into a
// backup of its own and the home gets the backed-up desk again.
std::expected<std::filesystem::path, std::string> begin_fetch(const std::filesystem::path& home,
                                                              std::uint64_t unix_seconds);
// The fetch is over, done or failed: the marker goes, and an empty backup too.
void end_fetch(const std::filesystem::path& home, const std::filesystem::path& backup);

// Whose desk the saved login says the home holds: the child of a saved token.
std::optional<std::uint64_t> desk_owner(const AppConfig& config);

// Written by a login once the previous desk is archived: the home now holds
// the desk of `child` (none: a child without id), whatever config.json says
// until the login is saved.
std::expected<void, std::string> mark_desk_owner(const std::filesystem::path& home, std::optional<std::uint64_t> child);
void clear_desk_owner(const std::filesystem::path& home);

// Undoes what an interrupted desk operation left for the saved login: a fetch
// backup that never got its name goes back into the home; a fetch cut short
// while unpacking puts what it unpacked into a backup of its own and gives the
// home back the desk it replaced; and a home that a login in flight filled for
// another child gives that desk back to its archive and takes the saved
// child's desk again. Call with the desk lock held.
std::expected<void, std::string> settle_desk(const std::filesystem::path& home, const AppConfig& config);

// settle_desk, then the saved child's archived folders that the home lacks
// come back: what leaves the home (upload, finish, fetch) is the whole desk.
std::expected<void, std::string> gather_desk(const std::filesystem::path& home, const AppConfig& config);

// True when the folder tree below p holds at least one entry that is not a folder.
bool holds_files(const std::filesystem::path& p);

}  // namespace qm::core
