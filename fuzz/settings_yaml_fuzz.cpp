// settings.yaml rewrite on any existing file: no crash; a success leaves a
// YAML file holding the relay provider and the default model, a failure
// leaves the file exactly as it was.
#include <cstddef>
#include <cstdint>
#include <string>

#include <yaml-cpp/yaml.h>

#include "fuzz_support.h"
#include "harness/qel_home.h"
#include "harness/settings_yaml.h"

namespace fs = std::filesystem;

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
    YAML::Node root;
    try {
      root = YAML::Load(now);
    } catch (const std::exception& e) {
      qm::fuzz::fail(std::string("the rewritten file does not parse: ") + e.what() + "\n" + now);
    }
    try {
      YAML::Node provider = root["llm-pi-ai"]["providers"]["nuvet-relay"];
      if (!provider || !provider.IsMap()) qm::fuzz::fail("provider entry missing after a rewrite:\n" + now);
      if (!root["agent-default-model"] || !root["agent-default-model"].IsMap())
        qm::fuzz::fail("default model missing after a rewrite:\n" + now);
    } catch (const std::exception& e) {
      qm::fuzz::fail(std::string("the rewritten file has no mapping path: ") + e.what() + "\n" + now);
    }
  }
  // The start-up step around it never throws or crashes either.
  qm::fuzz::write_bytes(file, input);
  qm::harness::ensure_provider_settings(*fa.app, home);
  auto out = qm::fuzz::strays(parent, home, {});
  if (!out.empty()) qm::fuzz::fail("written outside the home: " + out.front().string());
  return 0;
}
