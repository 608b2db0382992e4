// Fetching the works back from the account service onto this machine's desk.
#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qm::core {
struct App;
struct BuildSettings;
}

namespace qm::works {

// Streams the works zip of the token's child into file (created or
// truncated); the number of bytes received. The texts are the download's.
std::expected<std::uint64_t, std::string> fetch_works_zip(const qm::core::BuildSettings& settings,
                                                          const std::string& token, const std::filesystem::path& file);

// {"ok": true, "size": n}
std::expected<nlohmann::json, std::string> works_download_blocking(qm::core::App& app);

// Unpacks a works zip into home; every entry must land inside the canonical home.
std::expected<void, std::string> unpack_works(const std::filesystem::path& zip_path, const std::filesystem::path& home);

// The entry's name as a relative path: cut at NUL, "\" as "/", drive and share
// prefixes, root separators, "." and ".." dropped; components joined with "/".
std::string sanitize_entry_name(std::string_view name);

}  // namespace qm::works
