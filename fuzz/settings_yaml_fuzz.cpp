// settings.yaml rewrite on any existing file: no crash; a success leaves a
// YAML file holding the relay provider and the default model, free of raw
// control characters, whose data a second rewrite leaves as it is; a failure
// leaves the file exactly as it was.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "harness/qel_home.h"
#include "harness/settings_yaml.h"
#include "harness/settings_yaml_compare.h"

namespace fs = std::filesystem;

namespace {

using qm::harness::YamlEvents;

// The value of key in the mapping at node i (aliases followed), or none.
std::optional<std::size_t> value_at(const YamlEvents& ev, std::optional<std::size_t> i, std::string_view key) {
  if (!i) return std::nullopt;
  const std::size_t m = ev.resolved(*i);
  if (ev.events[m].type != YAML_MAPPING_START_EVENT) return std::nullopt;
  for (std::size_t k = m + 1; k < ev.events[m].link; k = ev.after(ev.after(k))) {
    const auto& e = ev.events[ev.resolved(k)];
    if (e.type == YAML_SCALAR_EVENT && ev.text(e.value) == key) return ev.resolved(ev.after(k));
  }
  return std::nullopt;
}

bool is_mapping(const YamlEvents& ev, std::optional<std::size_t> i) {
  return i && ev.events[*i].type == YAML_MAPPING_START_EVENT;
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
    const YamlEvents& ev = doc->source;
    auto root = ev.root();
    auto provider = value_at(ev, value_at(ev, value_at(ev, root, "llm-pi-ai"), "providers"), "nuvet-relay");
    if (!is_mapping(ev, provider)) qm::fuzz::fail("provider entry missing after a rewrite:\n" + now);
    if (!is_mapping(ev, value_at(ev, root, "agent-default-model")))
      qm::fuzz::fail("default model missing after a rewrite:\n" + now);
    // The next start reads what this one wrote and has no data to change.
    auto again = qm::harness::write_provider_settings(*fa.app, home);
    if (!again) qm::fuzz::fail("a rewritten file is refused by the next rewrite: " + again.error() + "\n" + now);
    const std::string next = qm::fuzz::read_bytes(file);
    auto next_doc = qm::harness::parse_settings_yaml(next);
    if (!next_doc || !qm::harness::same_yaml_data(ev, next_doc->source))
      qm::fuzz::fail("a second rewrite changed the data:\n" + now + "\n---- became\n" + next);
  }
  // The start-up step around it never throws or crashes either.
  qm::fuzz::write_bytes(file, input);
  qm::harness::ensure_provider_settings(*fa.app, home);
  auto out = qm::fuzz::strays(parent, home, {});
  if (!out.empty()) qm::fuzz::fail("written outside the home: " + out.front().string());
  return 0;
}
