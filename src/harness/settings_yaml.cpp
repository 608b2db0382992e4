// settings.yaml: other keys and their order are kept; the provider entry and
// the default model are put back at every start. libfyaml keeps each scalar's
// style and source text, tags, anchors and directives, so a value the client
// does not own is written as it was read.
#include "harness/settings_yaml.h"

#include <fcntl.h>
#include <libfyaml.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/app.h"
#include "core/file_tree.h"
#include "core/text.h"
#include "harness/qel_home.h"
#include "platform/try.h"

namespace qm::harness {

namespace fs = std::filesystem;

void YamlDocumentFree::operator()(fy_document* doc) const {
  fy_document_destroy(doc);
}

namespace {

constexpr std::string_view kYamlStr = "tag:yaml.org,2002:str";
constexpr std::string_view kYamlMerge = "tag:yaml.org,2002:merge";

struct DiagFree {
  void operator()(fy_diag* d) const { fy_diag_unref(d); }
};
using DiagHandle = std::unique_ptr<fy_diag, DiagFree>;

struct ParserFree {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};

// The reader's first error as "第 2 行第 1 列:duplicate key"; nothing is
// printed. (libfyaml 0.7's collected errors are never freed, so its output
// is caught instead.)
struct Diag {
  DiagHandle handle;
  std::string first;

  static void take(fy_diag*, void* user, const char* buf, std::size_t len) {
    auto* self = static_cast<Diag*>(user);
    if (!self->first.empty()) return;
    // "<memory-@...>:2:1: error: duplicate key\n", then the source line.
    std::string_view line(buf, len);
    const auto mark = line.find(": error: ");
    if (mark == std::string_view::npos) return;
    std::string_view msg = line.substr(mark + 9);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.remove_suffix(1);
    std::string_view pos = line.substr(0, mark);
    const auto c = pos.rfind(':');
    const auto l = c == std::string_view::npos ? c : pos.rfind(':', c - 1);
    if (l == std::string_view::npos) {
      self->first = std::string(msg);
      return;
    }
    self->first = "第 " + std::string(pos.substr(l + 1, c - l - 1)) + " 行第 " + std::string(pos.substr(c + 1)) +
                  " 列:" + std::string(msg);
  }
};

fy_diag_cfg diag_cfg(fy_diag_output_fn out, void* user) {
  fy_diag_cfg cfg;
  fy_diag_cfg_default(&cfg);
  cfg.fp = nullptr;
  cfg.output_fn = out;
  cfg.user = user;
  cfg.colorize = false;
  cfg.show_source = false;
  cfg.show_position = true;
  cfg.show_type = false;
  cfg.show_module = false;
  return cfg;
}

std::unique_ptr<Diag> quiet_diag() {
  auto d = std::make_unique<Diag>();
  fy_diag_cfg cfg = diag_cfg(&Diag::take, d.get());
  d->handle.reset(fy_diag_create(&cfg));
  if (!d->handle) return nullptr;
  return d;
}

// For a document that outlives the parse: it reports into nothing.
DiagHandle mute_diag() {
  fy_diag_cfg cfg = diag_cfg([](fy_diag*, void*, const char*, std::size_t) {}, nullptr);
  return DiagHandle(fy_diag_create(&cfg));
}

fy_parse_cfg parse_cfg(fy_diag* diag) {
  fy_parse_cfg cfg{};
  // libfyaml's own duplicate check compares every key with every other
  // (seconds for 20,000 keys); ours below hashes them.
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 | FYPCF_ALLOW_DUPLICATE_KEYS);
  cfg.diag = diag;
  return cfg;
}

std::string first_error(const Diag& diag) {
  return diag.first.empty() ? std::string("无法读取") : diag.first;
}

std::string_view scalar_text(fy_node* n) {
  std::size_t len = 0;
  const char* s = fy_node_get_scalar(n, &len);
  return s ? std::string_view(s, len) : std::string_view();
}

std::string_view tag_of(fy_node* n) {
  std::size_t len = 0;
  const char* s = fy_node_get_tag(n, &len);
  return s ? std::string_view(s, len) : std::string_view();
}

std::optional<std::string> anchor_of(fy_node* n) {
  fy_anchor* a = fy_node_get_anchor(n);
  if (!a) return std::nullopt;
  std::size_t len = 0;
  const char* s = fy_anchor_get_text(a, &len);
  return std::string(s ? s : "", s ? len : 0);
}

bool is_alias(fy_node* n) {
  return n && fy_node_is_alias(n);
}

std::vector<fy_node_pair*> pairs_of(fy_node* map) {
  std::vector<fy_node_pair*> out;
  void* it = nullptr;
  while (fy_node_pair* p = fy_node_mapping_iterate(map, &it)) out.push_back(p);
  return out;
}

std::vector<fy_node*> items_of(fy_node* seq) {
  std::vector<fy_node*> out;
  void* it = nullptr;
  while (fy_node* n = fy_node_sequence_iterate(seq, &it)) out.push_back(n);
  return out;
}

// Every node below root in document order (a key before its value), without
// recursion: the reader caps nesting, aliases are not followed.
template <class Visit>
void walk(fy_node* root, Visit&& visit) {
  std::vector<fy_node*> stack{root};
  while (!stack.empty()) {
    fy_node* n = stack.back();
    stack.pop_back();
    if (!n) continue;
    visit(n);
    if (fy_node_is_mapping(n)) {
      auto pairs = pairs_of(n);
      for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
        stack.push_back(fy_node_pair_value(*it));
        stack.push_back(fy_node_pair_key(*it));
      }
    } else if (fy_node_is_sequence(n)) {
      auto items = items_of(n);
      for (auto it = items.rbegin(); it != items.rend(); ++it) stack.push_back(*it);
    }
  }
}

