// What makes a settings.yaml unsafe to rewrite before any YAML is read, and
// what the written text must never hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "harness/settings_yaml_events.h"

namespace qm::harness {

struct TextFault {
  enum Kind {
    not_utf8,
    // What YAML does not allow in a stream at all (controls but tab and the
    // line breaks, DEL, C1 but NEL, the two non-characters, a BOM past the
    // start).
    non_printable,
    // NEL, LS or PS raw: YAML 1.1 readers (libyaml among them) take them as
    // line breaks, YAML 1.2 readers as characters of the text.
    one_version_break,
    // What no reader may meet raw in what we write: controls but tab and
    // line feed, CR, DEL, C1 (NEL among them), LS, PS, BOM and the two
    // non-characters YAML excludes.
    raw_control,
  } kind;
  std::uint32_t code_point = 0;  // the first one of its kind
};

// Why a text read in cannot be rewritten safely, in one pass; a text that
// is not UTF-8 anywhere is that first, then one holding a non-printable.
std::optional<TextFault> read_text_fault(std::string_view s);

// Why a text written cannot be kept: not UTF-8 anywhere, else its first raw
// control.
std::optional<TextFault> written_text_fault(std::string_view s);

// The line (from 1) of the first key some mapping holds twice. Scalars count
// by text alone, whatever their style or tag (the null words are one key);
// an alias counts as the scalar it names, or by name; collections by their
// parts.
std::optional<std::uint32_t> duplicate_key_line(const YamlEvents& ev);

}  // namespace qm::harness
