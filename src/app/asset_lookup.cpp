// Serving the embedded page files: perfect-hash slot, exact key check, one Brotli stream.
#include <brotli/decode.h>

#include <memory>

#include "app/asset_table.h"
#include "app/asset_table_data.h"

namespace qm::app {
namespace {

const AssetEntry* find_entry(std::string_view key) {
  const auto& table = detail::kAssetTable;
  if (table.slots.empty()) return nullptr;
  const auto slot = detail::asset_key_hash(key, table.seed) & (table.slots.size() - 1);
  const std::int32_t index = table.slots[slot];
  if (index < 0 || static_cast<std::size_t>(index) >= table.entries.size()) return nullptr;
  const AssetEntry& entry = table.entries[static_cast<std::size_t>(index)];
  return entry.key == key ? &entry : nullptr;
}

std::optional<std::string> decompress(std::string_view compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  std::size_t avail_in = compressed.size();
  auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  char buffer[16384];
  for (;;) {
    std::size_t avail_out = sizeof buffer;
    auto* next_out = reinterpret_cast<std::uint8_t*>(buffer);
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(buffer, sizeof buffer - avail_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean the entry is not one clean stream.
      if (avail_in != 0) return std::nullopt;
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // an error, or input that ends inside the stream
  }
}

}  // namespace

std::optional<std::string> lookup_asset(std::string_view key) {
  const AssetEntry* entry = find_entry(key);
  if (entry == nullptr) return std::nullopt;
  return decompress(entry->compressed);
}

std::span<const AssetEntry> asset_entries() { return detail::kAssetTable.entries; }

std::span<const std::string_view> script_hashes() { return detail::kAssetTable.script_hashes; }

}  // namespace qm::app