// Each alias's node as a reader finds it: the latest anchor of that name
// before the alias (null when there is none).
std::unordered_map<fy_node*, fy_node*> alias_targets(fy_node* root) {
  std::unordered_map<fy_node*, fy_node*> out;
  std::unordered_map<std::string, fy_node*> latest;
  walk(root, [&](fy_node* n) {
    if (is_alias(n)) {
      auto it = latest.find(std::string(scalar_text(n)));
      out[n] = it == latest.end() ? nullptr : it->second;
    } else if (auto a = anchor_of(n)) {
      latest[*a] = n;
    }
  });
  return out;
}

struct AnchorUse {
  std::unordered_map<std::string, int> defined;
  std::unordered_set<std::string> aliased;
  bool redefined = false;
};

AnchorUse anchor_use(fy_node* root) {
  AnchorUse u;
  walk(root, [&](fy_node* n) {
    if (is_alias(n)) {
      u.aliased.insert(std::string(scalar_text(n)));
    } else if (auto a = anchor_of(n)) {
      if (++u.defined[*a] > 1) u.redefined = true;
    }
  });
  return u;
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (s == w) return true;
  }
  return false;
}

bool is_null_word(std::string_view t) {
  return one_of(t, {"", "~", "null", "Null", "NULL"});
}

bool plain_untagged(fy_node* n) {
  return fy_node_get_style(n) == FYNS_PLAIN && tag_of(n).empty();
}

// Whether a plain scalar with this text could read as something other than
// a string. A superset of the YAML 1.1 and 1.2 schemas (the harness's reader
// is not ours): null and boolean words, merge and value keys, and anything
// made of what numbers, dates and times are made of.
bool plain_may_be_other_type(std::string_view s) {
  if (one_of(s, {"", "~", "null", "Null", "NULL", "y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "true",
                 "True", "TRUE", "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF", "<<", "=", ".inf",
                 ".Inf", ".INF", ".nan", ".NaN", ".NAN"}))
    return true;
  if (std::string_view("0123456789+-.~").find(s.front()) != std::string_view::npos) return true;
  return s.find_first_not_of("0123456789+-._:eE") == std::string_view::npos;
}

// How a reader takes a scalar: a plain untagged one that may be resolved to
// another type is its text as written (the null words all mean null); any
// other is a string or its tag, and its text.
struct ScalarData {
  bool resolved;
  std::string_view tag, text;
  bool operator==(const ScalarData&) const = default;
};

