// A YAML stream as libyaml's parser hands it out: one event per node start,
// end or scalar, in document order. Kept as events, a text can be written
// back through the emitter with every scalar's style, tag and anchor as read.
#pragma once

#include <yaml.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::harness {

// A piece of YamlEvents::arena; `set` tells an empty text from none.
struct YamlText {
  std::uint32_t at = 0;
  std::uint32_t len : 31 = 0;
  std::uint32_t set : 1 = 0;
};

// Kept small: a file at the size bound holds some 60,000 of them, several
// times over, and the memory they touch is most of a rewrite's cost.
struct YamlEvent {
  YamlText anchor, tag, value;  // an alias holds its name in anchor
  std::uint32_t line = 0;
  // A collection start's end event; an alias's node (the latest anchor of
  // its name before it); any other event's own index. One field, as no
  // event has both.
  std::uint32_t link = 0;
  yaml_event_type_t type : 8 = YAML_NO_EVENT;
  std::uint8_t style = 0;  // yaml_scalar_style_t, or the collection's
  bool plain_implicit : 1 = false, quoted_implicit : 1 = false;
  bool implicit : 1 = false;  // collection starts: no tag to write; documents: no marker
  // An anchor whose name some alias of the stream names (set by linking).
  bool aliased : 1 = false;
};
static_assert(sizeof(YamlEvent) == 36);

// An event's fields wherever its texts live: the parser's event, or some
// YamlEvents. A text is set when its data is not null (an empty text that
// is set points somewhere).
struct YamlEventView {
  yaml_event_type_t type = YAML_NO_EVENT;
  std::string_view anchor, tag, value;  // an alias holds its name in anchor
  std::uint8_t style = 0;
  bool plain_implicit = false, quoted_implicit = false, implicit = false;
  std::uint32_t line = 0;  // from 0
};

inline bool is_set(std::string_view s) { return s.data() != nullptr; }

struct YamlTagDirective {
  std::string handle, prefix;
};

struct YamlEvents {
  std::vector<YamlEvent> events;
  std::string arena;  // every text, each followed by a NUL
  std::optional<std::pair<int, int>> version;  // the document's %YAML
  std::vector<YamlTagDirective> tag_directives;
  // Some anchor name is given to two nodes (set by linking).
  bool anchor_redefined = false;

  std::string_view text(YamlText t) const {
    return t.set ? std::string_view(arena.data() + t.at, t.len) : std::string_view();
  }
  // A copy of the event whose texts live here.
  void add_copy(const YamlEventView& e);

  YamlEventView view(const YamlEvent& e) const {
    return {e.type, text(e.anchor), text(e.tag), text(e.value), e.style, e.plain_implicit, e.quoted_implicit,
            e.implicit, e.line};
  }
  YamlText add_text(std::string_view s);

  // The first event past the node starting at i.
  std::size_t after(std::size_t i) const { return events[i].type == YAML_ALIAS_EVENT ? i + 1 : events[i].link + 1; }
  // The index of the document's root node, or none for a stream without one.
  std::optional<std::size_t> root() const;
  // The node an alias names, else the node itself.
  std::size_t resolved(std::size_t i) const { return events[i].type == YAML_ALIAS_EVENT ? events[i].link : i; }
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

// The same reading one event at a time, keeping nothing: each event's texts
// are read where the parser put them, until the next event. Aliases are not
// linked.
class YamlReader {
 public:
  explicit YamlReader(std::string_view text);
  ~YamlReader();
  YamlReader(const YamlReader&) = delete;
  YamlReader& operator=(const YamlReader&) = delete;

  // The next event, into out (filled in place, as the reader is called
  // once per event of a file); after the stream's end, the end again.
  std::expected<void, YamlReadError> next(YamlEventView& out);
  // The document's %YAML and %TAG, once its start is read.
  const std::optional<std::pair<int, int>>& version() const { return version_; }
  const std::vector<YamlTagDirective>& tag_directives() const { return tags_; }

 private:
  yaml_parser_t parser_;
  yaml_event_t event_;
  bool ready_ = false, held_ = false, ended_ = false;
  int documents_ = 0, depth_ = 0;
  std::optional<std::pair<int, int>> version_;
  std::vector<YamlTagDirective> tags_;
};

// Fills in each collection's end, each alias's node and which anchors are
// named by aliases; fails on unbalanced events or an alias naming no anchor
// before it.
std::expected<void, std::string> link_yaml_events(YamlEvents& ev);

}  // namespace qm::harness
