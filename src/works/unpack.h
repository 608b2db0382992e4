// Unpacking a works zip onto the desk.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qm::works {

// Unpacks a works zip into home; every entry must land inside the canonical home.
std::expected<void, std::string> unpack_works(const std::filesystem::path& zip_path, const std::filesystem::path& home);

// The entry's name as a relative path: cut at NUL, "\" as "/", drive and share
// prefixes, root separators, "." and ".." dropped; components joined with "/".
std::string sanitize_entry_name(std::string_view name);

}  // namespace qm::works
