// The child's desk: the folders "workspace", "sessions", "pastes" in the
// harness home, and the archive below "archived".
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>

namespace qm::core {

inline constexpr std::array<const char*, 3> kDeskFolders{"workspace", "sessions", "pastes"};

// Desk operations on the harness home (a login's archive and restore, a works
// download, finishing a class, the restore at a harness start, packing for an
// upload) hold this lock; re-entrant so a holder may start the harness.
std::recursive_mutex& desk_lock();

std::expected<void, std::string> archive_desk(const std::filesystem::path& home, const std::filesystem::path& archive);

// The archive folder for a backup taken at `unix_seconds`: "_replaced_<secs>",
// or "_replaced_<secs>-2", "-3", ... when an earlier backup holds something
// there. Backups are never moved back, so replacing one would lose that desk
// for good. Call it with the desk lock held.
std::filesystem::path backup_archive_path(const std::filesystem::path& home, std::uint64_t unix_seconds);

}  // namespace qm::core