ScalarData scalar_data(fy_node* n) {
  if (!n) return {true, {}, "~"};
  if (plain_untagged(n)) {
    std::string_view t = scalar_text(n);
    if (is_null_word(t)) t = "~";
    if (plain_may_be_other_type(t)) return {true, {}, t};
    return {false, {}, t};
  }
  return {false, tag_of(n), scalar_text(n)};
}

// A key naming the string s: quoted, plain, or tagged as a string.
bool is_string_key(fy_node* k, std::string_view s) {
  if (!k || !fy_node_is_scalar(k) || is_alias(k) || scalar_text(k) != s) return false;
  std::string_view tag = tag_of(k);
  return tag.empty() || tag == "!" || tag == kYamlStr;
}

bool is_merge_key(fy_node* k) {
  if (!k || !fy_node_is_scalar(k) || is_alias(k)) return false;
  return (plain_untagged(k) && scalar_text(k) == "<<") || tag_of(k) == kYamlMerge;
}

// Double quotes with every character a reader could take as a line break or
// that is not printable escaped.
std::string double_quoted(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      // U+0080..U+009F, NEL among them.
      auto cp = static_cast<unsigned char>(s[++i]);
      out += "\\x";
      out += hex[cp >> 4];
      out += hex[cp & 0xF];
    } else if (c == 0xE2 && s.substr(i, 3) == "\xE2\x80\xA8") {
      out += "\\L";
      i += 2;
    } else if (c == 0xE2 && s.substr(i, 3) == "\xE2\x80\xA9") {
      out += "\\P";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Plain where no reader can take the text for anything but this string.
std::string scalar_yaml(std::string_view s) {
  bool plain = !s.empty() && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')) && s.back() != ' ';
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.' || c == ' '))
      plain = false;
  }
  return plain && !plain_may_be_other_type(s) ? std::string(s) : double_quoted(s);
}

