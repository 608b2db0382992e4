// settings.yaml of the harness: the relay provider and the default model.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct fy_document;
struct fy_node;

namespace qm::core {
struct App;
}

namespace qm::harness {

struct YamlDocumentFree {
  void operator()(fy_document* doc) const;
};
using YamlDocument = std::unique_ptr<fy_document, YamlDocumentFree>;

// The largest settings.yaml read: the YAML reader's peak memory grows with the
// text (about 350 bytes per byte of unclosed brackets).
inline constexpr std::size_t kMaxSettingsBytes = 128 * 1024;
// The trial rewrite in a child process is ended after this long; a real one
// takes well under a second at the size bound.
inline constexpr int kRewriteBoundMs = 10'000;

// A text holding exactly one YAML document; blank text gives an empty
// mapping. Fails with the reader's message, or on a second document, or on an
// alias without an anchor before it.
std::expected<YamlDocument, std::string> parse_settings_yaml(std::string_view text);

// Walks the mapping keys from the document's root (inserting empty mappings
// at the end where missing, looking through tags) and puts value, a node of
// the same document not placed yet, in place as a whole. A mapping reached
// through an alias is replaced by a fresh copy, so nothing is written into an
// anchored node that others still read. Fails, changing nothing, when a value
// on the path is not a mapping, holds the key twice or a merge key, or when a
// node it would change or drop is anchored and aliased elsewhere.
std::expected<void, std::string> set_yaml_path(fy_document* doc, const std::vector<std::string>& keys,
                                               fy_node* value);

// Same data as a reader sees it: node kinds, scalar texts and whether they
// may resolve to another type (plain and untagged), tags, aliases followed,
// key order. A null node equals an empty plain scalar, the plain null words
// equal each other, and a plain scalar that no schema reads as another type
// equals the quoted string.
bool same_yaml_data(fy_node* a, fy_node* b);

// The document as YAML text, checked by reading it back: the same data, the
// same %YAML directive, valid UTF-8 and no raw control character.
std::expected<std::string, std::string> emit_settings_yaml(fy_document* doc);

// The provider entry stored at llm-pi-ai/providers/nuvet-relay, and the
// mapping stored at agent-default-model, as nodes of doc.
fy_node* provider_settings(fy_document* doc, const std::string& relay_base_url);
fy_node* default_model_settings(fy_document* doc);

// Rewrites settings.yaml in the home; nothing is written on any failure. The
// rewrite is tried in a child process first: the YAML library may crash on a
// malformed file, which then only fails the step.
std::expected<void, std::string> write_provider_settings(const qm::core::App& app, const std::filesystem::path& home);

}  // namespace qm::harness
