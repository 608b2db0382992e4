// JSON from outside (the services' replies, records the harness writes),
// read with bounds: no value nests deeper than the config.json reader allows,
// and no text holds more values than kJsonValueLimit. Both are checked while
// the text is parsed, before the value would grow past them, so neither the
// parse nor a later copy, dump or destructor of the value recurses on
// untrusted depth or builds an unbounded heap.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qm::base {

// Lists and objects nested this deep are read; one more is "recursion limit
// exceeded". The config.json reader and the reader of outside JSON share it.
inline constexpr int kJsonDepthLimit = 127;

// Values (objects, lists, keys' values and scalars) in one text. The largest
// real reply, a school's roster, holds a few thousand; at this count the
// parsed value stays below about 64 MiB whatever its shape.
inline constexpr std::size_t kJsonValueLimit = std::size_t{1} << 18;

// The parsed value, or the reader's error text: the JSON library's message
// for a syntax error, "recursion limit exceeded at line L column C" for a
// nesting past the limit, "too many values (more than N)" past the count.
std::expected<nlohmann::json, std::string> parse_bounded_json(std::string_view text);
// The same, keeping the order of object members.
std::expected<nlohmann::ordered_json, std::string> parse_bounded_ordered_json(std::string_view text);

}  // namespace qm::base