// A node of doc from YAML text; the text stays with the document.
fy_node* build_node(fy_document* doc, const std::string& yaml) {
  char* copy = static_cast<char*>(std::malloc(yaml.size() + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, yaml.data(), yaml.size() + 1);
  // The document owns the copy from here on, also when the build fails.
  return fy_node_build_from_malloc_string(doc, copy, yaml.size());
}

struct ParseFailure {
  enum Kind { syntax, several_documents, duplicate_key } kind;
  std::string message;
};

// A key as the duplicate check sees it: scalars by text alone (whatever
// their style or tag, as libfyaml's own check has it; the null words are one
// key), collections by their parts, aliases by name. The reader caps nesting
// at 64, which bounds the recursion.
void key_print(fy_node* n, std::string& out) {
  if (!n) {
    out += "s1:~";
  } else if (is_alias(n)) {
    std::string_view name = scalar_text(n);
    out += "*" + std::to_string(name.size()) + ":";
    out += name;
  } else if (fy_node_is_scalar(n)) {
    std::string_view t = scalar_text(n);
    if (fy_node_get_style(n) == FYNS_PLAIN && tag_of(n).empty() && is_null_word(t)) t = "~";
    out += "s" + std::to_string(t.size()) + ":";
    out += t;
  } else if (fy_node_is_sequence(n)) {
    out += "[";
    for (fy_node* item : items_of(n)) key_print(item, out);
    out += "]";
  } else {
    out += "{";
    for (fy_node_pair* p : pairs_of(n)) {
      key_print(fy_node_pair_key(p), out);
      key_print(fy_node_pair_value(p), out);
    }
    out += "}";
  }
}

// The line of the first key a mapping holds twice (0 when it has no
// position), or none.
std::optional<int> duplicate_key(fy_node* root) {
  std::optional<int> found;
  walk(root, [&](fy_node* n) {
    if (found || !fy_node_is_mapping(n)) return;
    std::unordered_set<std::string> seen;
    for (fy_node_pair* p : pairs_of(n)) {
      std::string print;
      fy_node* k = fy_node_pair_key(p);
      key_print(k, print);
      if (seen.insert(std::move(print)).second) continue;
      fy_token* t = k && fy_node_is_scalar(k) && !is_alias(k) ? fy_node_get_scalar_token(k) : nullptr;
      const fy_mark* m = t ? fy_token_start_mark(t) : nullptr;
      found = m ? m->line + 1 : 0;
      return;
    }
  });
  return found;
}

std::expected<YamlDocument, ParseFailure> parse_document(std::string_view text) {
  auto diag = quiet_diag();
  DiagHandle mute = mute_diag();
  if (!diag || !mute) return std::unexpected(ParseFailure{ParseFailure::syntax, "无法创建 YAML 读取器"});
  fy_parse_cfg cfg = parse_cfg(diag->handle.get());

  // The documents are counted first: the builder would take the first and
  // drop the rest silently.
  {
    std::unique_ptr<fy_parser, ParserFree> parser(fy_parser_create(&cfg));
    if (!parser || fy_parser_set_string(parser.get(), text.data(), text.size()) != 0)
      return std::unexpected(ParseFailure{ParseFailure::syntax, "无法创建 YAML 读取器"});
    int count = 0;
    while (count < 2) {
      fy_document* d = fy_parse_load_document(parser.get());
      if (!d) break;
      ++count;
      fy_parse_document_destroy(parser.get(), d);
    }
    if (count > 1) return std::unexpected(ParseFailure{ParseFailure::several_documents, {}});
    if (fy_parser_get_stream_error(parser.get())) return std::unexpected(ParseFailure{ParseFailure::syntax, first_error(*diag)});
    // Comments or directives only: a document without a root.
    if (count == 0) {
      fy_parse_cfg mute_cfg = parse_cfg(mute.get());
      YamlDocument empty(fy_document_create(&mute_cfg));
      if (!empty) return std::unexpected(ParseFailure{ParseFailure::syntax, "无法创建 YAML 文档"});
      return empty;
    }
  }

  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (!copy) return std::unexpected(ParseFailure{ParseFailure::syntax, "内存不足"});
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  // The document owns the copy from here on, also when the build fails.
  YamlDocument doc(fy_document_build_from_malloc_string(&cfg, copy, text.size()));
  if (!doc) return std::unexpected(ParseFailure{ParseFailure::syntax, first_error(*diag)});
  // Nodes built into the document later report through its diag; ours goes
  // with this call.
  if (fy_document_set_diag(doc.get(), mute.get()) != 0) return std::unexpected(ParseFailure{ParseFailure::syntax, "无法创建 YAML 文档"});
  if (auto line = duplicate_key(fy_document_root(doc.get()))) {
    return std::unexpected(
        ParseFailure{ParseFailure::duplicate_key, *line > 0 ? "(第 " + std::to_string(*line) + " 行)" : std::string()});
  }
  // libfyaml keeps an alias whose anchor never came; other readers refuse it.
  for (const auto& [alias, target] : alias_targets(fy_document_root(doc.get()))) {
    if (!target) return std::unexpected(ParseFailure{ParseFailure::syntax, "别名 *" + std::string(scalar_text(alias)) + " 之前没有这个锚点"});
  }
  return doc;
}

// The first code point of valid UTF-8 text that pred accepts, with its offset.
template <class Pred>
std::optional<std::pair<std::uint32_t, std::size_t>> find_code_point(std::string_view s, Pred pred) {
  for (std::size_t i = 0, len = 1; i < s.size(); i += len) {
    auto cp = core::decode_utf8(s, i, len);
    if (!cp) return std::pair<std::uint32_t, std::size_t>{0xFFFD, i};
    if (pred(*cp, i)) return std::pair<std::uint32_t, std::size_t>{*cp, i};
  }
  return std::nullopt;
}

// What YAML does not allow in a stream at all (controls but tab and the line
// breaks, DEL, C1 but NEL, the two non-characters, a BOM past the start).
// libfyaml 0.7 reads them; others refuse the file.
bool has_non_printable(std::string_view s) {
  return find_code_point(s, [](std::uint32_t cp, std::size_t at) {
           return (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || (cp >= 0x7F && cp <= 0x9F && cp != 0x85) ||
                  cp == 0xFFFE || cp == 0xFFFF || (cp == 0xFEFF && at != 0);
         }).has_value();
}

// Characters no reader may meet raw in what we write: controls but tab and
// line feed, CR, DEL, C1 (NEL among them), LS, PS, BOM and the two
// non-characters YAML excludes.
std::optional<std::uint32_t> raw_control(std::string_view s) {
  auto found = find_code_point(s, [](std::uint32_t cp, std::size_t) {
    return (cp < 0x20 && cp != '\t' && cp != '\n') || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF;
  });
  if (!found) return std::nullopt;
  return found->first;
}

bool is_blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// libfyaml writes an empty plain key as nothing before the colon, which some
// readers refuse; "~" (or the tag with "") is the same null key.
bool spell_out_empty_keys(fy_document* doc) {
  std::vector<fy_node_pair*> empty;
  walk(fy_document_root(doc), [&](fy_node* n) {
    if (!fy_node_is_mapping(n)) return;
    for (fy_node_pair* p : pairs_of(n)) {
      fy_node* k = fy_node_pair_key(p);
      if (k && fy_node_is_scalar(k) && !is_alias(k) && fy_node_get_style(k) == FYNS_PLAIN && scalar_text(k).empty())
        empty.push_back(p);
    }
  });
  for (fy_node_pair* p : empty) {
    fy_node* old = fy_node_pair_key(p);
    std::string_view tag = tag_of(old);
    // The anchor goes into the text: libfyaml 0.7 keeps the pointer that
    // fy_node_set_anchor_copy was given.
    auto anchor = anchor_of(old);
    std::string yaml = anchor ? "&" + *anchor + " " : std::string();
    yaml += tag.empty() ? std::string("~") : "!<" + std::string(tag) + "> \"\"";
    fy_node* key = build_node(doc, yaml);
    if (!key) return false;
    if (fy_node_pair_set_key(p, key) != 0) {
      fy_node_free(key);
      return false;
    }
  }
  return true;
}

// "根节点不是映射", "llm-pi-ai.providers 不是映射".
std::string at_path(const std::string& walked, std::string_view what) {
  return walked.empty() ? "根节点" + std::string(what) : walked + " " + std::string(what);
}

}  // namespace

std::expected<YamlDocument, std::string> parse_settings_yaml(std::string_view text) {
  if (is_blank(text)) {
    DiagHandle mute = mute_diag();
    fy_parse_cfg cfg = parse_cfg(mute.get());
    YamlDocument doc(mute ? fy_document_create(&cfg) : nullptr);
    fy_node* root = doc ? fy_node_create_mapping(doc.get()) : nullptr;
    if (!root || fy_document_set_root(doc.get(), root) != 0) return std::unexpected(std::string("无法创建 YAML 文档"));
    return doc;
  }
  auto doc = parse_document(text);
  if (!doc) {
    switch (doc.error().kind) {
      case ParseFailure::several_documents:
        // Writing back one document would drop the others.
        return std::unexpected(std::string("settings.yaml 含有多个 YAML 文档,只改写单个文档的文件"));
      case ParseFailure::duplicate_key:
        // Readers differ on which of the two counts.
        return std::unexpected("settings.yaml 含有重复的键" + doc.error().message + ",只改写没有重复键的文件");
      case ParseFailure::syntax:
        break;
    }
    return std::unexpected("settings.yaml 解析失败:" + doc.error().message);
  }
  return std::move(*doc);
}

std::expected<void, std::string> set_yaml_path(fy_document* doc, const std::vector<std::string>& keys,
                                               fy_node* value) {
  if (keys.empty() || !value) return std::unexpected(std::string("键路径为空"));
  const AnchorUse anchors = anchor_use(fy_document_root(doc));
  auto aliased = [&](fy_node* n) {
    auto a = anchor_of(n);
    return a && anchors.aliased.contains(*a);
  };

  fy_node* cur = fy_document_root(doc);
  std::string walked;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Tags ride on the node itself, so a tagged mapping is walked like any other.
    if (!cur || !fy_node_is_mapping(cur)) return std::unexpected(at_path(walked, "不是映射"));
    // Changing it in place would change every alias of it too.
    if (aliased(cur)) return std::unexpected(at_path(walked, "带有被别名引用的锚点,无法安全改写"));
    fy_node_pair* found = nullptr;
    for (fy_node_pair* p : pairs_of(cur)) {
      fy_node* k = fy_node_pair_key(p);
      // YAML 1.1 readers merge these in, others take a plain key: the result
      // cannot be the same for both.
      if (is_merge_key(k)) return std::unexpected(at_path(walked, "含有合并键 <<,无法安全改写"));
      if (!is_string_key(k, keys[i])) continue;
      if (found) return std::unexpected(at_path(walked, "含有重复的键 " + keys[i]));
      found = p;
    }
    walked = walked.empty() ? keys[i] : walked + "." + keys[i];
    const bool last = i + 1 == keys.size();

    if (!found) {
      fy_node* next = last ? value : fy_node_create_mapping(doc);
      fy_node* key = build_node(doc, scalar_yaml(keys[i]));
      if (!next || !key || fy_node_mapping_append(cur, key, next) != 0)
        return std::unexpected(walked + " 无法插入");
      cur = next;
      continue;
    }
    fy_node* v = fy_node_pair_value(found);
    if (last) {
      // The old value goes; an anchor in it that an alias still names would
      // leave that alias without its data.
      bool shared = false;
      if (!is_alias(v)) walk(v, [&](fy_node* n) { shared = shared || (!is_alias(n) && aliased(n)); });
      if (shared) return std::unexpected(walked + " 带有被别名引用的锚点,无法安全改写");
      if (fy_node_pair_set_value(found, value) != 0) return std::unexpected(walked + " 无法替换");
      return {};
    }
    if (is_alias(v)) {
      // A fresh copy takes the alias's place; the anchored original stays for
      // its other readers. The copy keeps no anchors, so later aliases still
      // find the originals, and its own aliases resolve as before only while
      // every anchor name is defined once.
      if (anchors.redefined) return std::unexpected(walked + " 是别名,而文件中有重名的锚点,无法安全改写");
      fy_node* target = fy_node_resolve_alias(v);
      if (!target || !fy_node_is_mapping(target)) return std::unexpected(walked + " 不是映射");
      fy_node* copy = fy_node_copy(doc, target);
      if (!copy) return std::unexpected(walked + " 无法复制");
      walk(copy, [](fy_node* n) {
        if (!is_alias(n) && fy_node_get_anchor(n)) fy_node_remove_anchor(n);
      });
      if (fy_node_pair_set_value(found, copy) != 0) return std::unexpected(walked + " 无法替换");
      v = copy;
    }
    cur = v;
  }
  return {};
}

