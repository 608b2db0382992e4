// Copying and moving folder trees; I/O errors are returned as their text.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "base/fd_io.h"  // read_regular_file

namespace qm::core {

// Links are neither copied nor followed.
std::expected<void, std::string> copy_dir_all(const std::filesystem::path& from, const std::filesystem::path& to);
// Rename, else copy and remove the source.
std::expected<void, std::string> move_dir(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes a file whole through a temporary file in the same folder and a
// rename, so no reader sees half of it.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                   std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                                                 std::filesystem::perms::owner_write |
                                                                                 std::filesystem::perms::group_read |
                                                                                 std::filesystem::perms::others_read);

// The display form of a path in user texts.
std::string display_path(const std::filesystem::path& path);

}  // namespace qm::core
