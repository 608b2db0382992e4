#include "base/json_text.h"

#include <cstdio>
#include <system_error>

#include "base/text.h"

namespace qm::base {

namespace {

// Both bounds of a range are included.
struct Range {
  std::uint32_t lo, hi;
};

// Combining marks and other characters that extend the one before them.
constexpr Range kExtending[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x200C, 0x200C}, {0x20D0, 0x20F0}, {0x302A, 0x302F}, {0x3099, 0x309A}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
};

// Format, separator and private characters that are shown escaped.
constexpr Range kUnprintable[] = {
    {0x0000, 0x001F}, {0x007F, 0x009F}, {0x00AD, 0x00AD}, {0x061C, 0x061C}, {0x180E, 0x180E},
    {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x206F}, {0xE000, 0xF8FF}, {0xFEFF, 0xFEFF},
    {0xFFF0, 0xFFFB}, {0xFFFE, 0xFFFF}, {0xE0000, 0xE001F}, {0xF0000, 0x10FFFF},
};

// Checks each range in turn, so table entries need not be sorted.
template <std::size_t N>
bool in(const Range (&table)[N], std::uint32_t cp) {
  for (const auto& r : table) {
    if (cp >= r.lo && cp <= r.hi) return true;
  }
  return false;
}


}  // namespace

std::string rust_debug_string(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t len = 1;
    auto decoded = decode_utf8(text, pos, len);
    std::uint32_t cp = decoded.value_or(0xFFFD);
    // A failed decode consumes exactly one byte, so each bad byte is shown as a separate U+FFFD;
    // "\xC3(" gives U+FFFD and then '('.
    if (!decoded) len = 1;
    pos += len;
    switch (cp) {
      case 0:
        out += "\\0";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    if (in(kExtending, cp) || in(kUnprintable, cp)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
      out += buf;
    } else {
      append_utf8(out, cp);
    }
  }
  out.push_back('"');
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto b = static_cast<unsigned char>(text[pos]);
    // A valid multi-byte sequence is copied unescaped. A bad byte becomes the three bytes of
    // U+FFFD, and only that one byte is skipped.
    if (b >= 0x80) {
      std::size_t len = 0;
      if (decode_utf8(text, pos, len)) {
        out.append(text.substr(pos, len));
        pos += len;
      } else {
        out += "\xEF\xBF\xBD";
        ++pos;
      }
      continue;
    }
    ++pos;
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 15]);
        } else {
          out.push_back(static_cast<char>(b));
        }
    }
  }
  out.push_back('"');
}

}  // namespace qm::base