bool same_yaml_data(fy_node* a, fy_node* b) {
  // Aliases are followed as a reader would; a pair of nodes met again
  // through an alias is taken as equal, which ends cycles and keeps shared
  // nodes from being compared once per use.
  fy_node* root_a = a;
  fy_node* root_b = b;
  while (root_a && fy_node_get_document_parent(root_a)) root_a = fy_node_get_document_parent(root_a);
  while (root_b && fy_node_get_document_parent(root_b)) root_b = fy_node_get_document_parent(root_b);
  const auto targets_a = alias_targets(root_a);
  const auto targets_b = alias_targets(root_b);
  std::set<std::pair<fy_node*, fy_node*>> met;
  std::vector<std::pair<fy_node*, fy_node*>> stack{{a, b}};
  std::size_t budget = 1 << 22;
  while (!stack.empty()) {
    if (--budget == 0) return false;
    auto [x, y] = stack.back();
    stack.pop_back();
    bool through_alias = false;
    if (is_alias(x)) {
      auto it = targets_a.find(x);
      x = it == targets_a.end() ? nullptr : it->second;
      if (!x) return false;
      through_alias = true;
    }
    if (is_alias(y)) {
      auto it = targets_b.find(y);
      y = it == targets_b.end() ? nullptr : it->second;
      if (!y) return false;
      through_alias = true;
    }
    if (through_alias && !met.insert({x, y}).second) continue;
    const fy_node_type tx = x ? fy_node_get_type(x) : FYNT_SCALAR;
    const fy_node_type ty = y ? fy_node_get_type(y) : FYNT_SCALAR;
    if (tx != ty) return false;
    if (tx == FYNT_SCALAR) {
      if (!(scalar_data(x) == scalar_data(y))) return false;
      continue;
    }
    if (tag_of(x) != tag_of(y)) return false;
    if (tx == FYNT_SEQUENCE) {
      auto ix = items_of(x), iy = items_of(y);
      if (ix.size() != iy.size()) return false;
      for (std::size_t i = ix.size(); i-- > 0;) stack.emplace_back(ix[i], iy[i]);
    } else {
      auto px = pairs_of(x), py = pairs_of(y);
      if (px.size() != py.size()) return false;
      for (std::size_t i = px.size(); i-- > 0;) {
        stack.emplace_back(fy_node_pair_value(px[i]), fy_node_pair_value(py[i]));
        stack.emplace_back(fy_node_pair_key(px[i]), fy_node_pair_key(py[i]));
      }
    }
  }
  return true;
}

