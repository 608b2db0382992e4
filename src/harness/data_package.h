// The runtime data package: locating, downloading, unpacking, deploying.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.h"

namespace qm::core {
struct App;
}

namespace qm::harness {

std::expected<std::filesystem::path, std::string> find_qel_data_dir(const qm::core::App& app);
// The command body; emits qel-download-progress.
std::expected<platform::OrderedJson, std::string> download_qel_data(qm::core::App& app);
std::expected<void, std::string> extract_zip(const std::filesystem::path& archive, const std::filesystem::path& dest);

// The harness entry script; a folder holding it is a runtime data folder.
inline constexpr const char* kQelEntryScript = "apps/cli/src/bin.ts";
bool has_qel_entry(const std::filesystem::path& dir);

// download_host + "/downloads/Quillmoth-qel-data_x64.zip".
std::string package_url(const qm::core::App& app);

// The path below the destination that a zip entry name is written to: cut at
// NUL, both slashes separate, only ordinary components kept (no root, drive or
// UNC prefix, ".", ".."). Empty when nothing ordinary is left.
std::filesystem::path zip_entry_relative_path(std::string_view name);

// When a received chunk earns a download event: whole percent of the declared
// length, at least 2 points after the last one, never above 99 (100 is kept
// for "done"); nothing without a declared length.
class DownloadProgressGate {
 public:
  explicit DownloadProgressGate(std::uint64_t total) : total_(total) {}
  // The percent to send after n more bytes, or none.
  std::optional<unsigned> add(std::size_t n);

 private:
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  unsigned next_ = 0;
};

}  // namespace qm::harness
