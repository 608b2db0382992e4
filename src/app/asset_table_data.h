// The generated asset table as the lookup sees it. Only asset_lookup.cpp, the
// generated table and the generator itself include this.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "asset_table.h"

namespace qm::app::detail {

// FNV-1a over the key, seeded and finished with a 64-bit mix. The generator
// picks the seed so that every key of the table lands in its own slot.
constexpr std::uint64_t asset_key_hash(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = 14695981039346656037ull ^ (seed * 0x9E3779B97F4A7C15ull);
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

struct AssetTable {
  std::span<const AssetEntry> entries;
  // Slot -> index into entries, -1 when empty; the size is a power of two.
  std::span<const std::int32_t> slots;
  std::uint64_t seed = 0;
  std::span<const std::string_view> script_hashes;
};

extern const AssetTable kAssetTable;

}  // namespace qm::app::detail
