#include "harness/settings_yaml_events.h"

#include <memory>
#include <unordered_map>

#include "base/try.h"

namespace qm::harness {

namespace {

std::string_view chars(const yaml_char_t* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

struct ParserFree {
  void operator()(yaml_parser_t* p) const {
    yaml_parser_delete(p);
    delete p;
  }
};

struct EventFree {
  yaml_event_t* e;
  ~EventFree() { yaml_event_delete(e); }
};

// "第 2 行第 1 列:did not find expected key(while parsing a block mapping)".
std::string parser_error(const yaml_parser_t& p) {
  std::string what = p.problem ? p.problem : "无法读取";
  if (p.error == YAML_READER_ERROR) return "第 " + std::to_string(p.problem_offset) + " 字节:" + what;
  std::string out = "第 " + std::to_string(p.problem_mark.line + 1) + " 行第 " + std::to_string(p.problem_mark.column + 1) +
                    " 列:" + what;
  if (p.context) out += "(" + std::string(p.context) + ")";
  return out;
}

YamlReadError too_deep(const yaml_event_t& at) {
  return {YamlReadError::syntax, "第 " + std::to_string(at.start_mark.line + 1) + " 行第 " +
                                     std::to_string(at.start_mark.column + 1) + " 列:嵌套超过 " +
                                     std::to_string(kMaxYamlDepth) + " 层"};
}

}  // namespace

YamlText YamlEvents::add_text(std::string_view s) {
  YamlText t;
  t.at = static_cast<std::uint32_t>(arena.size());
  t.len = static_cast<std::uint32_t>(s.size());
  t.set = 1;
  arena.append(s);
  arena.push_back('\0');
  return t;
}

void YamlEvents::add_copy(const YamlEvents& from, const YamlEvent& e) {
  YamlEvent c = e;
  if (e.anchor.set) c.anchor = add_text(from.text(e.anchor));
  if (e.tag.set) c.tag = add_text(from.text(e.tag));
  if (e.value.set) c.value = add_text(from.text(e.value));
  events.push_back(c);
}

std::optional<std::size_t> YamlEvents::root() const {
  // STREAM-START, DOCUMENT-START, then the root.
  if (events.size() > 2 && events[1].type == YAML_DOCUMENT_START_EVENT) return 2;
  return std::nullopt;
}

namespace {

// keep: every event stays in out; else each is handed to each, then dropped.
std::expected<void, YamlReadError> read_into(std::string_view text, YamlEvents& out, bool keep,
                                             const std::function<bool(const YamlEvents&, const YamlEvent&)>* each) {
  std::unique_ptr<yaml_parser_t, ParserFree> parser(new yaml_parser_t);
  if (!yaml_parser_initialize(parser.get())) {
    delete parser.release();
    return std::unexpected(YamlReadError{YamlReadError::syntax, "无法创建 YAML 读取器"});
  }
  yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size());

