// The reader of config.json. Its error texts and positions are serde_json's
// to the letter, so it is a hand-written scanner rather than a general JSON
// library (whose texts differ): a position is the line and the column of the
// last byte consumed (column 0 at the start of a line), or of the byte looked
// at for faults found by peeking.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>

#include "base/float_text.h"
#include "base/json_text.h"
#include "base/text.h"
#include "base/try.h"
#include "core/app_config.h"

namespace qm::core {

namespace {

struct JsonError {
  std::string message;
  std::size_t line = 0;  // 0: not yet placed
  std::size_t column = 0;
};

template <class T>
using Res = std::expected<T, JsonError>;
using Unexpected = std::unexpected<JsonError>;

// A scanned number in one of three forms, where only the member named by kind holds the value.
// Non-negative integers are U64 and negative ones that fit are I64; a fraction, an exponent, -0 or
// a value outside 64 bits make it F64.
struct Number {
  enum class Kind { U64, I64, F64 } kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  // Names the value inside type and value errors: port 70000 gives "invalid value: integer
  // `70000`, expected u16".
  std::string unexpected() const {
    switch (kind) {
      case Kind::U64:
        return "integer `" + std::to_string(u) + "`";
      case Kind::I64:
        return "integer `" + std::to_string(i) + "`";
      case Kind::F64:
        return "floating point `" + base::float_display(f) + "`";
    }
    return {};
  }
};

JsonError invalid_type(const std::string& unexpected, const char* expected) {
  return {"invalid type: " + unexpected + ", expected " + expected};
}
JsonError invalid_value(const std::string& unexpected, const char* expected) {
  return {"invalid value: " + unexpected + ", expected " + expected};
}

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kControlChar = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kEndOfHexEscape = "unexpected end of hex escape";
constexpr const char* kRecursionLimit = "recursion limit exceeded";

// The list form's length errors use the second text, as in "invalid length 2, expected struct
// AppConfig with 5 elements".
constexpr const char* kExpectedRecord = "struct AppConfig";
constexpr const char* kExpectedRecordSeq = "struct AppConfig with 5 elements";
constexpr const char* kExpectedString = "a string";
constexpr const char* kExpectedU16 = "u16";
constexpr const char* kExpectedU64 = "u64";

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // The record must fill the text apart from surrounding white space; "{...} x" fails with
  // trailing characters at the x.
  Res<AppConfig> read_document() {
    auto config = read_record();
    if (!config) return config;
    if (auto c = skip_whitespace()) return Unexpected(peek_error(kTrailingCharacters));
    return config;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  // Counts down on each list or object entered. Starting at the limit plus one lets
  // kJsonDepthLimit levels, the record included, open before enter fails.
  int remaining_depth_ = base::kJsonDepthLimit + 1;

  // ---- positions ----
  JsonError at(std::string msg, std::size_t index) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < index; ++k) {
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    return {std::move(msg), line, index - line_start};
  }
  JsonError error(std::string msg) const { return at(std::move(msg), i_); }
  JsonError peek_error(std::string msg) const { return at(std::move(msg), std::min(s_.size(), i_ + 1)); }
  // Errors built without a position (wrong type or value, duplicate or missing field) take the
  // position where the reader stands when they surface.
  JsonError fix(JsonError e) const { return e.line == 0 ? error(std::move(e.message)) : e; }

