#include "harness/settings_yaml_events.h"

#include "base/try.h"
#include "harness/settings_yaml_table.h"

namespace qm::harness {

namespace {

std::string_view chars(const yaml_char_t* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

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

void YamlEvents::add_copy(const YamlEventView& e) {
  // Filled in place: a local copy, written field by field and then moved
  // as a whole, stalls on every event.
  YamlEvent& c = events.emplace_back();
  c.type = e.type;
  if (is_set(e.anchor)) c.anchor = add_text(e.anchor);
  if (is_set(e.tag)) c.tag = add_text(e.tag);
  if (is_set(e.value)) c.value = add_text(e.value);
  c.style = e.style;
  c.plain_implicit = e.plain_implicit;
  c.quoted_implicit = e.quoted_implicit;
  c.implicit = e.implicit;
  c.line = e.line;
}

std::optional<std::size_t> YamlEvents::root() const {
  // STREAM-START, DOCUMENT-START, then the root.
  if (events.size() > 2 && events[1].type == YAML_DOCUMENT_START_EVENT) return 2;
  return std::nullopt;
}

YamlReader::YamlReader(std::string_view text) {
  ready_ = yaml_parser_initialize(&parser_) != 0;
  if (ready_)
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

YamlReader::~YamlReader() {
  if (held_) yaml_event_delete(&event_);
  if (ready_) yaml_parser_delete(&parser_);
}

std::expected<void, YamlReadError> YamlReader::next(YamlEventView& v) {
  if (!ready_) return std::unexpected(YamlReadError{YamlReadError::syntax, "无法创建 YAML 读取器"});
  v = YamlEventView{};
  if (ended_) {
    v.type = YAML_STREAM_END_EVENT;
    return {};
  }
  if (held_) {
    yaml_event_delete(&event_);
    held_ = false;
  }
  if (!yaml_parser_parse(&parser_, &event_))
    return std::unexpected(YamlReadError{YamlReadError::syntax, parser_error(parser_)});
  held_ = true;
  const yaml_event_t& e = event_;
  v.type = e.type;
  v.line = static_cast<std::uint32_t>(e.start_mark.line);
  // Sequence and mapping starts carry the same fields under two names.
  auto take_start = [&](const auto& start) {
    v.anchor = chars(start.anchor);
    v.tag = chars(start.tag);
    v.implicit = start.implicit;
    v.style = static_cast<std::uint8_t>(start.style);
  };
  switch (e.type) {
    case YAML_DOCUMENT_START_EVENT:
      // Writing back one document would drop the others.
      if (++documents_ > 1) return std::unexpected(YamlReadError{YamlReadError::several_documents, {}});
      v.implicit = e.data.document_start.implicit;
      if (const auto* d = e.data.document_start.version_directive) version_ = std::pair{d->major, d->minor};
      for (auto* t = e.data.document_start.tag_directives.start; t && t != e.data.document_start.tag_directives.end; ++t)
        tags_.push_back({std::string(chars(t->handle)), std::string(chars(t->prefix))});
      break;
    case YAML_DOCUMENT_END_EVENT:
      v.implicit = e.data.document_end.implicit;
      break;
    case YAML_ALIAS_EVENT:
      v.anchor = chars(e.data.alias.anchor);
      break;
    case YAML_SCALAR_EVENT:
      v.anchor = chars(e.data.scalar.anchor);
      v.tag = chars(e.data.scalar.tag);
      v.value = std::string_view(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
      v.plain_implicit = e.data.scalar.plain_implicit;
      v.quoted_implicit = e.data.scalar.quoted_implicit;
      v.style = static_cast<std::uint8_t>(e.data.scalar.style);
      break;
    case YAML_SEQUENCE_START_EVENT:
      if (++depth_ > kMaxYamlDepth) return std::unexpected(too_deep(e));
      take_start(e.data.sequence_start);
      break;
    case YAML_MAPPING_START_EVENT:
      if (++depth_ > kMaxYamlDepth) return std::unexpected(too_deep(e));
      take_start(e.data.mapping_start);
      break;
    case YAML_SEQUENCE_END_EVENT:
    case YAML_MAPPING_END_EVENT:
      --depth_;
      break;
    case YAML_STREAM_END_EVENT:
      ended_ = true;
      break;
    default:
      break;
  }
  return {};
}

std::expected<YamlEvents, YamlReadError> read_yaml_events(std::string_view text) {
  YamlEvents out;
  // A large text gets room for the densest one (about two events for three
  // bytes) and its texts, so nothing is copied while growing: the room is
  // mapped, and pages never written are never touched. A small one gets
  // room for a typical text (an event in some ten bytes), as room for the
  // densest would come from the heap and take it past the point where each
  // free gives memory back to the system.
  const bool large = text.size() >= 16 * 1024;
  out.events.reserve(large ? text.size() * 2 / 3 + 8 : text.size() / 8 + 16);
  out.arena.reserve(large ? text.size() * 2 + 16 : text.size() + 16);
  YamlReader reader(text);
  YamlEventView v;
  for (;;) {
    QM_TRY(reader.next(v));
    out.add_copy(v);
    if (v.type == YAML_STREAM_END_EVENT) break;
  }
  out.version = reader.version();
  out.tag_directives = reader.tag_directives();
  if (auto linked = link_yaml_events(out); !linked)
    return std::unexpected(YamlReadError{YamlReadError::syntax, linked.error()});
  return out;
}

std::expected<void, std::string> link_yaml_events(YamlEvents& ev) {
  std::vector<std::uint32_t> open;
  // Per anchor name: its latest node, and whether an alias names it.
  TextTable names;
  std::vector<std::uint32_t> latest;
  std::vector<bool> named;
  ev.anchor_redefined = false;
  for (std::uint32_t i = 0; i < ev.events.size(); ++i) {
    YamlEvent& e = ev.events[i];
    e.link = i;
    switch (e.type) {
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        open.push_back(i);
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (open.empty()) return std::unexpected(std::string("事件不成对"));
        ev.events[open.back()].link = i;
        open.pop_back();
        break;
      case YAML_ALIAS_EVENT: {
        // libyaml's parser leaves this to a loader; other readers refuse it.
        auto [n, fresh] = names.emplace(0, ev.text(e.anchor), static_cast<std::uint32_t>(latest.size()));
        if (fresh) return std::unexpected("别名 *" + std::string(ev.text(e.anchor)) + " 之前没有这个锚点");
        e.link = latest[*n];
        named[*n] = true;
        continue;
      }
      default:
        break;
    }
    if (e.anchor.set) {
      auto [n, fresh] = names.emplace(0, ev.text(e.anchor), static_cast<std::uint32_t>(latest.size()));
      if (fresh) {
        latest.push_back(i);
        named.push_back(false);
      } else {
        latest[*n] = i;
        ev.anchor_redefined = true;
      }
    }
  }
  if (!open.empty()) return std::unexpected(std::string("事件不成对"));
  // A second pass now that every alias is known: an anchor is aliased when
  // any alias of the stream names it, before or after it.
  for (YamlEvent& e : ev.events) {
    e.aliased = false;
    if (e.type != YAML_ALIAS_EVENT && e.anchor.set)
      e.aliased = named[*names.emplace(0, ev.text(e.anchor), 0).first];
  }
  return {};
}

}  // namespace qm::harness
