#include "harness/settings_yaml_checks.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/text.h"
#include "harness/settings_yaml_scalars.h"

namespace qm::harness {

namespace {

// The first code point of valid UTF-8 text that pred accepts.
template <class Pred>
std::optional<std::uint32_t> find_code_point(std::string_view s, Pred pred) {
  for (std::size_t i = 0, len = 1; i < s.size(); i += len) {
    // Plain ASCII is most of any file.
    if (static_cast<unsigned char>(s[i]) >= 0x20 && static_cast<unsigned char>(s[i]) < 0x7F) {
      len = 1;
      continue;
    }
    auto cp = base::decode_utf8(s, i, len);
    if (!cp) return 0xFFFD;
    if (pred(*cp, i)) return *cp;
  }
  return std::nullopt;
}

}  // namespace

bool has_non_printable(std::string_view s) {
  return find_code_point(s, [](std::uint32_t cp, std::size_t at) {
           return (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || (cp >= 0x7F && cp <= 0x9F && cp != 0x85) ||
                  cp == 0xFFFE || cp == 0xFFFF || (cp == 0xFEFF && at != 0);
         }).has_value();
}

std::optional<std::uint32_t> break_of_one_version(std::string_view s) {
  return find_code_point(s, [](std::uint32_t cp, std::size_t) { return cp == 0x85 || cp == 0x2028 || cp == 0x2029; });
}

std::optional<std::uint32_t> raw_control(std::string_view s) {
  return find_code_point(s, [](std::uint32_t cp, std::size_t) {
    return (cp < 0x20 && cp != '\t' && cp != '\n') || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF;
  });
}

std::optional<std::uint32_t> duplicate_key_line(const YamlEvents& ev) {
  // One frame per open collection. Inside a key, each node is given a small
  // number (equal parts, equal number), so a collection key is told by the
  // numbers of its parts and nested keys cost no more than their events.
  struct Frame {
    bool map = false;
    bool want_key = true;
    bool in_key = false;
    std::uint32_t line = 0;
    std::unordered_set<std::string> keys;
    std::string parts;
  };
  std::vector<Frame> open;
  std::unordered_map<std::string, std::uint32_t> numbers;
  auto number = [&](std::string print) {
    auto [it, fresh] = numbers.try_emplace(std::move(print), static_cast<std::uint32_t>(numbers.size()));
    return it->second;
  };
  auto scalar_print = [&](const YamlEvent& e) {
    std::string_view t = ev.text(e.value);
    if (plain_untagged(e) && is_null_word(t)) t = "~";
    return "s" + std::string(t);
  };

  // Whether the node ending now is compared with others: a key, or a part
  // of one.
  auto needs_print = [&] {
    return !open.empty() && (open.back().in_key || (open.back().map && open.back().want_key));
  };
  // A node has ended; print is what it counts as where keys are compared.
  // Returns false on a key the mapping already holds.
  auto ended = [&](std::string&& print) {
    if (open.empty()) return true;
    Frame& parent = open.back();
    const bool is_key = parent.map && parent.want_key;
    if (parent.map) parent.want_key = !parent.want_key;
    if (parent.in_key) {
      const std::uint32_t n = number(print);
      parent.parts.append(reinterpret_cast<const char*>(&n), sizeof n);
    }
    return !is_key || parent.keys.insert(std::move(print)).second;
  };

  for (std::size_t i = 0; i < ev.events.size(); ++i) {
    const YamlEvent& e = ev.events[i];
    std::string print;
    std::uint32_t line = e.line;
    switch (e.type) {
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        Frame f;
        f.map = e.type == YAML_MAPPING_START_EVENT;
        f.in_key = needs_print();
        f.line = e.line;
        if (f.in_key) f.parts = f.map ? "{" : "[";
        open.push_back(std::move(f));
        continue;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (open.back().in_key) print = "c" + std::to_string(number(std::move(open.back().parts)));
        line = open.back().line;
        open.pop_back();
        break;
      case YAML_ALIAS_EVENT:
        if (needs_print()) {
          const YamlEvent& t = ev.events[e.target];
          print = t.type == YAML_SCALAR_EVENT ? scalar_print(t) : "*" + std::string(ev.text(e.anchor));
        }
        break;
      case YAML_SCALAR_EVENT:
        if (needs_print()) print = scalar_print(e);
        break;
      default:
        continue;
    }
    if (!ended(std::move(print))) return line + 1;
  }
  return std::nullopt;
}

}  // namespace qm::harness
