// The child's desk: the folders "workspace", "sessions", "pastes" in the
// harness home, and the archive below "archived".
//
// No step removes a desk folder that holds a file, and nothing is moved or
// copied over one: a desk folder in the way goes into a fresh "_replaced_"
// backup first. An interruption at any step boundary leaves a state the next
// desk operation (or the next start) settles from two records that the
// client keeps in its own folder beside config.json, out of the harness's
// reach: "desk-owner" while a login is in flight, "fetch-pending" while a
// fetch is (its desk is gathered in "archived/_replacing" before the backup
// gets its "_replaced_" name). A record that is not of their form is set
// aside and moves no desk. Links are never followed: a link where a desk
// folder or an archive is expected is set aside into a backup as it is.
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

// Moves back the archive's desk folders that the home lacks (a folder the
// home holds with a file in it stays, and so does its archived namesake);
// removes the archive once it is empty. Failure: "还原台面失败({}):{}".
std::expected<void, std::string> restore_missing(const std::filesystem::path& home,
                                                 const std::filesystem::path& archive);

// Moves every desk folder of the archive into the home: a folder of that
// name in the home that holds a file goes into a fresh backup first.
// Removes the archive once it is empty and prints "台面已还原: {}".
// Failure: "还原台面失败({}):{}", with the archive and what is left in it kept.
std::expected<void, std::string> restore_desk(const std::filesystem::path& home, const std::filesystem::path& archive);

// A real folder (not a link) at p.
bool is_real_dir(const std::filesystem::path& p);
// Whatever is at p, when it is not a real folder, is renamed into a fresh
// backup (a link as it is, never followed), with one line on standard error.
// True when a real folder is at p afterwards.
bool real_dir_or_set_aside(const std::filesystem::path& home, const std::filesystem::path& p);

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
// `records` is the client's folder that holds the records (beside config.json).
std::expected<std::filesystem::path, std::string> begin_fetch(const std::filesystem::path& home,
                                                              const std::filesystem::path& records,
                                                              std::uint64_t unix_seconds);
// The fetch is over, done or failed: the record goes, and an empty backup too.
void end_fetch(const std::filesystem::path& home, const std::filesystem::path& records,
               const std::filesystem::path& backup);

// Whose desk the saved login says the home holds: the child of a saved token.
std::optional<std::uint64_t> desk_owner(const AppConfig& config);

// Written by a login from the saved child `from` once its desk is archived:
// the home now holds the desk of `to` (none: a child without id), whatever
// config.json says until the login is saved.
std::expected<void, std::string> mark_desk_owner(const std::filesystem::path& records, std::uint64_t from,
                                                 std::optional<std::uint64_t> to);
void clear_desk_owner(const std::filesystem::path& records);

// Undoes what an interrupted desk operation left for the saved login: a fetch
// backup that never got its name goes back into the home; a fetch cut short
// while unpacking puts what it unpacked into a backup of its own and gives the
// home back the desk it replaced; and a home that a login in flight filled for
// another child gives that desk back to its archive and takes the saved
// child's desk again. Call with the desk lock held.
std::expected<void, std::string> settle_desk(const std::filesystem::path& home, const std::filesystem::path& records,
                                             const AppConfig& config);

// settle_desk, then the saved child's archived folders that the home lacks
// come back: what leaves the home (upload, finish, fetch) is the whole desk.
std::expected<void, std::string> gather_desk(const std::filesystem::path& home, const std::filesystem::path& records,
                                             const AppConfig& config);

// True when the folder tree below p holds at least one entry that is not a folder.
bool holds_files(const std::filesystem::path& p);

}  // namespace qm::core
