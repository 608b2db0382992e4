// settings.yaml: other keys and their order are kept; the provider entry and
// the default model are put back at every start. The file's events pass
// from libyaml's parser to its emitter, so a value the client does not own
// keeps its style, tag and anchor; only the two values on the paths change.
#include "harness/settings_yaml.h"

#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include "base/console.h"
#include "base/text.h"
#include "base/try.h"
#include "core/app.h"
#include "core/file_tree.h"
#include "harness/qel_home.h"
#include "harness/settings_yaml_checks.h"
#include "harness/settings_yaml_compare.h"
#include "harness/settings_yaml_emit.h"
#include "harness/settings_yaml_scalars.h"

namespace qm::harness {

namespace fs = std::filesystem;

namespace {

bool is_blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// One document holding an empty block mapping.
YamlEvents empty_mapping() {
  YamlEvents ev;
  for (auto type : {YAML_STREAM_START_EVENT, YAML_DOCUMENT_START_EVENT, YAML_MAPPING_START_EVENT,
                    YAML_MAPPING_END_EVENT, YAML_DOCUMENT_END_EVENT, YAML_STREAM_END_EVENT}) {
    YamlEvent e;
    e.type = type;
    e.implicit = true;
    if (type == YAML_MAPPING_START_EVENT) e.style = YAML_BLOCK_MAPPING_STYLE;
    ev.events.push_back(e);
  }
  (void)link_yaml_events(ev);
  return ev;
}

std::string code_point(std::uint32_t cp) {
  char code[16];
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(cp));
  return code;
}

}  // namespace

std::expected<SettingsDocument, std::string> parse_settings_yaml(std::string_view text) {
  if (is_blank(text)) return SettingsDocument{empty_mapping(), {}};
  auto ev = read_yaml_events(text);
  if (!ev) {
    // Writing back one document would drop the others.
    if (ev.error().kind == YamlReadError::several_documents)
      return std::unexpected(std::string("settings.yaml 含有多个 YAML 文档,只改写单个文档的文件"));
    return std::unexpected("settings.yaml 解析失败:" + ev.error().message);
  }
  // Readers differ on which of the two counts.
  if (auto line = duplicate_key_line(*ev))
    return std::unexpected("settings.yaml 含有重复的键(第 " + std::to_string(*line) + " 行),只改写没有重复键的文件");
  return SettingsDocument{std::move(*ev), {}};
}

std::expected<YamlEvents, std::string> yaml_value(std::string_view text) {
  auto ev = read_yaml_events(text);
  if (!ev) return std::unexpected(ev.error().message);
  if (!ev->root()) return std::unexpected(std::string("没有值"));
  return std::move(*ev);
}

std::expected<std::string, std::string> emit_settings_yaml(const SettingsDocument& doc) {
  const YamlEvents& src = doc.source;
  YamlWriter writer(src.version, src.tag_directives, src.arena.size() + src.events.size() * 4 + 1024);
  (void)each_edited_event(doc, [&](const YamlEventView& e) { return writer.put(e); });
  auto text = writer.finish();
  if (!text) return std::unexpected("settings.yaml 生成失败:" + text.error());
  // The next start must be able to read it.
  if (text->size() > kMaxSettingsBytes)
    return std::unexpected("settings.yaml 生成失败:写出的内容超过 " + std::to_string(kMaxSettingsBytes / 1024) + " KiB");
  if (auto fault = written_text_fault(*text)) {
    if (fault->kind == TextFault::not_utf8)
      return std::unexpected(std::string("settings.yaml 生成失败:写出的内容不是有效的 UTF-8"));
    return std::unexpected("settings.yaml 生成失败:写出的内容含有未转义的控制字符 " + code_point(fault->code_point));
  }
  // The file must read back as the data we meant to write; otherwise the
  // user's settings stay as they were. The text is read again on its own,
  // and each event it gives is compared with the one planned, as both come:
  // neither is ever held as a whole.
  YamlReader back(*text);
  std::optional<YamlReadError> unread;
  YamlEventView y;
  const bool same = each_edited_event(doc, [&](const YamlEventView& x) {
    if (auto read = back.next(y); !read) {
      unread = std::move(read.error());
      return false;
    }
    // A text that ends early gives its end again, which no planned event
    // but the last matches; one that goes on fails the planned end.
    return same_yaml_event(x, y);
  });
  if (unread) {
    return std::unexpected("settings.yaml 生成失败:" + (unread->kind == YamlReadError::several_documents
                                                          ? std::string("读回时有多个文档")
                                                          : unread->message));
  }
  if (!same) return std::unexpected(std::string("settings.yaml 生成失败:写出的内容读回后与原数据不符"));
  // A %YAML directive tells every later reader which rules the file follows.
  if (src.version && back.version() != src.version)
    return std::unexpected(std::string("settings.yaml 生成失败:%YAML 指令没有保留"));
  return std::move(*text);
}

