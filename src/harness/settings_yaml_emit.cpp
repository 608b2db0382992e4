#include "harness/settings_yaml_emit.h"

#include <cstdlib>
#include <cstring>

namespace qm::harness {

namespace {

int append(void* data, unsigned char* buffer, std::size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

// A copy the emitter frees with the event (libyaml allocates with malloc
// and frees with free), or null for no text. Sets failed when out of memory.
yaml_char_t* owned(std::string_view s, bool& failed) {
  if (!is_set(s)) return nullptr;
  auto* p = static_cast<yaml_char_t*>(std::malloc(s.size() + 1));
  if (!p) {
    failed = true;
    return nullptr;
  }
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

}  // namespace

YamlWriter::YamlWriter(const std::optional<std::pair<int, int>>& version, const std::vector<YamlTagDirective>& tags,
                       std::size_t expected_size)
    : version_(version), tags_(tags) {
  if (!yaml_emitter_initialize(&emitter_)) {
    error_ = "无法创建 YAML 写出器";
    return;
  }
  ready_ = true;
  out_.reserve(expected_size);
  yaml_emitter_set_output(&emitter_, append, &out_);
  yaml_emitter_set_unicode(&emitter_, 1);
  // No folding: a long line stays one line.
  yaml_emitter_set_width(&emitter_, -1);
  yaml_emitter_set_indent(&emitter_, 2);
  yaml_emitter_set_break(&emitter_, YAML_LN_BREAK);
}

YamlWriter::~YamlWriter() {
  if (ready_) yaml_emitter_delete(&emitter_);
}

bool YamlWriter::put(const YamlEventView& e) {
  if (!error_.empty()) return false;
  yaml_event_t out;
  std::memset(&out, 0, sizeof out);
  bool failed = false;
  // The texts are valid UTF-8 as read or built (and the whole text is
  // checked once written), so events with node texts are filled in here
  // rather than through the initializers, which check each text again.
  // A sequence's and a mapping's start carry the same fields.
  auto fill_start = [&](auto& start) {
    start.anchor = owned(e.anchor, failed);
    start.tag = owned(e.tag, failed);
    start.implicit = e.implicit;
    start.style = static_cast<decltype(start.style)>(e.style);
  };
  switch (e.type) {
    case YAML_STREAM_START_EVENT:
      failed = !yaml_stream_start_event_initialize(&out, YAML_UTF8_ENCODING);
      break;
    case YAML_STREAM_END_EVENT:
      failed = !yaml_stream_end_event_initialize(&out);
      break;
    case YAML_DOCUMENT_START_EVENT: {
      std::vector<yaml_tag_directive_t> tags;
      for (const auto& t : tags_) {
        tags.push_back({reinterpret_cast<yaml_char_t*>(const_cast<char*>(t.handle.c_str())),
                        reinterpret_cast<yaml_char_t*>(const_cast<char*>(t.prefix.c_str()))});
      }
      yaml_version_directive_t version{};
      if (version_) version = {version_->first, version_->second};
      failed = !yaml_document_start_event_initialize(&out, version_ ? &version : nullptr, tags.data(),
                                                     tags.data() + tags.size(), e.implicit);
      break;
    }
    case YAML_DOCUMENT_END_EVENT:
      failed = !yaml_document_end_event_initialize(&out, e.implicit);
      break;
    case YAML_ALIAS_EVENT:
      out.type = YAML_ALIAS_EVENT;
      out.data.alias.anchor = owned(e.anchor, failed);
      failed = failed || !out.data.alias.anchor;
      break;
    case YAML_SCALAR_EVENT:
      out.type = YAML_SCALAR_EVENT;
      out.data.scalar.anchor = owned(e.anchor, failed);
      out.data.scalar.tag = owned(e.tag, failed);
      out.data.scalar.value =
          owned(is_set(e.value) ? e.value : std::string_view(""), failed);
      out.data.scalar.length = e.value.size();
      out.data.scalar.plain_implicit = e.plain_implicit;
      out.data.scalar.quoted_implicit = e.quoted_implicit;
      out.data.scalar.style = static_cast<yaml_scalar_style_t>(e.style);
      break;
    case YAML_SEQUENCE_START_EVENT:
      out.type = YAML_SEQUENCE_START_EVENT;
      fill_start(out.data.sequence_start);
      break;
    case YAML_SEQUENCE_END_EVENT:
      failed = !yaml_sequence_end_event_initialize(&out);
      break;
    case YAML_MAPPING_START_EVENT:
      out.type = YAML_MAPPING_START_EVENT;
      fill_start(out.data.mapping_start);
      break;
    case YAML_MAPPING_END_EVENT:
      failed = !yaml_mapping_end_event_initialize(&out);
      break;
    default:
      failed = true;
      break;
  }
  if (failed) {
    yaml_event_delete(&out);
    error_ = "无法构造 YAML 事件";
    return false;
  }
  // The emitter takes the event over, also when it fails.
  if (!yaml_emitter_emit(&emitter_, &out)) {
    error_ = emitter_.problem ? emitter_.problem : "无法写出";
    return false;
  }
  return true;
}

std::expected<std::string, std::string> YamlWriter::finish() {
  if (!error_.empty()) return std::unexpected(error_);
  return std::move(out_);
}

}  // namespace qm::harness