namespace {

// One emitter mode's text of doc, with every check a written file must pass.
std::expected<std::string, std::string> emit_checked(fy_document* doc, fy_emitter_cfg_flags mode) {
  char* out = fy_emit_document_to_string(doc, static_cast<fy_emitter_cfg_flags>(mode | FYECF_WIDTH_INF | FYECF_INDENT_2));
  if (!out) return std::unexpected(std::string("settings.yaml 生成失败"));
  std::string text(out);
  std::free(out);
  // The next start must be able to read it.
  if (text.size() > kMaxSettingsBytes)
    return std::unexpected("settings.yaml 生成失败:写出的内容超过 " + std::to_string(kMaxSettingsBytes / 1024) + " KiB");
  if (!core::is_valid_utf8(text)) return std::unexpected(std::string("settings.yaml 生成失败:写出的内容不是有效的 UTF-8"));
  if (auto cp = raw_control(text)) {
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(*cp));
    return std::unexpected("settings.yaml 生成失败:写出的内容含有未转义的控制字符 " + std::string(code));
  }
  // The file must read back as the data we meant to write; otherwise the
  // user's settings stay as they were.
  auto back = parse_document(text);
  if (!back) {
    return std::unexpected("settings.yaml 生成失败:" +
                           (back.error().kind == ParseFailure::several_documents ? std::string("读回时有多个文档")
                            : back.error().kind == ParseFailure::duplicate_key  ? "读回时有重复的键" + back.error().message
                                                                                : back.error().message));
  }
  if (!same_yaml_data(fy_document_root(doc), fy_document_root(back->get())))
    return std::unexpected(std::string("settings.yaml 生成失败:写出的内容读回后与原数据不符"));
  // A %YAML directive tells every later reader which rules the file follows.
  fy_document_state* was = fy_document_get_document_state(doc);
  fy_document_state* now = fy_document_get_document_state(back->get());
  if (was && fy_document_state_version_explicit(was)) {
    if (!now || !fy_document_state_version_explicit(now) ||
        fy_version_compare(fy_document_state_version(was), fy_document_state_version(now)) != 0)
      return std::unexpected(std::string("settings.yaml 生成失败:%YAML 指令没有保留"));
  }
  return text;
}

}  // namespace

