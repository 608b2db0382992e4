// A YAML stream as libyaml's parser hands it out: one event per node start,
// end or scalar, in document order. Kept as events, a text can be written
// back through the emitter with every scalar's style, tag and anchor as read.
#pragma once

#include <yaml.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::harness {

// A piece of YamlEvents::arena, or of the arena it shares; `set` tells an
// empty text from none.
struct YamlText {
  std::uint32_t at = 0;
  std::uint32_t len : 30 = 0;
  std::uint32_t set : 1 = 0;
  std::uint32_t shared : 1 = 0;
};

// Kept small: a file at the size bound holds some 60,000 of them, several
// times over, and the memory they touch is most of a rewrite's cost.
struct YamlEvent {
  yaml_event_type_t type = YAML_NO_EVENT;
  YamlText anchor, tag, value;  // an alias holds its name in anchor
  std::uint8_t style = 0;       // yaml_scalar_style_t, or the collection's
  bool plain_implicit = false, quoted_implicit = false;
  bool implicit = false;  // collection starts: no tag to write; documents: no marker
  std::uint32_t line = 0;
  // A collection start's end event; any other event's own index.
  std::uint32_t end = 0;
  // An alias's node: the latest anchor of its name before it.
  std::uint32_t target = 0;
};

struct YamlTagDirective {
  std::string handle, prefix;
};

struct YamlEvents {
  std::vector<YamlEvent> events;
  std::string arena;  // every text, each followed by a NUL for the emitter
  // Texts marked shared live here (the source's arena, for planned events,
  // which then need not copy it); it must outlive these events.
  const std::string* shared = nullptr;
  std::optional<std::pair<int, int>> version;  // the document's %YAML
  std::vector<YamlTagDirective> tag_directives;

  std::string_view text(YamlText t) const {
    return t.set ? std::string_view((t.shared ? *shared : arena).data() + t.at, t.len) : std::string_view();
  }
  // NUL-terminated, or null for no text.
  const char* c_str(YamlText t) const { return t.set ? (t.shared ? *shared : arena).data() + t.at : nullptr; }
  YamlText add_text(std::string_view s);
  // A copy of from's event e whose texts live here.
  void add_copy(const YamlEvents& from, const YamlEvent& e);

  // The first event past the node starting at i.
  std::size_t after(std::size_t i) const { return events[i].end + 1; }
  // The index of the document's root node, or none for a stream without one.
  std::optional<std::size_t> root() const;
  // The node an alias names, else the node itself.
  std::size_t resolved(std::size_t i) const { return events[i].type == YAML_ALIAS_EVENT ? events[i].target : i; }
};

struct YamlReadError {
  enum Kind { syntax, several_documents } kind;
  std::string message;
};

// The deepest nesting read. libyaml's scanner looks at every open flow
// level for each token, so 100,000 unclosed brackets cost it a minute; this
// bound keeps a file within the size bound to milliseconds.
inline constexpr int kMaxYamlDepth = 128;

// All events of text; fails on the parser's first error (as "第 2 行第 1 列:
// ..."), on a second document, on nesting deeper than kMaxYamlDepth and on an alias
// without an anchor before it.
std::expected<YamlEvents, YamlReadError> read_yaml_events(std::string_view text);

// The same reading, handing each event to each as it is read (the only
// event of a scratch YamlEvents, whose texts it may read) instead of keeping
// them; each returns false to stop. Gives the scratch with the document's
// directives. Aliases are not linked.
std::expected<YamlEvents, YamlReadError> each_yaml_event(
    std::string_view text, const std::function<bool(const YamlEvents&, const YamlEvent&)>& each);

// Fills in each collection's end and each alias's node; fails on unbalanced
// events or an alias naming no anchor before it.
std::expected<void, std::string> link_yaml_events(YamlEvents& ev);

}  // namespace qm::harness
