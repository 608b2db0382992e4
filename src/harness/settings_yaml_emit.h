// YAML text from events, through libyaml's emitter.
#pragma once

#include <expected>
#include <string>

#include "harness/settings_yaml_events.h"

namespace qm::harness {

// The events as text: UTF-8 written as it is (only what is not printable
// escaped), lines never folded, two spaces of indent. Each scalar keeps its
// style unless the emitter cannot write its text in it.
std::expected<std::string, std::string> emit_yaml_events(const YamlEvents& ev);

}  // namespace qm::harness
