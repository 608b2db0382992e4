#include "harness/settings_yaml_path.h"

#include <string_view>
#include <utility>

#include "harness/settings_yaml_scalars.h"

namespace qm::harness {

namespace {

constexpr std::string_view kYamlStr = "tag:yaml.org,2002:str";
constexpr std::string_view kYamlMerge = "tag:yaml.org,2002:merge";

// A scalar's tag that leaves it a string: none, the non-specific "!", or
// the string tag itself.
bool names_string(std::string_view tag) { return tag.empty() || tag == "!" || tag == kYamlStr; }

bool is_merge_key(const YamlEvents& ev, std::size_t k) {
  const YamlEvent& e = ev.events[k];
  if (e.type != YAML_SCALAR_EVENT) return false;
  return (plain_untagged(e) && ev.text(e.value) == "<<") || ev.text(e.tag) == kYamlMerge;
}

// "根节点不是映射", "llm-pi-ai.providers 不是映射".
std::string at_path(const std::string& walked, std::string_view what) {
  return walked.empty() ? "根节点" + std::string(what) : walked + " " + std::string(what);
}

PathEdit& edit_for(std::vector<PathEdit>& level, const std::string& key) {
  for (PathEdit& e : level) {
    if (e.key == key) return e;
  }
  level.push_back(PathEdit{key, std::nullopt, {}, std::nullopt});
  return level.back();
}

// Hands out the events to write; the recursion goes no deeper than a key path.
class Planner {
 public:
  Planner(const YamlEvents& src, const std::function<bool(const YamlEventView&)>& each) : src_(src), each_(each) {}

  void send(const YamlEventView& v) {
    if (ok_) ok_ = each_(v);
  }

  // One event of from; strip drops its anchor (a copy in an alias's place
  // must not hide the original from later aliases). An empty plain scalar
  // becomes "~", the same null, which the emitter cannot write as a key or
  // in a flow collection otherwise.
  void put(const YamlEvents& from, const YamlEvent& e, bool strip) {
    YamlEventView v = from.view(e);
    if (strip && v.type != YAML_ALIAS_EVENT) v.anchor = {};
    if (plain_untagged(v) && v.value.empty()) v.value = "~";
    send(v);
  }

  void copy_node(const YamlEvents& from, std::size_t i, bool strip) {
    for (std::size_t j = i, end = from.after(i); ok_ && j < end; ++j) put(from, from.events[j], strip);
  }

  void key(const std::string& k) {
    YamlEventView v;
    v.type = YAML_SCALAR_EVENT;
    v.value = k;
    const bool plain = plain_reads_as_is(k);
    v.style = plain ? YAML_PLAIN_SCALAR_STYLE : YAML_DOUBLE_QUOTED_SCALAR_STYLE;
    v.plain_implicit = plain;
    v.quoted_implicit = !plain;
    send(v);
  }

  void fresh_mapping(const std::vector<PathEdit>& edits) {
    YamlEventView start;
    start.type = YAML_MAPPING_START_EVENT;
    start.style = YAML_BLOCK_MAPPING_STYLE;
    start.implicit = true;
    send(start);
    for (const PathEdit& e : edits) {
      key(e.key);
      value_of(e, std::nullopt, false);
    }
    YamlEventView end;
    end.type = YAML_MAPPING_END_EVENT;
    send(end);
  }

  // What key e holds now: its new value, or the old value (at index old)
  // with the keys below it set.
  void value_of(const PathEdit& e, std::optional<std::size_t> old, bool strip) {
    if (e.value) {
      copy_node(*e.value, *e.value->root(), false);
    } else if (!old) {
      fresh_mapping(e.below);
    } else if (src_.events[*old].type == YAML_ALIAS_EVENT) {
      mapping(src_.events[*old].link, e.below, true);
    } else {
      mapping(*old, e.below, strip);
    }
  }

  void mapping(std::size_t m, const std::vector<PathEdit>& edits, bool strip) {
    put(src_, src_.events[m], strip);
    std::vector<bool> used(edits.size());
    for (std::size_t k = m + 1; ok_ && k < src_.events[m].link;) {
      const std::size_t v = src_.after(k);
      copy_node(src_, k, strip);
      std::optional<std::size_t> hit;
      // The key was found when the path was set, the only one naming it.
      for (std::size_t i = 0; i < edits.size() && !hit; ++i) {
        if (!used[i] && edits[i].source_key == k) hit = i;
      }
      if (hit) {
        used[*hit] = true;
        value_of(edits[*hit], v, strip);
      } else {
        copy_node(src_, v, strip);
      }
      k = src_.after(v);
    }
    for (std::size_t i = 0; i < edits.size(); ++i) {
      if (used[i]) continue;
      key(edits[i].key);
      value_of(edits[i], std::nullopt, false);
    }
    put(src_, src_.events[src_.events[m].link], strip);
  }

