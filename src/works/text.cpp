/*
 * Decodes UTF-8 leniently, re-encodes code points as UTF-8 or UTF-16, and lower-cases text.
 * valid_sequence and invalid_length apply the same lead-byte ranges and second-byte limits. When
 * the first rejects a sequence, the second skips exactly the bytes that still form a valid prefix,
 * and that run becomes one U+FFFD. lower_unicode uses a UTF-8 C locale that is made once and
 * shared by every call.
 */
#include "works/text.h"

#include <clocale>
#include <cwctype>

#include <locale.h>

namespace qm::works {

namespace {

// U+00E9 encodes as C3 A9, and U+20AC encodes as E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Length of the valid sequence at i, 0 when invalid (maximal-subpart rule:
// the caller replaces one byte and goes on).
size_t valid_sequence(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  char32_t v;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0, C1 and F5 to FF never start a sequence. The narrowed second-byte ranges rule out overlong
  // forms (E0, F0), surrogates D800 to DFFF (ED) and values above 10FFFF (F4). For example, E0 80
  // 80 fails because 80 is below A0.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    v = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    v = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Only the second byte has a narrowed range, and later bytes just need the 10xxxxxx pattern.
  if (i + 1 >= s.size() || b(i + 1) < lo || b(i + 1) > hi) return 0;
  v = (v << 6) | (b(i + 1) & 0x3F);
  for (size_t k = 2; k < n; ++k) {
    if (i + k >= s.size() || (b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  cp = v;
  return n;
}

// Skips the continuation bytes that belong to one maximal invalid subpart.
size_t invalid_length(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // For E2 82 41, n is 3, 82 fits so k becomes 2, and 41 stops the loop. E2 82 becomes one U+FFFD
  // and 41 is decoded next. A byte that cannot start a sequence, such as C0, is always replaced
  // alone.
  size_t n = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 1;
  size_t k = 1;
  while (k < n && i + k < s.size()) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    unsigned char lo = 0x80, hi = 0xBF;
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

locale_t utf8_locale() {
  // Built once on first call, trying C.UTF-8 and then en_US.UTF-8. It stays null when neither
  // exists, and lower_unicode checks for that.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!l) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp;
    size_t n = valid_sequence(bytes, i, cp);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      // The UTF-8 bytes of U+FFFD.
      out += "\xEF\xBF\xBD";
      i += invalid_length(bytes, i);
    }
  }
  return out;
}

std::u32string utf8_to_u32(std::string_view text) {
  std::u32string out;
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    size_t n = valid_sequence(text, i, cp);
    if (n) {
      out += cp;
      i += n;
    } else {
      out += U'\uFFFD';
      i += invalid_length(text, i);
    }
  }
  return out;
}

std::string u32_to_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

std::vector<std::uint16_t> utf8_to_utf16(std::string_view text) {
  std::vector<std::uint16_t> out;
  for (char32_t c : utf8_to_u32(text)) {
    if (c >= 0x10000) {
      c -= 0x10000;
      // Surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving 0xD800 + 0x3D = D83D and 0xDC00 +
      // 0x200 = DE00.
      out.push_back(static_cast<std::uint16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<std::uint16_t>(c));
    }
  }
  return out;
}

std::string lower_unicode(std::string_view text) {
  std::string out;
  locale_t loc = utf8_locale();
  for (char32_t c : utf8_to_u32(text)) {
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    } else if (c == 0x130) {
      // Capital I with dot above lower-cases to i and a combining dot.
      out += "i\xCC\x87";
    } else if (loc) {
      // towlower_l returns a single code point, so only one-to-one mappings apply here. Without a
      // locale, non-ASCII text is kept as it is.
      append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)));
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  // The length check comes first, so strings of different lengths are never copied.
  return a.size() == b.size() && lower_ascii(a) == lower_ascii(b);
}

void replace_all(std::string& text, char from, char to) {
  for (char& c : text)
    if (c == from) c = to;
}

}  // namespace qm::works
