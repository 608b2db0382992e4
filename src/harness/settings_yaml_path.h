// The settings file as read, with the values to put in place along key
// paths. Nothing of the file is changed in memory: writing it out passes
// every event through and replaces only the values on the paths.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "harness/settings_yaml_events.h"

namespace qm::harness {

// One key on a path: either the value that replaces whatever the key holds,
// or the keys set below it.
struct PathEdit {
  std::string key;
  std::optional<YamlEvents> value;  // its root node is the value
  std::vector<PathEdit> below;
  // The source's event holding the key, found when the path was set; none
  // when the mapping lacks it and it goes at the end.
  std::optional<std::size_t> source_key;
};

struct SettingsDocument {
  YamlEvents source;
  std::vector<PathEdit> edits;  // below the root
};

// Walks the mapping keys from the document's root (missing ones become
// empty mappings at the end of theirs, tags are looked through) and puts
// value's root node in place as a whole. A mapping reached through an alias
// is written as a copy without its anchors, so nothing is written into an
// anchored node that others still read. Fails, changing nothing, when a
// value on the path is not a mapping, holds a merge key, is an anchored
// mapping an alias names, or is an old value holding such an anchor; or
// when an earlier value set on the path is in the way.
std::expected<void, std::string> set_yaml_path(SettingsDocument& doc, const std::vector<std::string>& keys,
                                               YamlEvents value);

// Hands the events to write, the source's with the values set in place, to
// each in order, until each returns false; whether it never did.
bool each_edited_event(const SettingsDocument& doc, const std::function<bool(const YamlEventView&)>& each);

}  // namespace qm::harness