  if (keep) {
    // Room for the densest text (about two events for three bytes) and its
    // texts, so nothing is copied while growing. Pages never written are
    // never touched, so the room costs nothing on a typical file.
    out.events.reserve(text.size() * 2 / 3 + 8);
    out.arena.reserve(text.size() * 2 + 16);
  }
  int documents = 0;
  int depth = 0;
  for (;;) {
    yaml_event_t e;
    if (!yaml_parser_parse(parser.get(), &e))
      return std::unexpected(YamlReadError{YamlReadError::syntax, parser_error(*parser)});
    EventFree free_it{&e};
    YamlEvent ev;
    ev.type = e.type;
    ev.line = static_cast<std::uint32_t>(e.start_mark.line);
    // Sequence and mapping starts carry the same fields under two names.
    auto take_start = [&](const auto& start) {
      if (start.anchor) ev.anchor = out.add_text(chars(start.anchor));
      if (start.tag) ev.tag = out.add_text(chars(start.tag));
      ev.implicit = start.implicit;
      ev.style = static_cast<std::uint8_t>(start.style);
    };
    switch (e.type) {
      case YAML_DOCUMENT_START_EVENT:
        // Writing back one document would drop the others.
        if (++documents > 1) return std::unexpected(YamlReadError{YamlReadError::several_documents, {}});
        ev.implicit = e.data.document_start.implicit;
        if (const auto* v = e.data.document_start.version_directive) out.version = std::pair{v->major, v->minor};
        for (auto* t = e.data.document_start.tag_directives.start; t && t != e.data.document_start.tag_directives.end; ++t)
          out.tag_directives.push_back({std::string(chars(t->handle)), std::string(chars(t->prefix))});
        break;
      case YAML_DOCUMENT_END_EVENT:
        ev.implicit = e.data.document_end.implicit;
        break;
      case YAML_ALIAS_EVENT:
        ev.anchor = out.add_text(chars(e.data.alias.anchor));
        break;
      case YAML_SCALAR_EVENT:
        if (e.data.scalar.anchor) ev.anchor = out.add_text(chars(e.data.scalar.anchor));
        if (e.data.scalar.tag) ev.tag = out.add_text(chars(e.data.scalar.tag));
        ev.value = out.add_text(std::string_view(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length));
        ev.plain_implicit = e.data.scalar.plain_implicit;
        ev.quoted_implicit = e.data.scalar.quoted_implicit;
        ev.style = static_cast<std::uint8_t>(e.data.scalar.style);
        break;
      case YAML_SEQUENCE_START_EVENT:
        if (++depth > kMaxYamlDepth) return std::unexpected(too_deep(e));
        take_start(e.data.sequence_start);
        break;
      case YAML_MAPPING_START_EVENT:
        if (++depth > kMaxYamlDepth) return std::unexpected(too_deep(e));
        take_start(e.data.mapping_start);
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        --depth;
        break;
      default:
        break;
    }
    out.events.push_back(ev);
    if (!keep) {
      if (!(*each)(out, out.events.back())) break;
      out.events.clear();
      out.arena.clear();
    }
    if (e.type == YAML_STREAM_END_EVENT) break;
  }
  return {};
}

}  // namespace

std::expected<YamlEvents, YamlReadError> read_yaml_events(std::string_view text) {
  YamlEvents out;
  QM_TRY(read_into(text, out, true, nullptr));
  if (auto linked = link_yaml_events(out); !linked)
    return std::unexpected(YamlReadError{YamlReadError::syntax, linked.error()});
  return out;
}

std::expected<YamlEvents, YamlReadError> each_yaml_event(
    std::string_view text, const std::function<bool(const YamlEvents&, const YamlEvent&)>& each) {
  YamlEvents scratch;
  QM_TRY(read_into(text, scratch, false, &each));
  return scratch;
}

std::expected<void, std::string> link_yaml_events(YamlEvents& ev) {
  std::vector<std::uint32_t> open;
  std::unordered_map<std::string_view, std::uint32_t> latest;
  for (std::uint32_t i = 0; i < ev.events.size(); ++i) {
    YamlEvent& e = ev.events[i];
    e.end = i;
    e.target = i;
    switch (e.type) {
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        open.push_back(i);
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (open.empty()) return std::unexpected(std::string("事件不成对"));
        ev.events[open.back()].end = i;
        open.pop_back();
        break;
      case YAML_ALIAS_EVENT: {
        // libyaml's parser leaves this to a loader; other readers refuse it.
        auto it = latest.find(ev.text(e.anchor));
        if (it == latest.end()) return std::unexpected("别名 *" + std::string(ev.text(e.anchor)) + " 之前没有这个锚点");
        e.target = it->second;
        continue;
      }
      default:
        break;
    }
    if (e.anchor.set) latest[ev.text(e.anchor)] = i;
  }
  if (!open.empty()) return std::unexpected(std::string("事件不成对"));
  return {};
}

}  // namespace qm::harness