namespace {

// A value the client owns, built as the events a parse of it would give:
// plain where a plain scalar reads as the same string, else double quoted.
class ValueBuilder {
 public:
  ValueBuilder() {
    ev_.events.reserve(64);
    ev_.arena.reserve(512);
    add(YAML_STREAM_START_EVENT);
    add(YAML_DOCUMENT_START_EVENT).implicit = true;
  }
  ValueBuilder& begin(yaml_event_type_t type) {
    YamlEvent& e = add(type);
    e.implicit = true;
    e.style = type == YAML_MAPPING_START_EVENT ? static_cast<std::uint8_t>(YAML_BLOCK_MAPPING_STYLE)
                                               : static_cast<std::uint8_t>(YAML_BLOCK_SEQUENCE_STYLE);
    return *this;
  }
  ValueBuilder& end(yaml_event_type_t type) {
    add(type);
    return *this;
  }
  ValueBuilder& scalar(std::string_view s, bool quoted = false) {
    const bool plain = !quoted && plain_reads_as_is(s);
    YamlEvent& e = add(YAML_SCALAR_EVENT);
    e.value = ev_.add_text(s);
    e.style = plain ? YAML_PLAIN_SCALAR_STYLE : YAML_DOUBLE_QUOTED_SCALAR_STYLE;
    e.plain_implicit = plain;
    e.quoted_implicit = !plain;
    return *this;
  }
  ValueBuilder& entry(std::string_view key, std::string_view value, bool quoted = false) {
    return scalar(key).scalar(value, quoted);
  }
  YamlEvents done() {
    add(YAML_DOCUMENT_END_EVENT).implicit = true;
    add(YAML_STREAM_END_EVENT);
    (void)link_yaml_events(ev_);
    return std::move(ev_);
  }

 private:
  YamlEvent& add(yaml_event_type_t type) {
    YamlEvent e;
    e.type = type;
    ev_.events.push_back(e);
    return ev_.events.back();
  }
  YamlEvents ev_;
};

}  // namespace

YamlEvents provider_settings(const std::string& relay_base_url) {
  struct Model {
    const char* id;
    const char* name;
    std::vector<const char*> input;
  };
  const Model models[] = {
      {"deepseek-v4-flash", "DeepSeek V4 Flash", {"text"}},
      {"glm-5.3-flash", "GLM 5.3 Flash (Nuvetra)", {"text"}},
      {"MiniMax-M3", "MiniMax M3(识图直连)", {"text", "image"}},
  };
  ValueBuilder b;
  b.begin(YAML_MAPPING_START_EVENT)
      .entry("displayName", "Quillmoth Router")
      .entry("apiKeyEnv", "NUVET_RELAY_KEY")
      .entry("api", "openai-completions")
      .entry("baseURL", relay_base_url, true)
      .scalar("models")
      .begin(YAML_SEQUENCE_START_EVENT);
  for (const auto& m : models) {
    b.begin(YAML_MAPPING_START_EVENT).entry("id", m.id).entry("name", m.name).scalar("input").begin(YAML_SEQUENCE_START_EVENT);
    for (const char* in : m.input) b.scalar(in);
    b.end(YAML_SEQUENCE_END_EVENT).end(YAML_MAPPING_END_EVENT);
  }
  b.end(YAML_SEQUENCE_END_EVENT).end(YAML_MAPPING_END_EVENT);
  return b.done();
}

YamlEvents default_model_settings() {
  ValueBuilder b;
  b.begin(YAML_MAPPING_START_EVENT)
      .entry("provider", "nuvet-relay")
      .entry("model", "deepseek-v4-flash")
      .end(YAML_MAPPING_END_EVENT);
  return b.done();
}

std::expected<std::string, std::string> rewrite_settings_text(std::string_view text, const std::string& relay_base_url) {
  if (auto fault = read_text_fault(text)) {
    switch (fault->kind) {
      case TextFault::not_utf8:
        return std::unexpected(std::string("settings.yaml 不是有效的 UTF-8 文本"));
      case TextFault::non_printable:
        return std::unexpected(std::string("settings.yaml 解析失败:含有 YAML 不允许的控制字符"));
      default:
        return std::unexpected("settings.yaml 解析失败:含有 YAML 1.1 与 1.2 读法不同的换行符 " +
                               code_point(fault->code_point));
    }
  }
  auto doc = QM_TRY(parse_settings_yaml(text));
  if (auto r = set_yaml_path(doc, {"llm-pi-ai", "providers", "nuvet-relay"}, provider_settings(relay_base_url)); !r)
    return std::unexpected("settings.yaml 结构异常:" + r.error());
  if (auto r = set_yaml_path(doc, {"agent-default-model"}, default_model_settings()); !r)
    return std::unexpected("settings.yaml 结构异常:" + r.error());
  return emit_settings_yaml(doc);
}

std::expected<void, std::string> write_provider_settings(const core::App& app, const fs::path& home) {
  const fs::path file = home / "settings.yaml";
  std::string text;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(file, ec))) {
    // Others write in the home: a FIFO or device there must not block a start.
    auto read = base::read_regular_file(file, kMaxSettingsBytes);
    if (!read) return std::unexpected("settings.yaml 读取失败:" + read.error());
    text = std::move(*read);
  }
  auto out = QM_TRY(rewrite_settings_text(text, app.settings.relay_base_url));
  return core::write_file_atomic(file, out);
}

void ensure_provider_settings(const core::App& app, const fs::path& home) {
  if (auto r = write_provider_settings(app, home); !r) base::print_line("ensure_provider_settings: " + r.error());
}

}  // namespace qm::harness
