// settings.yaml: other keys and their order are kept; the provider entry and
// the default model are put back at every start.
#include "harness/settings_yaml.h"

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string_view>
#include <unordered_map>

#include <yaml-cpp/eventhandler.h>

#include "core/app.h"
#include "core/file_tree.h"
#include "core/text.h"
#include "harness/qel_home.h"

namespace qm::harness {

namespace fs = std::filesystem;

namespace {

// Counts documents and nothing else.
struct DocumentCounter : YAML::EventHandler {
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// The documents of a text, read only while there is at most one: yaml-cpp's
// LoadAll never ends on some malformed texts (it finds empty documents for
// ever), so the count stops at two. Throws YAML::Exception as Load does.
std::vector<YAML::Node> load_single_document(const std::string& text, std::size_t& count) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  DocumentCounter counter;
  count = 0;
  while (count < 2 && parser.HandleNextDocument(counter)) ++count;
  if (count != 1) return {};
  return {YAML::Load(text)};
}

bool is_blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// Node identity: yaml-cpp gives aliases the very node of their anchor and
// offers only is() to tell, so nodes are bucketed by their source position.
struct NodeIndex {
  std::vector<YAML::Node> nodes;
  std::unordered_map<std::size_t, std::vector<std::size_t>> by_pos;

  std::optional<std::size_t> find(const YAML::Node& n) const {
    auto it = by_pos.find(key(n));
    if (it == by_pos.end()) return std::nullopt;
    for (auto i : it->second) {
      if (nodes[i].is(n)) return i;
    }
    return std::nullopt;
  }
  std::size_t add(const YAML::Node& n) {
    nodes.push_back(n);
    by_pos[key(n)].push_back(nodes.size() - 1);
    return nodes.size() - 1;
  }
  static std::size_t key(const YAML::Node& n) { return static_cast<std::size_t>(n.Mark().pos); }
};

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (s == w) return true;
  }
  return false;
}

// Whether a plain scalar with this text could read as something other than
// a string. A superset of YAML 1.1 and 1.2 (the harness's reader is not
// ours): null and boolean words, and anything that starts like a number.
bool plain_reads_as_other_type(std::string_view s) {
  if (one_of(s, {"", "~", "null", "Null", "NULL"})) return true;
  if (one_of(s, {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "true", "True", "TRUE", "false", "False",
                 "FALSE", "on", "On", "ON", "off", "Off", "OFF"}))
    return true;
  std::string_view rest = s;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
  if (one_of(rest, {".inf", ".Inf", ".INF"}) || one_of(s, {".nan", ".NaN", ".NAN"})) return true;
  if (rest.starts_with(".")) rest.remove_prefix(1);
  return !rest.empty() && rest.front() >= '0' && rest.front() <= '9';
}

// A scalar's type as its reader sees it: quoted ("!") and our own untagged
// values are strings; a plain one ("?") is resolved from its text.
std::string scalar_kind(const YAML::Node& n) {
  const std::string& tag = n.Tag();
  if (tag.empty() || tag == "!") return "str";
  if (tag == "?") return plain_reads_as_other_type(n.Scalar()) ? "plain:" + n.Scalar() : "str";
  return tag;
}

std::string collection_tag(const YAML::Node& n) {
  const std::string& tag = n.Tag();
  return (tag.empty() || tag == "?" || tag == "!") ? std::string() : tag;
}

bool same_data(const YAML::Node& a, const YAML::Node& b, NodeIndex& seen) {
  if (a.Type() != b.Type()) return false;
  switch (a.Type()) {
    case YAML::NodeType::Undefined:
      return true;
    case YAML::NodeType::Null:
      return collection_tag(a) == collection_tag(b);
    case YAML::NodeType::Scalar:
      return scalar_kind(a) == scalar_kind(b) && a.Scalar() == b.Scalar();
    case YAML::NodeType::Sequence:
    case YAML::NodeType::Map:
      break;
  }
  // An alias cycle meets itself again; its first visit compares it.
  if (seen.find(a)) return true;
  seen.add(a);
  if (collection_tag(a) != collection_tag(b) || a.size() != b.size()) return false;
  auto ia = a.begin();
  auto ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    if (a.IsMap()) {
      if (!same_data(ia->first, ib->first, seen) || !same_data(ia->second, ib->second, seen)) return false;
    } else if (!same_data(*ia, *ib, seen)) {
      return false;
    }
  }
  return ia == a.end() && ib == b.end();
}

// The map at `node` with keys[i] set, built anew: every node on the path is
// a fresh copy holding the same children, so an anchored node that the path
// reaches through an alias keeps its data for its other users.
std::expected<YAML::Node, std::string> with_value_at(const YAML::Node& node, const std::vector<std::string>& keys,
                                                     std::size_t i, const YAML::Node& value,
                                                     const std::string& walked) {
  // Tags ride on the node itself in yaml-cpp, so a tagged mapping is walked
  // like any other.
  if (!node.IsMap()) return std::unexpected(walked.empty() ? std::string("根节点不是映射") : walked + " 不是映射");
  const std::string here = walked.empty() ? keys[i] : walked + "." + keys[i];
  auto inner = [&](const YAML::Node& child) -> std::expected<YAML::Node, std::string> {
    if (i + 1 == keys.size()) return value;
    return with_value_at(child, keys, i + 1, value, here);
  };
  YAML::Node copy(YAML::NodeType::Map);
  copy.SetTag(node.Tag());
  copy.SetStyle(node.Style());
  bool found = false;
  for (auto it = node.begin(); it != node.end(); ++it) {
    YAML::Node v;
    v.reset(it->second);
    if (!found && it->first.IsScalar() && it->first.Scalar() == keys[i]) {
      found = true;
      auto r = inner(it->second);
      if (!r) return r;
      v.reset(*r);
    }
    copy.force_insert(it->first, v);
  }
  if (!found) {
    auto r = inner(YAML::Node(YAML::NodeType::Map));
    if (!r) return r;
    copy.force_insert(keys[i], *r);
  }
  return copy;
}

