// Reading settings events in tests, and the settings entries the client owns.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "harness/settings_yaml_events.h"

namespace qm::test {

using harness::YamlEvents;

// A node of some events, aliases followed; none when `ev` is null.
struct YamlNode {
  const YamlEvents* ev = nullptr;
  std::size_t i = 0;
  explicit operator bool() const { return ev != nullptr; }
  yaml_event_type_t type() const { return ev ? ev->events[i].type : YAML_NO_EVENT; }
  bool is_mapping() const { return type() == YAML_MAPPING_START_EVENT; }
  bool is_sequence() const { return type() == YAML_SEQUENCE_START_EVENT; }
  bool has_anchor() const { return ev && ev->events[i].anchor.set; }
};

inline YamlNode yaml_node(const YamlEvents& ev, std::size_t i) {
  return {&ev, ev.resolved(i)};
}

inline YamlNode yaml_root(const YamlEvents& ev) {
  auto r = ev.root();
  return r ? yaml_node(ev, *r) : YamlNode{};
}

// The child nodes, as event indices (not resolved).
inline std::vector<std::size_t> yaml_children(YamlNode n) {
  std::vector<std::size_t> out;
  if (!n.is_mapping() && !n.is_sequence()) return out;
  for (std::size_t c = n.i + 1; c < n.ev->events[n.i].link; c = n.ev->after(c)) out.push_back(c);
  return out;
}

inline std::string yaml_string(YamlNode n) {
  if (n.type() != YAML_SCALAR_EVENT) return "<not a scalar>";
  return std::string(n.ev->text(n.ev->events[n.i].value));
}

inline std::vector<std::string> yaml_keys(YamlNode map) {
  std::vector<std::string> out;
  if (!map.is_mapping()) return out;
  auto c = yaml_children(map);
  for (std::size_t k = 0; k < c.size(); k += 2) out.push_back(yaml_string(yaml_node(*map.ev, c[k])));
  return out;
}

inline std::vector<std::string> yaml_strings(YamlNode seq) {
  std::vector<std::string> out;
  if (!seq.is_sequence()) return out;
  for (std::size_t c : yaml_children(seq)) out.push_back(yaml_string(yaml_node(*seq.ev, c)));
  return out;
}

inline std::size_t yaml_item_count(YamlNode seq) {
  return seq.is_sequence() ? yaml_children(seq).size() : 0;
}

inline YamlNode yaml_item(YamlNode seq, std::size_t index) {
  auto c = yaml_children(seq);
  return index < c.size() ? yaml_node(*seq.ev, c[index]) : YamlNode{};
}

// The value at a path of mapping keys (the last one of a key held twice),
// not resolved when unresolved is set; or none.
inline YamlNode yaml_at(YamlNode n, std::initializer_list<std::string_view> keys, bool unresolved = false) {
  for (auto key : keys) {
    if (!n.is_mapping()) return {};
    auto c = yaml_children(n);
    YamlNode next;
    for (std::size_t k = 0; k + 1 < c.size(); k += 2) {
      if (yaml_string(yaml_node(*n.ev, c[k])) == key) next = {n.ev, c[k + 1]};
    }
    if (!next) return {};
    n = unresolved ? next : yaml_node(*n.ev, next.i);
  }
  return n;
}

// Takes the pair of key out of the mapping map (an event index) in ev.
inline void yaml_remove(YamlEvents& ev, YamlNode map, std::string_view key) {
  if (!map.is_mapping()) return;
  auto c = yaml_children(map);
  for (std::size_t k = 0; k + 1 < c.size(); k += 2) {
    if (yaml_string(yaml_node(ev, c[k])) != key) continue;
    ev.events.erase(ev.events.begin() + static_cast<std::ptrdiff_t>(c[k]),
                    ev.events.begin() + static_cast<std::ptrdiff_t>(ev.after(c[k + 1])));
    (void)harness::link_yaml_events(ev);
    return;
  }
}

// Takes out the provider entry and the default model; given the file before
// the rewrite, also the mappings the rewrite had to create for them.
inline void remove_owned_settings(YamlEvents& ev, const YamlEvents* before = nullptr) {
  yaml_remove(ev, yaml_at(yaml_root(ev), {"llm-pi-ai", "providers"}), "nuvet-relay");
  yaml_remove(ev, yaml_root(ev), "agent-default-model");
  if (!before) return;
  if (!yaml_at(yaml_root(*before), {"llm-pi-ai"})) yaml_remove(ev, yaml_root(ev), "llm-pi-ai");
  else if (!yaml_at(yaml_root(*before), {"llm-pi-ai", "providers"}))
    yaml_remove(ev, yaml_at(yaml_root(ev), {"llm-pi-ai"}), "providers");
}

}  // namespace qm::test
