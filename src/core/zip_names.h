// Entry names of a zip exactly as stored. libzip hands names out only with
// every NUL already turned into a blank, so a name cannot be cut at its first
// NUL through it; this reads the central directory itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::core {

// The stored name bytes of every central-directory record, in directory
// order (libzip's index order), each cut at its first NUL. None when the
// directory cannot be found or read; callers then keep libzip's names.
// Reads with pread, so the descriptor's offset is left alone.
std::optional<std::vector<std::string>> zip_stored_names(int fd);

// The name of entry `index`: the stored one when it agrees with the name
// libzip gives (the same bytes up to the cut, a blank where the NUL was),
// else libzip's: names from a directory that libzip did not read are never used.
std::string_view entry_name(const std::optional<std::vector<std::string>>& stored, std::size_t index,
                            std::string_view libzip_name);

}  // namespace qm::core
