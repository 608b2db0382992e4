// The runtime data package: locating, downloading, unpacking, deploying.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "platform/shell.h"

namespace qm::core {
struct App;
}

namespace qm::harness {

std::expected<std::filesystem::path, std::string> find_qel_data_dir(const qm::core::App& app);
// The command body; emits qel-download-progress.
std::expected<platform::OrderedJson, std::string> download_qel_data(qm::core::App& app);
std::expected<void, std::string> extract_zip(const std::filesystem::path& archive, const std::filesystem::path& dest);

}  // namespace qm::harness
