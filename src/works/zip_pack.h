// Writing the works zip and the publish zip: the walk of a folder tree and the
// ZIP writer with the fixed entry options (Deflate 6, 1980-01-01 00:00:00,
// mode 0o100644, UTF-8 names, no directory entries, no ZIP64).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qm::works {

// The most of a packed zip read back whole into memory.
inline constexpr std::size_t kMaxPackedZip = std::size_t{1} << 30;

struct PackItem {
  std::string name;  // entry name, levels joined with "/"
  std::filesystem::path path;
  std::uint64_t size = 0;
};

// Walks top with a stack of (folder, prefix) pairs, the most recent first; a
// folder's files come before its subfolders. Links are followed; a folder link
// back to one of its own ancestors is not walked again. Folders and files that
// cannot be listed or opened are left out. With skip_dot_names, items whose
// name begins with "." are left out (a skipped folder is not walked).
void walk_tree(const std::filesystem::path& top, const std::string& prefix, bool skip_dot_names,
               std::vector<PackItem>& out);

// Writes the items into zip_path, replacing it. create_text is the failure
// text (with "{}") used when the file cannot be created.
std::expected<void, std::string> write_zip(const std::filesystem::path& zip_path, const std::vector<PackItem>& items,
                                           std::string_view create_text);

// Size above which an entry would need the ZIP64 marking.
bool too_large_for_zip32(std::uint64_t size);

}  // namespace qm::works
