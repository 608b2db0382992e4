// settings.yaml of the harness: the relay provider and the default model.
#pragma once

#include <yaml-cpp/yaml.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace qm::core {
struct App;
}

namespace qm::harness {

// Walks the mapping keys from root (inserting empty mappings where missing,
// looking through tags) and puts value in place as a whole. The mappings on
// the path are replaced by updated copies, so nothing is written through an
// alias into an anchored node. Fails when a value on the path is not a
// mapping.
std::expected<void, std::string> set_yaml_path(YAML::Node& root, const std::vector<std::string>& keys,
                                               const YAML::Node& value);

// Same data as a reader sees it: node kinds, scalar texts and their types
// (quoted is a string, plain is resolved), tags, key order.
bool same_yaml_data(const YAML::Node& a, const YAML::Node& b);

// One YAML document holding root's data; empty when the emitter fails.
std::string emit_yaml(const YAML::Node& root);

// The provider entry stored at llm-pi-ai/providers/nuvet-relay.
YAML::Node provider_settings(const std::string& relay_base_url);
// The mapping stored at agent-default-model.
YAML::Node default_model_settings();

// Rewrites settings.yaml in the home; nothing is written on any failure.
std::expected<void, std::string> write_provider_settings(const qm::core::App& app, const std::filesystem::path& home);

}  // namespace qm::harness
