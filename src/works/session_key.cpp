/*
 * Turns working folders and session ids into folder names made only of ASCII letters, digits, '-',
 * '.', '_' and '~' escapes, with each UTF-16 unit passed through push_key_unit.
 */
#include "works/reanchor.h"

#include "base/text.h"

namespace qm::works {

void push_key_unit(std::string& out, std::uint16_t unit) {
  bool keep = (unit >= 'A' && unit <= 'Z') || (unit >= 'a' && unit <= 'z') || (unit >= '0' && unit <= '9') ||
              unit == '-' || unit == '.' || unit == '_';
  if (keep) {
    out += static_cast<char>(unit);
    return;
  }
  static const char* kHex = "0123456789ABCDEF";
  out += '~';
  // Any other unit becomes '~' and four uppercase hex digits, high nibble first, so a space (0x20)
  // gives "~0020".
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

std::string project_key(std::string_view cwd) {
  std::string key;
  bool prev_sep = false;
  for (std::uint16_t unit : base::utf8_to_utf16(cwd)) {
    // A run of separators gives a single '-', so "C:\x" yields "C-x", and leading dashes are cut
    // below.
    if (unit == '/' || unit == '\\' || unit == ':') {
      if (!prev_sep) key += '-';
      prev_sep = true;
      continue;
    }
    prev_sep = false;
    push_key_unit(key, unit);
  }
  auto first = key.find_first_not_of('-');
  key = first == std::string::npos ? std::string{} : key.substr(first);
  if (key.empty()) return "root";
  if (key.size() > 251) key.resize(251);
  return key;
}

std::string project_folder_name(std::string_view cwd) { return "--" + project_key(cwd) + "--"; }

std::string session_folder_name(std::string_view id) {
  // '.' is a kept unit, so without these cases the ids would name the folder itself or its parent.
  if (id == ".") return "~002E";
  if (id == "..") return "~002E~002E";
  std::string out;
  for (std::uint16_t unit : base::utf8_to_utf16(id)) push_key_unit(out, unit);
  return out;
}

}  // namespace qm::works
