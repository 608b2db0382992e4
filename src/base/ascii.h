// ASCII case folding, for the names protocols compare without regard to case
// (URL schemes, HTTP header names, file endings, hex digests). Bytes outside
// ASCII are left as they are, whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace qm::base {

inline char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

inline bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

}  // namespace qm::base
