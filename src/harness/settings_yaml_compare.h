// Whether two YAML texts hold the same data as a reader sees it.
#pragma once

#include <cstddef>

#include "harness/settings_yaml_events.h"

namespace qm::harness {

// Same data from node ia of a and node ib of b: node kinds, scalar texts and
// whether they may resolve to another type (plain and untagged), tags,
// aliases followed, key order. A null node equals an empty plain scalar, the
// plain null words equal each other, and a plain scalar that no schema reads
// as another type equals the quoted string.
bool same_yaml_data(const YamlEvents& a, std::size_t ia, const YamlEvents& b, std::size_t ib);

// The same for the roots; two streams without a document are the same too.
bool same_yaml_data(const YamlEvents& a, const YamlEvents& b);

// Whether event y reads as event x, compared the same way, with anchor and
// alias names equal too. Two streams whose events all match in order hold
// the same data, each alias naming the same node in both.
bool same_yaml_event(const YamlEventView& x, const YamlEventView& y);

}  // namespace qm::harness
