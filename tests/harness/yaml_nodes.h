// Reading libfyaml nodes in tests, and the settings entries the client owns.
#pragma once

#include <libfyaml.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qm::test {

inline fy_node* yaml_resolved(fy_node* n) {
  return n && fy_node_is_alias(n) ? fy_node_resolve_alias(n) : n;
}

inline std::string yaml_string(fy_node* n) {
  n = yaml_resolved(n);
  if (!n || !fy_node_is_scalar(n)) return "<not a scalar>";
  std::size_t len = 0;
  const char* s = fy_node_get_scalar(n, &len);
  return std::string(s ? s : "", s ? len : 0);
}

inline std::vector<fy_node_pair*> yaml_pairs(fy_node* map) {
  std::vector<fy_node_pair*> out;
  map = yaml_resolved(map);
  if (!map || !fy_node_is_mapping(map)) return out;
  void* it = nullptr;
  while (fy_node_pair* p = fy_node_mapping_iterate(map, &it)) out.push_back(p);
  return out;
}

inline std::vector<std::string> yaml_keys(fy_node* map) {
  std::vector<std::string> out;
  for (fy_node_pair* p : yaml_pairs(map)) out.push_back(yaml_string(fy_node_pair_key(p)));
  return out;
}

inline std::vector<std::string> yaml_strings(fy_node* seq) {
  std::vector<std::string> out;
  seq = yaml_resolved(seq);
  if (!seq || !fy_node_is_sequence(seq)) return out;
  void* it = nullptr;
  while (fy_node* n = fy_node_sequence_iterate(seq, &it)) out.push_back(yaml_string(n));
  return out;
}

// The value at a path of mapping keys, or null.
inline fy_node* yaml_at(fy_node* n, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    fy_node* next = nullptr;
    for (fy_node_pair* p : yaml_pairs(n)) {
      if (yaml_string(fy_node_pair_key(p)) == key) next = fy_node_pair_value(p);
    }
    if (!next) return nullptr;
    n = yaml_resolved(next);
  }
  return n;
}

inline void yaml_remove(fy_node* map, std::string_view key) {
  for (fy_node_pair* p : yaml_pairs(map)) {
    if (yaml_string(fy_node_pair_key(p)) == key) {
      fy_node_free(fy_node_mapping_remove_by_key(yaml_resolved(map), fy_node_pair_key(p)));
      return;
    }
  }
}

// Takes out the provider entry and the default model; given the file before
// the rewrite, also the mappings the rewrite had to create for them.
inline void remove_owned_settings(fy_document* doc, fy_node* before = nullptr) {
  fy_node* root = fy_document_root(doc);
  yaml_remove(yaml_at(root, {"llm-pi-ai", "providers"}), "nuvet-relay");
  yaml_remove(root, "agent-default-model");
  if (!before) return;
  if (!yaml_at(before, {"llm-pi-ai"})) yaml_remove(root, "llm-pi-ai");
  else if (!yaml_at(before, {"llm-pi-ai", "providers"})) yaml_remove(yaml_at(root, {"llm-pi-ai"}), "providers");
}

}  // namespace qm::test
