// settings.yaml of the harness: the relay provider and the default model.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "harness/settings_yaml_path.h"

namespace qm::core {
struct App;
}

namespace qm::harness {

// The largest settings.yaml read, and written: the next start must read it.
inline constexpr std::size_t kMaxSettingsBytes = 128 * 1024;

// A text holding exactly one YAML document, read once; blank text gives an
// empty mapping. Fails with the reader's message, on a second document, on
// duplicate keys or on an alias without an anchor before it.
std::expected<SettingsDocument, std::string> parse_settings_yaml(std::string_view text);

// The value a YAML text holds, for set_yaml_path.
std::expected<YamlEvents, std::string> yaml_value(std::string_view text);

// The document with its new values as YAML text, checked by one reading of
// the text: the same data, the same %YAML directive, valid UTF-8, no raw
// control character and within the size bound.
std::expected<std::string, std::string> emit_settings_yaml(const SettingsDocument& doc);

// The provider entry stored at llm-pi-ai/providers/nuvet-relay, and the
// mapping stored at agent-default-model.
YamlEvents provider_settings(const std::string& relay_base_url);
YamlEvents default_model_settings();

// The text of a settings.yaml with the provider entry and the default model
// put in place, everything else kept; fails when it cannot be rewritten
// safely.
std::expected<std::string, std::string> rewrite_settings_text(std::string_view text, const std::string& relay_base_url);

// Rewrites settings.yaml in the home; nothing is written on any failure.
std::expected<void, std::string> write_provider_settings(const qm::core::App& app, const std::filesystem::path& home);

}  // namespace qm::harness
