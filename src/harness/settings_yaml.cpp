// settings.yaml: other keys and their order are kept; the provider entry and
// the default model are put back at every start.
#include "harness/settings_yaml.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/app.h"
#include "core/file_tree.h"
#include "harness/qel_home.h"

namespace qm::harness {

namespace fs = std::filesystem;

namespace {

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

bool is_blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

YAML::Node model(const char* id, const char* name, std::vector<std::string> input) {
  YAML::Node m(YAML::NodeType::Map);
  m["id"] = id;
  m["name"] = name;
  YAML::Node in(YAML::NodeType::Sequence);
  for (auto& s : input) in.push_back(s);
  m["input"] = in;
  return m;
}

}  // namespace

std::expected<void, std::string> set_yaml_path(YAML::Node& root, const std::vector<std::string>& keys,
                                               const YAML::Node& value) {
  try {
    // Tags ride on the node itself in yaml-cpp, so a tagged mapping is
    // walked like any other.
    YAML::Node cur = root;
    std::string walked;
    for (const auto& key : keys) {
      if (!cur.IsMap()) {
        return std::unexpected(walked.empty() ? std::string("根节点不是映射") : walked + " 不是映射");
      }
      YAML::Node next = cur[key];
      if (!next.IsDefined()) {
        cur[key] = YAML::Node(YAML::NodeType::Map);
        next = cur[key];
      }
      cur.reset(next);
      walked += walked.empty() ? key : "." + key;
    }
    cur = value;
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

YAML::Node provider_settings(const std::string& relay_base_url) {
  YAML::Node p(YAML::NodeType::Map);
  p["displayName"] = "Quillmoth Router";
  p["apiKeyEnv"] = "NUVET_RELAY_KEY";
  p["api"] = "openai-completions";
  p["baseURL"] = relay_base_url;
  YAML::Node models(YAML::NodeType::Sequence);
  models.push_back(model("deepseek-v4-flash", "DeepSeek V4 Flash", {"text"}));
  models.push_back(model("glm-5.3-flash", "GLM 5.3 Flash (Nuvetra)", {"text"}));
  models.push_back(model("MiniMax-M3", "MiniMax M3(识图直连)", {"text", "image"}));
  p["models"] = models;
  return p;
}

YAML::Node default_model_settings() {
  YAML::Node m(YAML::NodeType::Map);
  m["provider"] = "nuvet-relay";
  m["model"] = "deepseek-v4-flash";
  return m;
}

std::expected<void, std::string> write_provider_settings(const core::App& app, const fs::path& home) {
  const fs::path file = home / "settings.yaml";
  std::string text;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(file, ec))) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected("settings.yaml 读取失败:" + core::io_error_text(std::error_code(errno, std::generic_category())));
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::unexpected(std::string("settings.yaml 读取失败"));
    text = ss.str();
  }
  if (!is_valid_utf8(text)) return std::unexpected(std::string("settings.yaml 不是有效的 UTF-8 文本"));

  try {
    YAML::Node root;
    if (is_blank(text)) {
      root = YAML::Node(YAML::NodeType::Map);
    } else {
      try {
        root = YAML::Load(text);
      } catch (const YAML::Exception& e) {
        return std::unexpected("settings.yaml 解析失败:" + std::string(e.what()));
      }
    }
    if (auto r = set_yaml_path(root, {"llm-pi-ai", "providers", "nuvet-relay"},
                               provider_settings(app.settings.relay_base_url));
        !r)
      return std::unexpected("settings.yaml 结构异常:" + r.error());
    if (auto r = set_yaml_path(root, {"agent-default-model"}, default_model_settings()); !r)
      return std::unexpected("settings.yaml 结构异常:" + r.error());

    YAML::Emitter out;
    out << root;
    if (!out.good()) return std::unexpected("settings.yaml 生成失败:" + out.GetLastError());
    std::string doc = out.c_str();
    doc += "\n";
    // The emitter can write forms it cannot read back (complex keys with
    // tags); such a file would lose the user's settings, so keep the old one.
    try {
      (void)YAML::Load(doc);
    } catch (const YAML::Exception& e) {
      return std::unexpected("settings.yaml 生成失败:" + std::string(e.what()));
    }
    return core::write_file_atomic(file, doc);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

void ensure_provider_settings(const core::App& app, const fs::path& home) {
  if (auto r = write_provider_settings(app, home); !r) {
    std::string line = "ensure_provider_settings: " + r.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

}  // namespace qm::harness