// Emits the tree with each string scalar quoted where its plain form would
// read as another type, plain scalars left plain, and shared nodes written
// once with an anchor and then as aliases.
struct Writer {
  YAML::Emitter& out;
  NodeIndex index;
  std::vector<int> uses;
  std::vector<int> anchor;  // 0: not written yet

  int anchors = 0;

  // Only collections are shared: a scalar written twice is the same data,
  // and it keeps the output free of aliases as keys.
  void count(const YAML::Node& n) {
    if (!n.IsMap() && !n.IsSequence()) return;
    if (auto i = index.find(n)) {
      ++uses[*i];
      return;
    }
    index.add(n);
    uses.push_back(1);
    anchor.push_back(0);
    if (n.IsMap()) {
      for (auto it = n.begin(); it != n.end(); ++it) {
        count(it->first);
        count(it->second);
      }
    } else if (n.IsSequence()) {
      for (auto it = n.begin(); it != n.end(); ++it) count(*it);
    }
  }

  void emit(const YAML::Node& n) {
    int name = 0;
    if (n.IsMap() || n.IsSequence()) {
      auto i = *index.find(n);
      if (anchor[i] != 0) {
        out << YAML::Alias("a" + std::to_string(anchor[i]));
        return;
      }
      if (uses[i] > 1) name = anchor[i] = ++anchors;
    }
    const std::string tag = n.IsScalar() ? (scalar_kind(n) == n.Tag() ? n.Tag() : "") : collection_tag(n);
    if (!tag.empty()) out << YAML::VerbatimTag(tag);
    if (name != 0) out << YAML::Anchor("a" + std::to_string(name));
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        out << YAML::Null;
        break;
      case YAML::NodeType::Scalar:
        if (n.Tag() != "?" && plain_reads_as_other_type(n.Scalar())) out << YAML::DoubleQuoted;
        out << n.Scalar();
        break;
      case YAML::NodeType::Sequence:
        if (n.Style() == YAML::EmitterStyle::Flow) out << YAML::Flow;
        out << YAML::BeginSeq;
        for (auto it = n.begin(); it != n.end(); ++it) emit(*it);
        out << YAML::EndSeq;
        break;
      case YAML::NodeType::Map:
        if (n.Style() == YAML::EmitterStyle::Flow) out << YAML::Flow;
        out << YAML::BeginMap;
        for (auto it = n.begin(); it != n.end(); ++it) {
          out << YAML::Key;
          emit(it->first);
          out << YAML::Value;
          emit(it->second);
        }
        out << YAML::EndMap;
        break;
    }
  }
};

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
    auto updated = with_value_at(root, keys, 0, value, "");
    if (!updated) return std::unexpected(updated.error());
    root.reset(*updated);
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

bool same_yaml_data(const YAML::Node& a, const YAML::Node& b) {
  NodeIndex seen;
  return same_data(a, b, seen);
}

std::string emit_yaml(const YAML::Node& root) {
  YAML::Emitter out;
  Writer w{out, {}, {}, {}, 0};
  w.count(root);
  w.emit(root);
  if (!out.good()) return {};
  return std::string(out.c_str()) + "\n";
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
  if (!core::is_valid_utf8(text)) return std::unexpected(std::string("settings.yaml 不是有效的 UTF-8 文本"));

  try {
    YAML::Node root;
    if (is_blank(text)) {
      root = YAML::Node(YAML::NodeType::Map);
    } else {
      std::vector<YAML::Node> docs;
      std::size_t count = 0;
      try {
        docs = load_single_document(text, count);
      } catch (const YAML::Exception& e) {
        return std::unexpected("settings.yaml 解析失败:" + std::string(e.what()));
      }
      // Writing back one document would drop the others.
      if (count > 1) return std::unexpected(std::string("settings.yaml 含有多个 YAML 文档,只改写单个文档的文件"));
      if (!docs.empty()) root.reset(docs.front());
    }
    if (auto r = set_yaml_path(root, {"llm-pi-ai", "providers", "nuvet-relay"},
                               provider_settings(app.settings.relay_base_url));
        !r)
      return std::unexpected("settings.yaml 结构异常:" + r.error());
    if (auto r = set_yaml_path(root, {"agent-default-model"}, default_model_settings()); !r)
      return std::unexpected("settings.yaml 结构异常:" + r.error());

    std::string doc = emit_yaml(root);
    if (doc.empty()) return std::unexpected(std::string("settings.yaml 生成失败"));
    // The file must read back as the data we meant to write (the emitter
    // has forms it cannot read back, such as tagged complex keys); otherwise
    // the user's settings stay as they were.
    std::vector<YAML::Node> back;
    std::size_t count = 0;
    try {
      back = load_single_document(doc, count);
    } catch (const YAML::Exception& e) {
      return std::unexpected("settings.yaml 生成失败:" + std::string(e.what()));
    }
    if (back.size() != 1 || !same_yaml_data(root, back.front()))
      return std::unexpected(std::string("settings.yaml 生成失败:写出的内容读回后与原数据不符"));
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
