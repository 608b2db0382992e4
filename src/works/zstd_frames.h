// zstd for the compressed session logs.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace qm::works {

// Decodes every concatenated frame (skippable frames ignored).
std::expected<std::string, std::string> zstd_decode_all(std::string_view compressed);
// One frame at level 0, the library's default level.
std::expected<std::string, std::string> zstd_encode_frame(std::string_view plain);

}  // namespace qm::works