std::expected<std::string, std::string> emit_settings_yaml(fy_document* doc) {
  if (!spell_out_empty_keys(doc)) return std::unexpected(std::string("settings.yaml 生成失败"));
  // Block style reads best, but libfyaml writes a block sequence under an
  // explicit key in a form its own reader refuses; the original styles then.
  auto block = emit_checked(doc, FYECF_MODE_BLOCK);
  if (block) return block;
  if (auto original = emit_checked(doc, FYECF_MODE_ORIGINAL)) return original;
  return block;
}

fy_node* provider_settings(fy_document* doc, const std::string& relay_base_url) {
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
  std::string y = "displayName: " + scalar_yaml("Quillmoth Router") + "\napiKeyEnv: " + scalar_yaml("NUVET_RELAY_KEY") +
                  "\napi: " + scalar_yaml("openai-completions") + "\nbaseURL: " + double_quoted(relay_base_url) +
                  "\nmodels:\n";
  for (const auto& m : models) {
    y += "- id: " + scalar_yaml(m.id) + "\n  name: " + scalar_yaml(m.name) + "\n  input:\n";
    for (const char* in : m.input) y += "  - " + scalar_yaml(in) + "\n";
  }
  return build_node(doc, y);
}

fy_node* default_model_settings(fy_document* doc) {
  return build_node(doc, "provider: " + scalar_yaml("nuvet-relay") + "\nmodel: " + scalar_yaml("deepseek-v4-flash") + "\n");
}

