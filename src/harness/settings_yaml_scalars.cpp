/*
 * Classifies scalar texts and writes them so that any reader takes them as strings. scalar_yaml
 * uses plain_reads_as_is to choose between plain and double quotes, and scalar_data reduces a
 * scalar event to the form a reader would resolve it to.
 */
#include "harness/settings_yaml_scalars.h"

#include <initializer_list>

namespace qm::harness {

namespace {

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (s == w) return true;
  }
  return false;
}

}  // namespace

bool is_null_word(std::string_view t) {
  return one_of(t, {"", "~", "null", "Null", "NULL"});
}

bool plain_may_be_other_type(std::string_view s) {
  if (one_of(s, {"", "~", "null", "Null", "NULL", "y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "true",
                 "True", "TRUE", "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF", "<<", "=", ".inf",
                 ".Inf", ".INF", ".nan", ".NaN", ".NAN"}))
    return true;
  // An empty text already returned true above, so front() has a character. Any text led by a
  // digit, sign, dot or tilde counts as possibly numeric, e.g. "1a".
  if (std::string_view("0123456789+-.~").find(s.front()) != std::string_view::npos) return true;
  // This only decides texts led by '_', ':', 'e' or 'E', e.g. "e5".
  return s.find_first_not_of("0123456789+-._:eE") == std::string_view::npos;
}

std::string double_quoted(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      // Two uppercase hex digits, so 0x0A becomes \x0A.
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      // U+0080..U+009F, NEL among them.
      auto cp = static_cast<unsigned char>(s[++i]);
      // The second byte of C2 80..C2 9F is the code point, so C2 85 becomes \x85.
      out += "\\x";
      out += hex[cp >> 4];
      out += hex[cp & 0xF];
    } else if (c == 0xE2 && s.substr(i, 3) == "\xE2\x80\xA8") {
      out += "\\L";
      i += 2;
    } else if (c == 0xE2 && s.substr(i, 3) == "\xE2\x80\xA9") {
      out += "\\P";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool plain_reads_as_is(std::string_view s) {
  // The text must start with an ASCII letter and must not end in a space, which a plain scalar
  // would drop.
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')) || s.back() == ' ') return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.' || c == ' '))
      return false;
  }
  return !plain_may_be_other_type(s);
}

std::string scalar_yaml(std::string_view s) {
  return plain_reads_as_is(s) ? std::string(s) : double_quoted(s);
}

ScalarData scalar_data(const YamlEventView& e) {
  std::string_view t = e.value;
  if (plain_untagged(e)) {
    // Every null word maps to "~", so "" and "null" compare equal.
    if (is_null_word(t)) t = "~";
    return {plain_may_be_other_type(t), {}, t};
  }
  std::string_view tag = e.tag;
  // A quoted or tagged scalar is never resolved, and "!" counts as no tag.
  return {false, tag == "!" ? std::string_view() : tag, t};
}

}  // namespace qm::harness
