// Text helpers of the works code: names from the file system as UTF-8,
// Unicode lower-casing and UTF-16 code units.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::works {

// Bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Decodes valid UTF-8 (run lossy_utf8 first for outside bytes).
std::u32string utf8_to_u32(std::string_view text);
std::string u32_to_utf8(std::u32string_view text);
std::vector<std::uint16_t> utf8_to_utf16(std::string_view text);

// Full Unicode lower-casing (one-to-one mappings, plus I with dot above, which grows).
std::string lower_unicode(std::string_view text);
std::string lower_ascii(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);

void replace_all(std::string& text, char from, char to);

}  // namespace qm::works
