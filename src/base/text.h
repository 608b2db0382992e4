// Text helpers of the client: user texts with "{}" placeholders, lower-casing,
// and UTF-8 checking, decoding and repair of bytes from outside.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"

namespace qm::base {

// Each "{}" filled with the next value, in order; once the values run out the
// rest of the template stays as it is. Values are never searched for "{}".
std::string fill_values(std::string_view tmpl, std::initializer_list<std::string_view> values);

template <class... Values>
std::string fill(std::string_view tmpl, const Values&... values) {
  return fill_values(tmpl, {std::string_view(values)...});
}

// Trims Unicode white space (ideographic space included) at both ends; bytes
// that are not UTF-8 count as text.
std::string trim_unicode(std::string_view text);

// ASCII folding lives in the platform layer, which needs it too.
using base::iequals_ascii;
using base::lower_ascii;

// Full Unicode lower-casing (one-to-one mappings, plus I with dot above, which
// grows). Invalid bytes become U+FFFD.
std::string lower_unicode(std::string_view text);

void replace_all(std::string& text, char from, char to);

// Well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Decodes one character at bytes[pos]; none when the bytes there are not a
// well-formed character. len receives its length.
std::optional<std::uint32_t> decode_utf8(std::string_view bytes, std::size_t pos, std::size_t& len);

// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, std::uint32_t cp);

// Bytes as UTF-8, each maximal invalid subpart replaced by one U+FFFD (the
// replacement the Unicode standard recommends).
std::string lossy_utf8(std::string_view bytes);

// The code points of the bytes, decoded as lossy_utf8 repairs them.
std::u32string utf8_to_u32(std::string_view bytes);
std::vector<std::uint16_t> utf8_to_utf16(std::string_view bytes);

}  // namespace qm::base
