// Text helpers of the config.json reader and writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::core {

// Lists and objects nested this deep are read; one more is "recursion limit
// exceeded". The config.json reader and the reader of outside JSON share it.
inline constexpr int kJsonDepthLimit = 127;

// A float as the reader's messages show it: the shortest digits that read
// back, "1500.0" or "0.0015" for moderate magnitudes, "1.5e20" and "1e-7"
// beyond them.
std::string float_display(double value);

// A string quoted and escaped as the reader's messages show it.
std::string rust_debug_string(std::string_view text);

// Appends text as a JSON string: only '"', '\\' and control characters are
// escaped; bytes that are not UTF-8 become U+FFFD so the file stays readable.
void append_json_string(std::string& out, std::string_view text);

bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, std::uint32_t cp);

// Decodes one UTF-8 character at bytes[pos]; none when the bytes there are
// not a well-formed character. len receives its length.
std::optional<std::uint32_t> decode_utf8(std::string_view bytes, std::size_t pos, std::size_t& len);

}  // namespace qm::core
