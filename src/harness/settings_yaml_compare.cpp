#include "harness/settings_yaml_compare.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "harness/settings_yaml_scalars.h"

namespace qm::harness {

namespace {

std::string_view collection_tag(std::string_view t) {
  return t == "!" ? std::string_view() : t;
}

}  // namespace

bool same_yaml_data(const YamlEvents& a, std::size_t ia, const YamlEvents& b, std::size_t ib) {
  // A pair of nodes met again through an alias is taken as equal, which
  // ends cycles and keeps shared nodes from being compared once per use.
  std::set<std::pair<std::size_t, std::size_t>> met;
  std::vector<std::pair<std::size_t, std::size_t>> stack{{ia, ib}};
  while (!stack.empty()) {
    auto [x, y] = stack.back();
    stack.pop_back();
    const bool through_alias = a.events[x].type == YAML_ALIAS_EVENT || b.events[y].type == YAML_ALIAS_EVENT;
    x = a.resolved(x);
    y = b.resolved(y);
    if (through_alias && !met.insert({x, y}).second) continue;
    const YamlEvent& ex = a.events[x];
    const YamlEvent& ey = b.events[y];
    if (ex.type != ey.type) return false;
    if (ex.type == YAML_SCALAR_EVENT) {
      if (!(scalar_data(a, ex) == scalar_data(b, ey))) return false;
      continue;
    }
    if (ex.type != YAML_SEQUENCE_START_EVENT && ex.type != YAML_MAPPING_START_EVENT) return false;
    if (collection_tag(a.text(ex.tag)) != collection_tag(b.text(ey.tag))) return false;
    // The children in order; pushed in reverse so the first is compared first.
    std::size_t cx = x + 1, cy = y + 1;
    const std::size_t first = stack.size();
    while (cx < ex.link && cy < ey.link) {
      stack.emplace_back(cx, cy);
      cx = a.after(cx);
      cy = b.after(cy);
    }
    if (cx != ex.link || cy != ey.link) return false;
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end());
  }
  return true;
}

bool same_yaml_event(const YamlEventView& x, const YamlEventView& y) {
  if (x.type != y.type || is_set(x.anchor) != is_set(y.anchor) || x.anchor != y.anchor) return false;
  switch (x.type) {
    case YAML_SCALAR_EVENT:
      // Most scalars come back as they went: the same plain text reads the
      // same, no type guess needed.
      if (plain_untagged(x) && plain_untagged(y) && x.value == y.value) return true;
      return scalar_data(x) == scalar_data(y);
    case YAML_SEQUENCE_START_EVENT:
    case YAML_MAPPING_START_EVENT:
      return collection_tag(x.tag) == collection_tag(y.tag);
    default:
      return true;
  }
}

bool same_yaml_data(const YamlEvents& a, const YamlEvents& b) {
  auto ra = a.root();
  auto rb = b.root();
  if (!ra || !rb) return !ra && !rb;
  return same_yaml_data(a, *ra, b, *rb);
}

}  // namespace qm::harness
