// The embedded page files (generated at build time from ui/).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm::app {

struct AssetEntry {
  std::string_view key;         // "/index.html"
  std::string_view compressed;  // one Brotli stream, 22-bit window
};

// Exact-key lookup without scanning; the decompressed bytes, or none.
std::optional<std::string> lookup_asset(std::string_view key);
std::span<const AssetEntry> asset_entries();
// "'sha256-<base64>'" for each script file.
std::span<const std::string_view> script_hashes();

}  // namespace qm::app
