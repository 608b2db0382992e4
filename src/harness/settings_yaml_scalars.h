// Scalars as the harness's reader may take them, and how the client writes
// the texts it owns so that every reader takes them as strings.
#pragma once

#include <string>
#include <string_view>

#include "harness/settings_yaml_events.h"

namespace qm::harness {

// The plain words every schema reads as null.
bool is_null_word(std::string_view s);

// Whether a plain scalar with this text could read as something other than
// a string. A superset of the YAML 1.1 and 1.2 schemas (the harness's reader
// is not ours): null and boolean words, merge and value keys, and anything
// made of what numbers, dates and times are made of.
bool plain_may_be_other_type(std::string_view s);

// Double quotes with every character a reader could take as a line break or
// that is not printable escaped.
std::string double_quoted(std::string_view s);

// Whether no reader can take s written plain for anything but this string.
bool plain_reads_as_is(std::string_view s);

// Plain where no reader can take the text for anything but this string.
std::string scalar_yaml(std::string_view s);

// How a reader takes a scalar: a plain untagged one that may be resolved to
// another type is its text as written (the null words all mean null); any
// other is a string or its tag, and its text. The non-specific tag "!" is
// a string, as no tag on a quoted scalar is.
struct ScalarData {
  bool resolved;
  std::string_view tag, text;
  bool operator==(const ScalarData&) const = default;
};
ScalarData scalar_data(const YamlEventView& e);
inline ScalarData scalar_data(const YamlEvents& ev, const YamlEvent& e) { return scalar_data(ev.view(e)); }

// A plain scalar with no tag: its type is the reader's guess.
inline bool plain_untagged(const YamlEvent& e) {
  return e.type == YAML_SCALAR_EVENT && e.style == YAML_PLAIN_SCALAR_STYLE && !e.tag.set;
}
inline bool plain_untagged(const YamlEventView& e) {
  return e.type == YAML_SCALAR_EVENT && e.style == YAML_PLAIN_SCALAR_STYLE && !is_set(e.tag);
}

}  // namespace qm::harness