namespace {

// The new text of settings.yaml, from its current text.
std::expected<std::string, std::string> rewrite_settings(const std::string& text, const std::string& relay_base_url) {
  auto doc = QM_TRY(parse_settings_yaml(text));
  fy_document* d = doc.get();
  fy_node* provider = provider_settings(d, relay_base_url);
  fy_node* model = default_model_settings(d);
  if (!provider || !model) {
    if (provider) fy_node_free(provider);
    if (model) fy_node_free(model);
    return std::unexpected(std::string("settings.yaml 生成失败:无法构造提供方设置"));
  }
  // A value set_yaml_path did not place belongs to no tree yet.
  if (auto r = set_yaml_path(d, {"llm-pi-ai", "providers", "nuvet-relay"}, provider); !r) {
    fy_node_free(provider);
    fy_node_free(model);
    return std::unexpected("settings.yaml 结构异常:" + r.error());
  }
  if (auto r = set_yaml_path(d, {"agent-default-model"}, model); !r) {
    fy_node_free(model);
    return std::unexpected("settings.yaml 结构异常:" + r.error());
  }
  return emit_settings_yaml(d);
}

// Whether fn ran to its end in a child process within the bound. Debian's
// libfyaml 0.7 crashes on some malformed texts (a tab before an indicator
// under an explicit key frees its simple-key list twice), so the rewrite is
// tried there first and only a child can die. The child runs nothing but
// this code, libfyaml and malloc, which glibc keeps usable after fork.
bool ends_in_child(const std::function<void()>& fn, int bound_ms) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  if (pid == 0) {
    ::close(fds[0]);
    // A crash here ends the child quietly, whoever handles these in the parent.
    for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGFPE}) ::signal(sig, SIG_DFL);
    fn();
    const char done = 1;
    (void)!::write(fds[1], &done, 1);
    ::_exit(0);
  }
  ::close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  int ready;
  do ready = ::poll(&p, 1, bound_ms);
  while (ready < 0 && errno == EINTR);
  char done = 0;
  const bool told = ready > 0 && ::read(fds[0], &done, 1) == 1;
  ::close(fds[0]);
  // A child that hangs is ended; one that has ended is only reaped.
  if (!told) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return told && done == 1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::expected<void, std::string> write_provider_settings(const core::App& app, const fs::path& home) {
  const fs::path file = home / "settings.yaml";
  std::string text;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(file, ec))) {
    // Others write in the home: a FIFO or device there must not block a start.
    auto read = core::read_regular_file(file, kMaxSettingsBytes);
    if (!read) return std::unexpected("settings.yaml 读取失败:" + read.error());
    text = std::move(*read);
  }
  if (!core::is_valid_utf8(text)) return std::unexpected(std::string("settings.yaml 不是有效的 UTF-8 文本"));
  if (has_non_printable(text)) return std::unexpected(std::string("settings.yaml 解析失败:含有 YAML 不允许的控制字符"));

  const std::string& relay = app.settings.relay_base_url;
  if (!ends_in_child([&] { (void)rewrite_settings(text, relay); }, kRewriteBoundMs))
    return std::unexpected(std::string("settings.yaml 解析失败:YAML 读取器在这份文件上异常退出"));
  auto out = QM_TRY(rewrite_settings(text, relay));
  return core::write_file_atomic(file, out);
}

void ensure_provider_settings(const core::App& app, const fs::path& home) {
  if (auto r = write_provider_settings(app, home); !r) {
    std::string line = "ensure_provider_settings: " + r.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

}  // namespace qm::harness