  // ---- bytes ----
  std::optional<char> peek() const {
    if (i_ < s_.size()) return s_[i_];
    return std::nullopt;
  }
  // A '\0' at the end fails every digit, sign and letter test the callers make, so the end acts as
  // a byte that does not match.
  char peek_or_null() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  std::optional<char> next() {
    if (i_ < s_.size()) return s_[i_++];
    return std::nullopt;
  }
  void eat() { ++i_; }
  std::optional<char> skip_whitespace() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++i_;
      } else {
        return c;
      }
    }
    return std::nullopt;
  }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Consumes the rest of null, true or false byte by byte. "nul" at the end gives EOF while
  // parsing a value; "nulx" gives expected ident, with the x consumed.
  Res<void> parse_ident(std::string_view rest) {
    for (char expected : rest) {
      auto c = next();
      if (!c) return Unexpected(error(kEofValue));
      if (*c != expected) return Unexpected(error(kExpectedIdent));
    }
    return {};
  }

  // ---- numbers ----
  static bool overflow_u64(std::uint64_t a, std::uint64_t b) {
    constexpr std::uint64_t m = UINT64_MAX;
    return a >= m / 10 && (a > m / 10 || b > m % 10);
  }

  // The value of the number text s_[start, i_), which the scanner has checked.
  Res<double> float_value(std::size_t start, bool positive) {
    std::string text(s_.substr(start, i_ - start));
    double f = std::strtod(text.c_str(), nullptr);
    if (std::isinf(f)) return Unexpected(error(kNumberOutOfRange));
    f = std::fabs(f);
    return positive ? f : -f;
  }

  // At least one digit must follow the optional sign: "1e" at the end is EOF while parsing a
  // value, and "1e+x" is invalid number with the x consumed.
  Res<double> scan_exponent(std::size_t start, bool positive) {
    eat();  // e or E
    char sign = peek_or_null();
    if (sign == '+' || sign == '-') eat();
    auto c = next();
    if (!c) return Unexpected(error(kEofValue));
    if (!is_digit(*c)) return Unexpected(error(kInvalidNumber));
    while (is_digit(peek_or_null())) eat();
    return float_value(start, positive);
  }

  // A '.' needs at least one digit after it. "1." at the end and "1.x" are both reported at the
  // peeked position.
  Res<double> scan_fraction(std::size_t start, bool positive) {
    eat();  // '.'
    bool digit = false;
    while (is_digit(peek_or_null())) {
      eat();
      digit = true;
    }
    if (!digit) {
      if (peek()) return Unexpected(peek_error(kInvalidNumber));
      return Unexpected(peek_error(kEofValue));
    }
    char c = peek_or_null();
    if (c == 'e' || c == 'E') return scan_exponent(start, positive);
    return float_value(start, positive);
  }

  // After an optional '-' that the caller consumed; start is where the
  // digits begin.
  Res<Number> parse_integer(bool positive) {
    std::size_t start = i_;
    auto first = next();
    if (!first) return Unexpected(error(kEofValue));
    std::uint64_t significand = 0;
    if (*first == '0') {
      if (is_digit(peek_or_null())) return Unexpected(peek_error(kInvalidNumber));
    } else if (*first >= '1' && *first <= '9') {
      significand = static_cast<std::uint64_t>(*first - '0');
      while (is_digit(peek_or_null())) {
        auto digit = static_cast<std::uint64_t>(peek_or_null() - '0');
        if (overflow_u64(significand, digit)) {
          // Too large for 64 bits: the rest is read as a float.
          while (is_digit(peek_or_null())) eat();
          char c = peek_or_null();
          Res<double> f = c == '.'                 ? scan_fraction(start, positive)
                          : (c == 'e' || c == 'E') ? scan_exponent(start, positive)
                                                   : float_value(start, positive);
          if (!f) return Unexpected(f.error());
          return Number{Number::Kind::F64, 0, 0, *f};
        }
        eat();
        significand = significand * 10 + digit;
      }
    } else {
      return Unexpected(error(kInvalidNumber));
    }
    // A fraction or exponent after the integer digits makes the number a float, re-read from
    // start.
    char c = peek_or_null();
    if (c == '.' || c == 'e' || c == 'E') {
      Res<double> f = c == '.' ? scan_fraction(start, positive) : scan_exponent(start, positive);
      if (!f) return Unexpected(f.error());
      return Number{Number::Kind::F64, 0, 0, *f};
    }
    if (positive) return Number{Number::Kind::U64, significand, 0, 0};
    // -0 and values below the 64-bit range become floats.
    if (significand == 0 || significand > static_cast<std::uint64_t>(INT64_MAX) + 1) {
      return Number{Number::Kind::F64, 0, 0, -static_cast<double>(significand)};
    }
    // 2^63 itself maps to INT64_MIN, because negating an int64 cannot reach it. So
    // "-9223372036854775808" is I64, while "-9223372036854775809" and "-0" are F64.
    std::int64_t neg = significand == static_cast<std::uint64_t>(INT64_MAX) + 1
                           ? INT64_MIN
                           : -static_cast<std::int64_t>(significand);
    return Number{Number::Kind::I64, 0, neg, 0};
  }

  // ---- strings ----
  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // With fewer than four bytes left, the reader moves to the end and reports EOF while parsing a
  // string. Otherwise each byte is consumed before it is checked, so a bad digit's position
  // includes that digit.
  Res<std::uint16_t> decode_hex_escape() {
    if (i_ + 4 > s_.size()) {
      i_ = s_.size();
      return Unexpected(error(kEofString));
    }
    unsigned n = 0;
    for (int k = 0; k < 4; ++k) {
      int v = hex_value(s_[i_]);
      ++i_;
      if (v < 0) return Unexpected(error(kInvalidEscape));
      n = (n << 4) + static_cast<unsigned>(v);
    }
    return static_cast<std::uint16_t>(n);
  }

  // Reads the byte after a backslash and appends what it stands for; when out is null, nothing is
  // kept.
  Res<void> parse_escape(std::string* out) {
    auto c = next();
    if (!c) return Unexpected(error(kEofString));
    auto put = [&](char ch) {
      if (out) out->push_back(ch);
    };
    switch (*c) {
      case '"':
        put('"');
        return {};
      case '\\':
        put('\\');
        return {};
      case '/':
        put('/');
        return {};
      case 'b':
        put('\b');
        return {};
      case 'f':
        put('\f');
        return {};
      case 'n':
        put('\n');
        return {};
      case 'r':
        put('\r');
        return {};
      case 't':
        put('\t');
        return {};
      case 'u':
        break;
      default:
        return Unexpected(error(kInvalidEscape));
    }
    auto n1 = decode_hex_escape();
    if (!n1) return Unexpected(n1.error());
    if (!out) return {};  // a skipped string takes any code units
    std::uint32_t cp = *n1;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return Unexpected(error(kLoneSurrogate));
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      auto p = peek();
      if (!p) return Unexpected(error(kEofString));
      eat();
      if (*p != '\\') return Unexpected(error(kEndOfHexEscape));
      p = peek();
      if (!p) return Unexpected(error(kEofString));
      eat();
      if (*p != 'u') return Unexpected(error(kEndOfHexEscape));
      auto n2 = decode_hex_escape();
      if (!n2) return Unexpected(n2.error());
      if (*n2 < 0xDC00 || *n2 > 0xDFFF) return Unexpected(error(kLoneSurrogate));
      cp = (((cp - 0xD800) << 10) | (*n2 - 0xDC00u)) + 0x10000;
    }
    base::append_utf8(*out, cp);
    return {};
  }

  // After the opening quote; out == nullptr skips the string.
  Res<void> parse_str(std::string* out) {
    for (;;) {
      std::size_t start = i_;
      while (i_ < s_.size()) {
        auto b = static_cast<unsigned char>(s_[i_]);
        if (b == '"' || b == '\\' || b < 0x20) break;
        ++i_;
      }
      if (out) out->append(s_.substr(start, i_ - start));
      // Running out of text inside the string, including after an escape, is EOF while parsing a
      // string.
      if (i_ == s_.size()) return Unexpected(error(kEofString));
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c == '\\') {
        ++i_;
        QM_TRY(parse_escape(out));
        continue;
      }
      if (out) ++i_;  // a kept string counts the control character as read
      return Unexpected(error(kControlChar));
    }
  }

  // ---- values ----
  // The fault of a value of the wrong JSON type; consumes scalars, not
  // the bracket of a list or an object.
  JsonError peek_invalid_type(const char* expected) {
    // Reads the whole scalar so the message can name it: token 5 gives "invalid type: integer `5`,
    // expected a string". A fault inside the scalar itself, such as "tru", is returned instead,
    // and a byte that starts no value gives expected value.
    JsonError err;
    switch (peek_or_null()) {
      case 'n':
        eat();
        if (auto r = parse_ident("ull"); !r) return r.error();
        err = invalid_type("null", expected);
        break;
      case 't':
        eat();
        if (auto r = parse_ident("rue"); !r) return r.error();
        err = invalid_type("boolean `true`", expected);
        break;
      case 'f':
        eat();
        if (auto r = parse_ident("alse"); !r) return r.error();
        err = invalid_type("boolean `false`", expected);
        break;
      case '-': {
        eat();
        auto n = parse_integer(false);
        if (!n) return n.error();
        err = invalid_type(n->unexpected(), expected);
        break;
      }
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        auto n = parse_integer(true);
        if (!n) return n.error();
        err = invalid_type(n->unexpected(), expected);
        break;
      }
      case '"': {
        eat();
        std::string text;
        if (auto r = parse_str(&text); !r) return r.error();
        err = invalid_type("string " + base::rust_debug_string(text), expected);
        break;
      }
      case '[':
        err = invalid_type("sequence", expected);
        break;
      case '{':
        err = invalid_type("map", expected);
        break;
      default:
        return peek_error(kExpectedValue);
    }
    return fix(std::move(err));
  }

  Res<std::string> read_string() {
    auto c = skip_whitespace();
    if (!c) return Unexpected(peek_error(kEofValue));
    if (*c != '"') return Unexpected(peek_invalid_type(kExpectedString));
    eat();
    std::string out;
    if (auto r = parse_str(&out); !r) return Unexpected(r.error());
    return out;
  }

  // Only U64 values up to max pass. With max UINT16_MAX, 70000 and -1 are invalid values, and any
  // float is an invalid type.
  Res<std::uint64_t> read_unsigned(std::uint64_t max, const char* expected) {
    auto c = skip_whitespace();
    if (!c) return Unexpected(peek_error(kEofValue));
    Res<Number> n = Unexpected(JsonError{});
    if (*c == '-') {
      eat();
      n = parse_integer(false);
    } else if (is_digit(*c)) {
      n = parse_integer(true);
    } else {
      return Unexpected(peek_invalid_type(expected));
    }
    if (!n) return Unexpected(n.error());
    switch (n->kind) {
      case Number::Kind::U64:
        if (n->u <= max) return n->u;
        return Unexpected(fix(invalid_value(n->unexpected(), expected)));
      case Number::Kind::I64:
        if (n->i >= 0 && static_cast<std::uint64_t>(n->i) <= max) return static_cast<std::uint64_t>(n->i);
        return Unexpected(fix(invalid_value(n->unexpected(), expected)));
      case Number::Kind::F64:
        return Unexpected(fix(invalid_type(n->unexpected(), expected)));
    }
    return Unexpected(error(kInvalidNumber));
  }

  // null reads as none; anything else as the inner value.
  template <class F>
  auto read_optional(F inner) -> Res<std::optional<typename decltype(inner())::value_type>> {
    // Only a value starting with n is taken as null, and it must spell null exactly. At the end of
    // the text the empty optional differs from 'n', so inner() reports the EOF.
    if (skip_whitespace() == 'n') {
      eat();
      if (auto r = parse_ident("ull"); !r) return Unexpected(r.error());
      return std::nullopt;
    }
    auto v = inner();
    if (!v) return Unexpected(v.error());
    return std::optional(std::move(*v));
  }

  // Callers pair each successful enter with one leave after the nested parse, whatever its
  // outcome.
  Res<void> enter() {
    if (--remaining_depth_ == 0) return Unexpected(peek_error(kRecursionLimit));
    return {};
  }
  void leave() { ++remaining_depth_; }

  // Any JSON value, checked and dropped.
  Res<void> ignore_value() {
    // Serves unknown object keys: the value is syntax-checked and skipped, and nested lists and
    // objects count against the depth limit.
    auto c = skip_whitespace();
    if (!c) return Unexpected(peek_error(kEofValue));
    switch (*c) {
      case 'n':
        eat();
        return parse_ident("ull");
      case 't':
        eat();
        return parse_ident("rue");
      case 'f':
        eat();
        return parse_ident("alse");
      case '-':
        eat();
        return ignore_number();
      case '"':
        eat();
        return parse_str(nullptr);
      case '[':
      case '{': {
        QM_TRY(enter());
        eat();
        auto r = *c == '[' ? ignore_list_rest() : ignore_object_rest();
        leave();
        return r;
      }
      default:
        if (is_digit(*c)) return ignore_number();
        return Unexpected(peek_error(kExpectedValue));
    }
  }

  // Follows the same grammar as parse_integer and the fraction and exponent scanners but keeps no
  // value. An unknown field may therefore hold a number of any size without a range error.
  Res<void> ignore_number() {
    auto first = next();
    char c0 = first.value_or('\0');
    if (c0 == '0') {
      if (is_digit(peek_or_null())) return Unexpected(peek_error(kInvalidNumber));
    } else if (c0 >= '1' && c0 <= '9') {
      while (is_digit(peek_or_null())) eat();
    } else {
      return Unexpected(error(kInvalidNumber));
    }
    if (peek_or_null() == '.') {
      eat();
      bool digit = false;
      while (is_digit(peek_or_null())) {
        eat();
        digit = true;
      }
      if (!digit) return Unexpected(peek_error(kInvalidNumber));
    }
    char e = peek_or_null();
    if (e == 'e' || e == 'E') {
      eat();
      char sign = peek_or_null();
      if (sign == '+' || sign == '-') eat();
      auto d = next();
      if (!d || !is_digit(*d)) return Unexpected(error(kInvalidNumber));
      while (is_digit(peek_or_null())) eat();
    }
    return {};
  }

  Res<void> ignore_list_rest() {
    bool first = true;
    for (;;) {
      auto c = skip_whitespace();
      if (!c) return Unexpected(peek_error(kEofList));
      if (*c == ']') {
        eat();
        return {};
      }
      if (!first) {
        if (*c != ',') return Unexpected(peek_error(kExpectedListCommaOrEnd));
        eat();  // "[1,]" then fails as a missing value
      }
      first = false;
      QM_TRY(ignore_value());
    }
  }

  // Here a trailing comma, as in {"a":1,}, fails as key must be a string, whereas
  // record_from_object reports trailing comma.
  Res<void> ignore_object_rest() {
    bool first = true;
    for (;;) {
      auto c = skip_whitespace();
      if (!c) return Unexpected(peek_error(kEofObject));
      if (*c == '}') {
        eat();
        return {};
      }
      if (!first) {
        if (*c != ',') return Unexpected(peek_error(kExpectedObjectCommaOrEnd));
        eat();
        c = skip_whitespace();
        if (!c) return Unexpected(peek_error(kEofObject));
      }
      first = false;
      if (*c != '"') return Unexpected(peek_error(kKeyMustBeString));
      eat();
      QM_TRY(parse_str(nullptr));
      QM_TRY(object_colon());
      QM_TRY(ignore_value());
    }
  }

  Res<void> object_colon() {
    auto c = skip_whitespace();
    if (!c) return Unexpected(peek_error(kEofObject));
    if (*c != ':') return Unexpected(peek_error(kExpectedColon));
    eat();
    return {};
  }

  // ---- the record ----
  Res<AppConfig> read_record() {
    // The record is either a list of fields in order or an object with named fields; anything else
    // is invalid type, expected struct AppConfig. The closing bracket is checked even after a
    // failed body, but the body's error is the one returned.
    auto c = skip_whitespace();
    if (!c) return Unexpected(peek_error(kEofValue));
    Res<AppConfig> result = Unexpected(JsonError{});
    if (*c == '[') {
      if (auto r = enter(); !r) return Unexpected(r.error());
      eat();
      result = record_from_list();
      leave();
      auto end = end_list();
      if (result && !end) result = Unexpected(end.error());
    } else if (*c == '{') {
      if (auto r = enter(); !r) return Unexpected(r.error());
      eat();
      result = record_from_object();
      leave();
      auto end = end_object();
      if (result && !end) result = Unexpected(end.error());
    } else {
      result = Unexpected(peek_invalid_type(kExpectedRecord));
    }
    // Unplaced field errors (missing, duplicate, wrong type or value) get the position where
    // reading stopped.
    if (!result) return Unexpected(fix(std::move(result.error())));
    return result;
  }

  // Checks only the bracket after the elements record_from_list took: "[...,]" is a trailing
  // comma, and a sixth element is trailing characters.
  Res<void> end_list() {
    auto c = skip_whitespace();
    if (!c) return Unexpected(peek_error(kEofList));
    if (*c == ']') {
      eat();
      return {};
    }
    if (*c == ',') {
      eat();
      if (skip_whitespace() == ']') return Unexpected(peek_error(kTrailingComma));
    }
    return Unexpected(peek_error(kTrailingCharacters));
  }

  // After a successful body the reader stands at '}'. Only a failed body reaches the other
  // branches, and read_record then drops their errors.
  Res<void> end_object() {
    auto c = skip_whitespace();
    if (!c) return Unexpected(peek_error(kEofObject));
    if (*c == '}') {
      eat();
      return {};
    }
    if (*c == ',') return Unexpected(peek_error(kTrailingComma));
    return Unexpected(peek_error(kTrailingCharacters));
  }

  // Whether another element follows; errors as a list's element access.
  Res<bool> next_element(bool& first) {
    // The first element needs no comma and later ones need one. ["t",] gives trailing comma, and a
    // comma at the very end gives EOF while parsing a value.
    auto c = skip_whitespace();
    if (!c) return Unexpected(peek_error(kEofList));
    if (*c == ']') return false;
    if (!first) {
      if (*c != ',') return Unexpected(peek_error(kExpectedListCommaOrEnd));
      eat();
      c = skip_whitespace();
    }
    first = false;
    if (!c) return Unexpected(peek_error(kEofValue));
    if (*c == ']') return Unexpected(peek_error(kTrailingComma));
    return true;
  }

  // Fields by position: token, server and port are required, and fewer gives invalid length with
  // the count read, so ["t","s"] yields invalid length 2. child_id and name may be absent or null.
  // Reading stops after name without looking for ']', which end_list checks.
  Res<AppConfig> record_from_list() {
    AppConfig config;
    bool first = true;
    auto missing = [](std::size_t n) {
      return JsonError{"invalid length " + std::to_string(n) + ", expected " + kExpectedRecordSeq};
    };
    auto more = next_element(first);
    if (!more) return Unexpected(more.error());
    if (!*more) return Unexpected(missing(0));
    auto token = read_string();
    if (!token) return Unexpected(token.error());
    config.token = std::move(*token);

    if (more = next_element(first); !more) return Unexpected(more.error());
    if (!*more) return Unexpected(missing(1));
    auto server = read_string();
    if (!server) return Unexpected(server.error());
    config.server = std::move(*server);

    if (more = next_element(first); !more) return Unexpected(more.error());
    if (!*more) return Unexpected(missing(2));
    auto port = read_unsigned(UINT16_MAX, kExpectedU16);
    if (!port) return Unexpected(port.error());
    config.port = static_cast<std::uint16_t>(*port);

    if (more = next_element(first); !more) return Unexpected(more.error());
    if (!*more) return config;
    auto child = read_optional([&] { return read_unsigned(UINT64_MAX, kExpectedU64); });
    if (!child) return Unexpected(child.error());
    config.child_id = *child;

    if (more = next_element(first); !more) return Unexpected(more.error());
    if (!*more) return config;
    auto name = read_optional([&] { return read_string(); });
    if (!name) return Unexpected(name.error());
    config.name = std::move(*name);
    return config;
  }

  // Keys match exactly, case included. Unknown keys are skipped and may repeat, but a known key
  // seen twice is a duplicate field, reported before its colon is read. After '}', token, server
  // and port must have appeared; child_id and name stay none when absent.
  Res<AppConfig> record_from_object() {
    AppConfig config;
    bool seen[5] = {false, false, false, false, false};
    static constexpr const char* kKeys[5] = {"token", "server", "port", "child_id", "name"};
    bool first = true;
    for (;;) {
      auto c = skip_whitespace();
      if (!c) return Unexpected(peek_error(kEofObject));
      if (*c == '}') break;
      if (!first) {
        if (*c != ',') return Unexpected(peek_error(kExpectedObjectCommaOrEnd));
        eat();
        c = skip_whitespace();
      }
      first = false;
      if (!c) return Unexpected(peek_error(kEofValue));
      if (*c == '}') return Unexpected(peek_error(kTrailingComma));
      if (*c != '"') return Unexpected(peek_error(kKeyMustBeString));
      eat();
      std::string key;
      if (auto r = parse_str(&key); !r) return Unexpected(r.error());

      int field = -1;
      for (int k = 0; k < 5; ++k) {
        if (key == kKeys[k]) field = k;
      }
      if (field >= 0 && seen[field]) {
        return Unexpected(JsonError{std::string("duplicate field `") + kKeys[field] + "`"});
      }
      if (auto r = object_colon(); !r) return Unexpected(r.error());
      switch (field) {
        case 0:
        case 1: {
          auto v = read_string();
          if (!v) return Unexpected(v.error());
          (field == 0 ? config.token : config.server) = std::move(*v);
          break;
        }
        case 2: {
          auto v = read_unsigned(UINT16_MAX, kExpectedU16);
          if (!v) return Unexpected(v.error());
          config.port = static_cast<std::uint16_t>(*v);
          break;
        }
        case 3: {
          auto v = read_optional([&] { return read_unsigned(UINT64_MAX, kExpectedU64); });
          if (!v) return Unexpected(v.error());
          config.child_id = *v;
          break;
        }
        case 4: {
          auto v = read_optional([&] { return read_string(); });
          if (!v) return Unexpected(v.error());
          config.name = std::move(*v);
          break;
        }
        default:
          if (auto r = ignore_value(); !r) return Unexpected(r.error());
          break;
      }
      if (field >= 0) seen[field] = true;
    }
    for (int k = 0; k < 3; ++k) {
      if (!seen[k]) return Unexpected(JsonError{std::string("missing field `") + kKeys[k] + "`"});
    }
    return config;
  }
};

}  // namespace

std::expected<AppConfig, std::string> deserialize_app_config(std::string_view text) {
  Reader reader(text);
  auto config = reader.read_document();
  if (config) return std::move(*config);
  const JsonError& e = config.error();
  if (e.line == 0) return std::unexpected(e.message);
  return std::unexpected(e.message + " at line " + std::to_string(e.line) + " column " + std::to_string(e.column));
}

}  // namespace qm::core
