// settings.yaml rewrite on any existing file: no crash; a success leaves a
// YAML file holding the relay provider and the default model, free of raw
// control characters, whose data a second rewrite leaves as it is; a failure
// leaves the file exactly as it was.
#include <libfyaml.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "harness/qel_home.h"
#include "harness/settings_yaml.h"

namespace fs = std::filesystem;

namespace {

fy_node* value_at(fy_node* n, const char* key) {
  if (!n || !fy_node_is_mapping(n)) return nullptr;
  return fy_node_mapping_lookup_by_string(n, key, FY_NT);
}

bool has_raw_control(const std::string& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    auto next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F || (c == 0xC2 && next >= 0x80 && next < 0xA0)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  static fs::path app_root = qm::fuzz::fresh_dir("app");
  static qm::fuzz::FuzzApp fa(app_root);

  fs::path parent = qm::fuzz::fresh_dir("yaml");
  fs::path home = parent / "home";
  fs::create_directories(home);
  fs::path file = home / "settings.yaml";
  qm::fuzz::write_bytes(file, input);

  auto written = qm::harness::write_provider_settings(*fa.app, home);
  std::string now = qm::fuzz::read_bytes(file);
  if (!written) {
    if (now != input) qm::fuzz::fail("a failed rewrite changed settings.yaml: " + written.error());
  } else {
    if (has_raw_control(now)) qm::fuzz::fail("a raw control character was written:\n" + now);
    auto doc = qm::harness::parse_settings_yaml(now);
    if (!doc) qm::fuzz::fail("the rewritten file does not parse: " + doc.error() + "\n" + now);
    fy_node* root = fy_document_root(doc->get());
    fy_node* provider = value_at(value_at(value_at(root, "llm-pi-ai"), "providers"), "nuvet-relay");
    if (!provider || !fy_node_is_mapping(provider)) qm::fuzz::fail("provider entry missing after a rewrite:\n" + now);
    fy_node* model = value_at(root, "agent-default-model");
    if (!model || !fy_node_is_mapping(model)) qm::fuzz::fail("default model missing after a rewrite:\n" + now);
    // The next start reads what this one wrote and has no data to change
    // (libfyaml may pick another block-scalar header for the same text).
    auto again = qm::harness::write_provider_settings(*fa.app, home);
    if (!again) qm::fuzz::fail("a rewritten file is refused by the next rewrite: " + again.error() + "\n" + now);
    const std::string next = qm::fuzz::read_bytes(file);
    auto next_doc = qm::harness::parse_settings_yaml(next);
    if (!next_doc || !qm::harness::same_yaml_data(root, fy_document_root(next_doc->get())))
      qm::fuzz::fail("a second rewrite changed the data:\n" + now + "\n---- became\n" + next);
  }
  // The start-up step around it never throws or crashes either.
  qm::fuzz::write_bytes(file, input);
  qm::harness::ensure_provider_settings(*fa.app, home);
  auto out = qm::fuzz::strays(parent, home, {});
  if (!out.empty()) qm::fuzz::fail("written outside the home: " + out.front().string());
  return 0;
}