  bool run(const std::vector<PathEdit>& edits) {
    auto root = src_.root();
    if (!root) {
      for (std::size_t i = 0; ok_ && i < src_.events.size(); ++i) put(src_, src_.events[i], false);
    } else {
      for (std::size_t i = 0; i < *root; ++i) put(src_, src_.events[i], false);
      if (edits.empty()) copy_node(src_, *root, false);
      else mapping(*root, edits, false);
      for (std::size_t i = src_.after(*root); ok_ && i < src_.events.size(); ++i) put(src_, src_.events[i], false);
    }
    return ok_;
  }

 private:
  const YamlEvents& src_;
  const std::function<bool(const YamlEventView&)>& each_;
  bool ok_ = true;
};

}  // namespace

std::expected<void, std::string> set_yaml_path(SettingsDocument& doc, const std::vector<std::string>& keys,
                                               YamlEvents value) {
  if (keys.empty() || !value.root()) return std::unexpected(std::string("键路径为空"));
  const YamlEvents& src = doc.source;
  auto aliased = [](const YamlEvent& e) { return e.anchor.set && e.aliased; };

  // First the whole path is checked, then the edit is recorded.
  auto root = src.root();
  // Comments or directives only: a document without a root.
  if (!root) return std::unexpected(at_path("", "不是映射"));
  std::optional<std::size_t> cur = root;
  bool in_copy = false;  // below an alias, which is written as a copy
  std::string walked;
  std::vector<PathEdit>* level = &doc.edits;
  std::vector<std::optional<std::size_t>> found_keys(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const bool last = i + 1 == keys.size();
    std::optional<std::size_t> found;
    if (cur) {
      const YamlEvent& m = src.events[*cur];
      // Tags ride on the event itself, so a tagged mapping is walked like any other.
      if (m.type != YAML_MAPPING_START_EVENT) return std::unexpected(at_path(walked, "不是映射"));
      // Changing it in place would change every alias of it too.
      if (!in_copy && aliased(m)) return std::unexpected(at_path(walked, "带有被别名引用的锚点,无法安全改写"));
      for (std::size_t k = *cur + 1; k < m.link; k = src.after(src.after(k))) {
        // YAML 1.1 readers merge these in, others take a plain key: the
        // result cannot be the same for both.
        if (is_merge_key(src, k)) return std::unexpected(at_path(walked, "含有合并键 <<,无法安全改写"));
        const YamlEvent& key = src.events[src.resolved(k)];
        if (key.type != YAML_SCALAR_EVENT || src.text(key.value) != keys[i]) continue;
        // Under another tag, the key written next to it would be its
        // duplicate to a reader that looks past tags.
        if (!names_string(src.text(key.tag)))
          return std::unexpected(at_path(walked, "含有标签不是字符串的同名键 " + keys[i] + ",无法安全改写"));
        if (found) return std::unexpected(at_path(walked, "含有重复的键 " + keys[i]));
        found = k;
      }
    }
    found_keys[i] = found;
    walked = walked.empty() ? keys[i] : walked + "." + keys[i];
    if (!found) {
      cur.reset();
    } else {
      const std::size_t v = src.after(*found);
      const YamlEvent& old = src.events[v];
      if (last) {
        // The old value goes; an anchor in it that an alias still names
        // would leave that alias without its data.
        if (!in_copy && old.type != YAML_ALIAS_EVENT) {
          for (std::size_t j = v; j < src.after(v); ++j) {
            if (src.events[j].type != YAML_ALIAS_EVENT && aliased(src.events[j]))
              return std::unexpected(walked + " 带有被别名引用的锚点,无法安全改写");
          }
        }
      } else if (old.type == YAML_ALIAS_EVENT) {
        // The copy keeps no anchors, so later aliases still find the
        // originals, and its own aliases resolve as before only while every
        // anchor name is defined once.
        if (src.anchor_redefined) return std::unexpected(walked + " 是别名,而文件中有重名的锚点,无法安全改写");
        cur = old.link;
        in_copy = true;
      } else {
        cur = v;
      }
    }
    // An earlier call's value on the way would have to be walked instead.
    PathEdit* e = nullptr;
    for (std::size_t x = 0; level && x < level->size(); ++x) {
      if ((*level)[x].key == keys[i]) e = &(*level)[x];
    }
    if (!last && e && e->value) return std::unexpected(walked + " 已被替换为新值");
    level = e ? &e->below : nullptr;
  }

  // Record it: the missing steps are created, the last one takes the value.
  std::vector<PathEdit>* at = &doc.edits;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    PathEdit& e = edit_for(*at, keys[i]);
    e.source_key = found_keys[i];
    if (i + 1 == keys.size()) {
      e.value = std::move(value);
      e.below.clear();
    } else {
      at = &e.below;
    }
  }
  return {};
}

bool each_edited_event(const SettingsDocument& doc, const std::function<bool(const YamlEventView&)>& each) {
  return Planner(doc.source, each).run(doc.edits);
}

}  // namespace qm::harness
