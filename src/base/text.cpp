/*
 * Provides UTF-8 utilities built on decode_utf8, which checks one character at a position and
 * reports its length. decode_lossy adds replacement on top of that, skipping a maximal invalid
 * subpart so a malformed run yields a single U+FFFD. lossy_utf8 and utf8_to_u32 use decode_lossy,
 * and utf8_to_utf16 and lower_unicode use it through utf8_to_u32. trim_unicode and is_valid_utf8
 * call decode_utf8 directly. lower_unicode also depends on a UTF-8 locale that is made once per
 * process.
 */
#include "base/text.h"

#include <cwctype>

#include <locale.h>

namespace qm::base {

namespace {

// The length of the maximal invalid subpart at bytes[pos]: the lead byte and
// the continuation bytes that could still have begun a character with it.
std::size_t invalid_length(std::string_view bytes, std::size_t pos) {
  auto c = static_cast<unsigned char>(bytes[pos]);
  // n is the length the lead byte announces; a byte that cannot begin a character gives 1.
  std::size_t n = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 1;
  std::size_t k = 1;
  while (k < n && pos + k < bytes.size()) {
    auto d = static_cast<unsigned char>(bytes[pos + k]);
    unsigned char lo = 0x80, hi = 0xBF;
    // For these leads the second byte's range is narrowed to exclude overlong forms, surrogates
    // and values past U+10FFFF. E0 80 stops at k 1, so only E0 is one subpart, and 80 is judged
    // next as its own subpart.
    if (k == 1) {
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (d < lo || d > hi) break;
    ++k;
  }
  return k;
}

// Calls emit(code point, bytes) per character, U+FFFD for each invalid subpart.
template <class Emit>
void decode_lossy(std::string_view bytes, Emit emit) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t len = 0;
    if (auto cp = decode_utf8(bytes, pos, len)) {
      emit(*cp, bytes.substr(pos, len));
      pos += len;
    } else {
      emit(0xFFFD, std::string_view("\xEF\xBF\xBD"));
      // A truncated E2 82 at the end of input is one subpart and yields one U+FFFD, while E0 80
      // yields two.
      pos += invalid_length(bytes, pos);
    }
  }
}

// Unicode White_Space.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

locale_t utf8_locale() {
  // The locale is built on first call and kept for the process. If neither name is available, loc
  // is null and lower_unicode leaves non-ASCII characters unchanged.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!l) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

// Each "{}" takes the next value in order. Once the values run out, any remaining "{}" is copied
// literally, and extra values are ignored: "{} of {}" with {"3"} gives "3 of {}".
std::string fill_values(std::string_view tmpl, std::initializer_list<std::string_view> values) {
  std::string out;
  auto it = values.begin();
  std::size_t i = 0;
  while (i < tmpl.size()) {
    if (it != values.end() && tmpl.compare(i, 2, "{}") == 0) {
      out += *it++;
      i += 2;
    } else {
      out += tmpl[i++];
    }
  }
  return out;
}

// begin marks the first byte of the first non-white character and end the byte after the last one.
// Invalid bytes count as non-white, one byte each. Empty or all-white text leaves begin at size
// and end at 0, which gives "".
std::string trim_unicode(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t len = 1;
    auto cp = decode_utf8(text, pos, len);
    if (!cp) len = 1;
    if (!cp || !is_white_space(*cp)) {
      if (begin == text.size()) begin = pos;
      end = pos + len;
    }
    pos += len;
  }
  if (begin >= end) return {};
  return std::string(text.substr(begin, end - begin));
}

std::string lower_unicode(std::string_view text) {
  std::string out;
  locale_t loc = utf8_locale();
  for (char32_t c : utf8_to_u32(text)) {
    // ASCII goes through lower_ascii, so the result for it does not depend on the locale.
    if (c < 0x80) {
      out += lower_ascii(static_cast<char>(c));
    } else if (c == 0x130) {
      // Capital I with dot above lower-cases to i and a combining dot.
      out += "i\xCC\x87";
    } else if (loc) {
      append_utf8(out, static_cast<std::uint32_t>(towlower_l(static_cast<wint_t>(c), loc)));
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

void replace_all(std::string& text, char from, char to) {
  for (char& c : text)
    if (c == from) c = to;
}

// Returns the code point and sets len only on success; on failure len keeps its old value, so each
// caller chooses its own skip. Decoding C3 A9 starts with 0x03 and then takes (0x03<<6)|0x29,
// which is 0xE9.
std::optional<std::uint32_t> decode_utf8(std::string_view s, std::size_t pos, std::size_t& len) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  if (pos >= s.size()) return std::nullopt;
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  std::size_t n;
  std::uint32_t cp;
  std::uint32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + n > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < n; ++k) {
    unsigned char b = byte(pos + k);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min rejects overlong forms: E0 80 80 decodes to 0, but a three-byte form needs at least 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  len = n;
  return cp;
}

// Empty text is valid; the first position decode_utf8 rejects makes the result false.
bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t len = 0;
    if (!decode_utf8(bytes, pos, len)) return false;
    pos += len;
  }
  return true;
}

// cp is encoded by range without any check; 0xE9 gives 0xC0|0x03 = C3 and 0x80|0x29 = A9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // The code point is not used here: valid characters are copied byte for byte, and each invalid
  // subpart becomes the bytes of U+FFFD.
  decode_lossy(bytes, [&](std::uint32_t, std::string_view text) { out.append(text); });
  return out;
}

std::u32string utf8_to_u32(std::string_view bytes) {
  std::u32string out;
  decode_lossy(bytes, [&](std::uint32_t cp, std::string_view) { out += static_cast<char32_t>(cp); });
  return out;
}

std::vector<std::uint16_t> utf8_to_utf16(std::string_view bytes) {
  std::vector<std::uint16_t> out;
  for (char32_t c : utf8_to_u32(bytes)) {
    // Code points above 0xFFFF become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, which
    // gives D83D and DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<std::uint16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<std::uint16_t>(c));
    }
  }
  return out;
}

}  // namespace qm::base
