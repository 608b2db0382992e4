#include "base/bounded_json.h"

#include <optional>

namespace qm::base {

namespace {


enum class Limit { None, Depth, Count };

// Builds the value as the library's own parser does, but stops the parse at
// the first value past a bound; the library then unwinds without recursion.
template <class Json>
class BoundedSax {
  using DomParser = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  explicit BoundedSax(Json& root) : dom_(root, false) {}

  bool null() { return counted() && dom_.null(); }
  bool boolean(bool v) { return counted() && dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return counted() && dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return counted() && dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return counted() && dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return counted() && dom_.string(v); }
  bool binary(Json::binary_t& v) { return counted() && dom_.binary(v); }
  bool start_object(std::size_t n) { return counted() && deeper() && dom_.start_object(n); }
  bool key(Json::string_t& v) { return dom_.key(v); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return counted() && deeper() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& ex) {
    message_ = ex.what();
    return dom_.parse_error(position, token, ex);
  }

  Limit limit() const { return limit_; }
  const std::optional<std::string>& message() const { return message_; }

 private:
  bool counted() {
    if (++values_ <= kJsonValueLimit) return true;
    limit_ = Limit::Count;
    return false;
  }
  bool deeper() {
    if (++depth_ <= kJsonDepthLimit) return true;
    limit_ = Limit::Depth;
    return false;
  }

  DomParser dom_;
  std::size_t values_ = 0;
  int depth_ = 0;
  Limit limit_ = Limit::None;
  std::optional<std::string> message_;
};

// Where the first list or object past the depth limit opens, as the
// config.json reader places it: the line, and the column just past the
// bracket. The text before it was accepted by the parser, so strings are the
// only thing to step over.
std::string depth_error(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '\n') {
      ++line;
      line_start = i + 1;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kJsonDepthLimit) {
        return "recursion limit exceeded at line " + std::to_string(line) + " column " +
               std::to_string(i + 1 - line_start);
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return "recursion limit exceeded";
}

template <class Json>
std::expected<Json, std::string> parse_bounded(std::string_view text) {
  Json root;
  BoundedSax<Json> sax(root);
  if (Json::sax_parse(text.begin(), text.end(), &sax)) return root;
  switch (sax.limit()) {
    case Limit::Depth:
      return std::unexpected(depth_error(text));
    case Limit::Count:
      return std::unexpected("too many values (more than " + std::to_string(kJsonValueLimit) + ")");
    case Limit::None:
      break;
  }
  return std::unexpected(sax.message().value_or("parse error"));
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_bounded_json(std::string_view text) {
  return parse_bounded<nlohmann::json>(text);
}

std::expected<nlohmann::ordered_json, std::string> parse_bounded_ordered_json(std::string_view text) {
  return parse_bounded<nlohmann::ordered_json>(text);
}

}  // namespace qm::base
