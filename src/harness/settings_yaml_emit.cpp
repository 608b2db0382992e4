#include "harness/settings_yaml_emit.h"

#include <vector>

namespace qm::harness {

namespace {

struct Emitter {
  yaml_emitter_t e;
  bool ready = false;
  ~Emitter() {
    if (ready) yaml_emitter_delete(&e);
  }
};

int append(void* data, unsigned char* buffer, std::size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

const yaml_char_t* chars(const YamlEvents& ev, YamlText t) {
  return reinterpret_cast<const yaml_char_t*>(ev.c_str(t));
}

// libyaml's event for e; the emitter takes it over (and frees its copies).
bool make_event(const YamlEvents& ev, const YamlEvent& e, yaml_event_t& out,
                std::vector<yaml_tag_directive_t>& tags, yaml_version_directive_t& version) {
  switch (e.type) {
    case YAML_STREAM_START_EVENT:
      return yaml_stream_start_event_initialize(&out, YAML_UTF8_ENCODING);
    case YAML_STREAM_END_EVENT:
      return yaml_stream_end_event_initialize(&out);
    case YAML_DOCUMENT_START_EVENT: {
      tags.clear();
      for (const auto& t : ev.tag_directives) {
        tags.push_back({reinterpret_cast<yaml_char_t*>(const_cast<char*>(t.handle.c_str())),
                        reinterpret_cast<yaml_char_t*>(const_cast<char*>(t.prefix.c_str()))});
      }
      if (ev.version) version = {ev.version->first, ev.version->second};
      return yaml_document_start_event_initialize(&out, ev.version ? &version : nullptr, tags.data(),
                                                  tags.data() + tags.size(), e.implicit);
    }
    case YAML_DOCUMENT_END_EVENT:
      return yaml_document_end_event_initialize(&out, e.implicit);
    case YAML_ALIAS_EVENT:
      return yaml_alias_event_initialize(&out, chars(ev, e.anchor));
    case YAML_SCALAR_EVENT:
      return yaml_scalar_event_initialize(&out, chars(ev, e.anchor), chars(ev, e.tag), chars(ev, e.value),
                                          static_cast<int>(e.value.len), e.plain_implicit, e.quoted_implicit,
                                          static_cast<yaml_scalar_style_t>(e.style));
    case YAML_SEQUENCE_START_EVENT:
      return yaml_sequence_start_event_initialize(&out, chars(ev, e.anchor), chars(ev, e.tag), e.implicit,
                                                  static_cast<yaml_sequence_style_t>(e.style));
    case YAML_SEQUENCE_END_EVENT:
      return yaml_sequence_end_event_initialize(&out);
    case YAML_MAPPING_START_EVENT:
      return yaml_mapping_start_event_initialize(&out, chars(ev, e.anchor), chars(ev, e.tag), e.implicit,
                                                 static_cast<yaml_mapping_style_t>(e.style));
    case YAML_MAPPING_END_EVENT:
      return yaml_mapping_end_event_initialize(&out);
    default:
      return false;
  }
}

}  // namespace

std::expected<std::string, std::string> emit_yaml_events(const YamlEvents& ev) {
  Emitter em;
  if (!yaml_emitter_initialize(&em.e)) return std::unexpected(std::string("无法创建 YAML 写出器"));
  em.ready = true;
  std::string out;
  out.reserve((ev.shared ? ev.shared->size() : 0) + ev.arena.size() + ev.events.size() * 4 + 64);
  yaml_emitter_set_output(&em.e, append, &out);
  yaml_emitter_set_unicode(&em.e, 1);
  // No folding: a long line stays one line.
  yaml_emitter_set_width(&em.e, -1);
  yaml_emitter_set_indent(&em.e, 2);
  yaml_emitter_set_break(&em.e, YAML_LN_BREAK);
  std::vector<yaml_tag_directive_t> tags;
  yaml_version_directive_t version{};
  for (const YamlEvent& e : ev.events) {
    yaml_event_t event;
    if (!make_event(ev, e, event, tags, version)) return std::unexpected(std::string("无法构造 YAML 事件"));
    if (!yaml_emitter_emit(&em.e, &event)) {
      return std::unexpected(std::string(em.e.problem ? em.e.problem : "无法写出"));
    }
  }
  return out;
}

}  // namespace qm::harness
