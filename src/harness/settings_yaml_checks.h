// What makes a settings.yaml unsafe to rewrite before any YAML is read, and
// what the written text must never hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "harness/settings_yaml_events.h"

namespace qm::harness {

// What YAML does not allow in a stream at all (controls but tab and the line
// breaks, DEL, C1 but NEL, the two non-characters, a BOM past the start).
bool has_non_printable(std::string_view s);

// NEL, LS or PS raw in the text: YAML 1.1 readers (libyaml among them) take
// them as line breaks, YAML 1.2 readers as characters of the text.
std::optional<std::uint32_t> break_of_one_version(std::string_view s);

// Characters no reader may meet raw in what we write: controls but tab and
// line feed, CR, DEL, C1 (NEL among them), LS, PS, BOM and the two
// non-characters YAML excludes.
std::optional<std::uint32_t> raw_control(std::string_view s);

// The line (from 1) of the first key some mapping holds twice. Scalars count
// by text alone, whatever their style or tag (the null words are one key);
// an alias counts as the scalar it names, or by name; collections by their
// parts.
std::optional<std::uint32_t> duplicate_key_line(const YamlEvents& ev);

}  // namespace qm::harness
