// Fetching the works back from the account service onto this machine's desk.
#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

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

}  // namespace qm::works
