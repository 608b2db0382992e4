#include "harness/settings_yaml_checks.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "harness/settings_yaml_scalars.h"
#include "harness/settings_yaml_table.h"

namespace qm::harness {

namespace {

// Whether all eight bytes at p are printable ASCII, which is most of any file.
bool printable_ascii8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  const std::uint64_t above_tilde = ((w + ones) | w) & highs;
  return (below_space | above_tilde) == 0;
}

// Walks the code points of s that are not printable ASCII or a line feed;
// seen(cp, at) returns false to stop. False when s is not UTF-8.
template <class Seen>
bool each_rare_code_point(std::string_view s, Seen seen) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n && printable_ascii8(s.data() + i)) {
      i += 8;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c >= 0x20 && c < 0x7F) || c == '\n') {
      ++i;
      continue;
    }
    // Decoded here rather than by base::decode_utf8, with the same rules
    // (no overlong forms, surrogates or code points past U+10FFFF): a file
    // of CJK text is mostly this.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
    const std::size_t left = n - i;
    auto cont = [&](std::size_t k) { return k < left && (p[k] & 0xC0) == 0x80; };
    std::uint32_t cp;
    std::size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(1)) return false;
      cp = (c & 0x1Fu) << 6 | (p[1] & 0x3Fu);
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return false;
      cp = (c & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return false;
      cp = (c & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
      if (cp < 0x10000 || cp > 0x10FFFF) return false;
      len = 4;
    } else {
      return false;
    }
    if (!seen(cp, i)) return true;
    i += len;
  }
  return true;
}

}  // namespace

std::optional<TextFault> read_text_fault(std::string_view s) {
  std::optional<std::uint32_t> non_printable, one_version;
  const bool utf8 = each_rare_code_point(s, [&](std::uint32_t cp, std::size_t at) {
    if (!non_printable && ((cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') ||
                           (cp >= 0x7F && cp <= 0x9F && cp != 0x85) || cp == 0xFFFE || cp == 0xFFFF ||
                           (cp == 0xFEFF && at != 0)))
      non_printable = cp;
    if (!one_version && (cp == 0x85 || cp == 0x2028 || cp == 0x2029)) one_version = cp;
    return true;
  });
  if (!utf8) return TextFault{TextFault::not_utf8};
  if (non_printable) return TextFault{TextFault::non_printable, *non_printable};
  if (one_version) return TextFault{TextFault::one_version_break, *one_version};
  return std::nullopt;
}

std::optional<TextFault> written_text_fault(std::string_view s) {
  std::optional<std::uint32_t> raw;
  const bool utf8 = each_rare_code_point(s, [&](std::uint32_t cp, std::size_t) {
    if (!raw && ((cp < 0x20 && cp != '\t' && cp != '\n') || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 ||
                 cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF))
      raw = cp;
    return true;
  });
  if (!utf8) return TextFault{TextFault::not_utf8};
  if (raw) return TextFault{TextFault::raw_control, *raw};
  return std::nullopt;
}

std::optional<std::uint32_t> duplicate_key_line(const YamlEvents& ev) {
  // What a node counts as where keys are compared. A collection inside a
  // key counts by its parts: a marker and the numbers of its children,
  // each distinct print getting its own number, so nested keys cost no
  // more than their events.
  enum : std::uint64_t { kScalar = 1, kAlias = 2, kCollection = 3, kKinds = 4 };
  struct Print {
    std::uint64_t kind = 0;
    std::string_view text;
  };
  // One frame per open collection.
  struct Frame {
    bool map = false;
    bool want_key = true;
    bool in_key = false;
    std::uint32_t line = 0;
    std::uint64_t keys = 0;      // the scope of this mapping's keys
    std::size_t parts_at = 0;    // where its parts begin, inside a key
  };
  std::vector<Frame> open;
  // Scopes below kKinds number the prints; each mapping's keys have a scope
  // of their own.
  TextTable table;
  // Most events of a settings file are keys and values of block mappings.
  table.reserve(ev.events.size() / 2);
  std::uint32_t numbers = 0;
  std::uint64_t mappings = 0;
  std::string parts;  // of the collections open inside a key, outermost first
  // Collection prints, kept where the table reads them.
  std::deque<std::string> kept;
  auto keep = [&](std::string_view s) {
    if (kept.empty() || kept.back().capacity() - kept.back().size() < s.size()) {
      kept.emplace_back();
      kept.back().reserve(std::max<std::size_t>(s.size(), 16 * 1024));
    }
    std::string& chunk = kept.back();
    const std::size_t at = chunk.size();
    chunk.append(s);
    return std::string_view(chunk.data() + at, s.size());
  };
  auto scalar_print = [&](const YamlEvent& e) {
    std::string_view t = ev.text(e.value);
    if (plain_untagged(e) && is_null_word(t)) t = "~";
    return Print{kScalar, t};
  };

  // Whether the node ending now is compared with others: a key, or a part
  // of one.
  auto needs_print = [&] {
    return !open.empty() && (open.back().in_key || (open.back().map && open.back().want_key));
  };
  // A node has ended; false on a key the mapping already holds.
  auto ended = [&](const Print& print) {
    if (open.empty()) return true;
    Frame& parent = open.back();
    const bool is_key = parent.map && parent.want_key;
    if (parent.map) parent.want_key = !parent.want_key;
    if (parent.in_key) {
      auto [n, fresh] = table.emplace(print.kind, print.text, numbers);
      if (fresh) ++numbers;
      parts.append(reinterpret_cast<const char*>(n), sizeof *n);
    }
    return !is_key || table.emplace(parent.keys + print.kind, print.text, 0).second;
  };

  for (std::size_t i = 0; i < ev.events.size(); ++i) {
    const YamlEvent& e = ev.events[i];
    Print print;
    std::uint32_t line = e.line;
    switch (e.type) {
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        Frame f;
        f.map = e.type == YAML_MAPPING_START_EVENT;
        f.in_key = needs_print();
        f.line = e.line;
        if (f.map) f.keys = ++mappings * kKinds;
        if (f.in_key) {
          f.parts_at = parts.size();
          parts += f.map ? '{' : '[';
        }
        open.push_back(f);
        continue;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (open.back().in_key) {
          print = {kCollection, keep(std::string_view(parts).substr(open.back().parts_at))};
          parts.resize(open.back().parts_at);
        }
        line = open.back().line;
        open.pop_back();
        break;
      case YAML_ALIAS_EVENT:
        if (needs_print()) {
          const YamlEvent& t = ev.events[e.link];
          print = t.type == YAML_SCALAR_EVENT ? scalar_print(t) : Print{kAlias, ev.text(e.anchor)};
        }
        break;
      case YAML_SCALAR_EVENT:
        if (needs_print()) print = scalar_print(e);
        break;
      default:
        continue;
    }
    if (!ended(print)) return line + 1;
  }
  return std::nullopt;
}

}  // namespace qm::harness
