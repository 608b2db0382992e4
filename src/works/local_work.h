// Read-only questions about the desk: does it hold anything, which work
// folders does the workspace hold.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace qm::core {
struct App;
}

namespace qm::works {

std::expected<bool, std::string> has_local_work_blocking(qm::core::App& app);
// {"dirs": [{"files": n, "name": "..."}, ...]}, names in byte order.
std::expected<nlohmann::json, std::string> workspace_dirs_blocking(qm::core::App& app);
// Files below folder, names beginning with "." skipped at every level; links
// to folders are followed, a link back to an ancestor is not.
std::uint64_t count_files(const std::filesystem::path& folder);

}  // namespace qm::works
