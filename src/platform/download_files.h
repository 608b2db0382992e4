// Where a page's download lands: always a new file in the download folder,
// never one that was there before, and never a path outside that folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qm::platform {

// A file name from the name a server or page suggests: its last path part,
// with control characters as "_", without leading dots or blanks (so never
// "." or ".."), at most 200 bytes; "download" when nothing is left.
std::string download_file_name(std::string_view suggested);

// The n-th name to try: n 0 is the name itself, then "name (1).ext", ...
std::string numbered_name(std::string_view name, int n);

// Creates an empty file of a fresh name in folder (exclusively, so an existing
// file or link is never opened) and returns its path.
std::expected<std::filesystem::path, std::string> create_fresh_file(const std::filesystem::path& folder,
                                                                   std::string_view suggested);

}  // namespace qm::platform
