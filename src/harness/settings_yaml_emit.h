// YAML text from events, through libyaml's emitter.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness/settings_yaml_events.h"

namespace qm::harness {

// Events in, text out: UTF-8 written as it is (only what is not printable
// escaped), lines never folded, two spaces of indent. Each scalar keeps its
// style unless the emitter cannot write its text in it. The document start
// is written with the directives given here.
class YamlWriter {
 public:
  YamlWriter(const std::optional<std::pair<int, int>>& version, const std::vector<YamlTagDirective>& tags,
             std::size_t expected_size);
  ~YamlWriter();
  YamlWriter(const YamlWriter&) = delete;
  YamlWriter& operator=(const YamlWriter&) = delete;

  // False once anything failed; the error is kept for finish.
  bool put(const YamlEventView& e);
  // The text, or why it could not be written.
  std::expected<std::string, std::string> finish();

 private:
  yaml_emitter_t emitter_;
  bool ready_ = false;
  std::string out_, error_;
  const std::optional<std::pair<int, int>>& version_;
  const std::vector<YamlTagDirective>& tags_;
};

}  // namespace qm::harness
