/*
 * Tests deserialize_app_config, which reads an AppConfig from JSON text and returns either the
 * config or an error string. The text may be an object with keys token, server, port, child_id and
 * name, or a list of three or five values in that same order. Lists of two or six values are
 * rejected. A rejected text must give an exact message with a one-based line and a column that
 * counts the characters read on that line. The last test pins base::float_display, whose text
 * appears inside the messages about floating point values.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/float_text.h"
#include "base/json_text.h"
#include "core/app_config.h"

namespace qm::core {
namespace {

struct ReadCase {
  const char* title;
  std::string text;
  std::string error;  // empty: the text loads
};

const std::string kMissingPort = "{\n  \"token\": \"t\",\n  \"server\": \"s\",\n  \"name\": null\n}";
const std::string kPortLine4 = "{\n  \"token\": \"t\",\n  \"server\": \"s\",\n  \"port\": ";

// Builds an object with every required field plus an extra key x whose value is `brackets` nested
// empty lists. The prefix up to x's value is 39 characters, so with 127 brackets the 127th opening
// one sits at column 39 + 127 = 166, where the limit is reported, while 126 still loads.
std::string nested_skipped_value(int brackets) {
  return "{\"token\":\"t\",\"server\":\"s\",\"port\":1,\"x\":" + std::string(brackets, '[') +
         std::string(brackets, ']') + "}";
}

// Sequence and map values are reported before their opening bracket ({"token": [1]} gives column
// 10), scalars at their last character. When several fields are missing, token is named before
// port. In {"port": 1, "port" : 2} the blank after the second key is read before the duplicate is
// noticed, giving column 19.
const ReadCase kRejected[] = {
    {"missing port names it at the closing brace", kMissingPort, "missing field `port` at line 5 column 1"},
    {"missing token and port names token first", "{\"server\": \"s\"}", "missing field `token` at line 1 column 15"},
    {"duplicate key is found before its value", "{\n  \"token\": \"a\",\n     \"token\": \"b\",\n}",
     "duplicate field `token` at line 3 column 12"},
    {"duplicate key position includes blanks before the colon", "{\"port\": 1, \"port\" : 2}",
     "duplicate field `port` at line 1 column 19"},
    {"port as a string", kPortLine4 + "\"x\"\n}", "invalid type: string \"x\", expected u16 at line 4 column 13"},
    {"port above 65535", kPortLine4 + "70000\n}", "invalid value: integer `70000`, expected u16 at line 4 column 15"},
    {"negative port", kPortLine4 + "-1\n}", "invalid value: integer `-1`, expected u16 at line 4 column 12"},
    {"fractional port", kPortLine4 + "1.5\n}", "invalid type: floating point `1.5`, expected u16 at line 4 column 13"},
    {"minus zero port is a float", kPortLine4 + "-0\n}",
     "invalid type: floating point `-0.0`, expected u16 at line 4 column 12"},
    {"null port", kPortLine4 + "null\n}", "invalid type: null, expected u16 at line 4 column 14"},
    {"integer token", "{\"token\": 5}", "invalid type: integer `5`, expected a string at line 1 column 11"},
    {"boolean token", "{\"token\": true}", "invalid type: boolean `true`, expected a string at line 1 column 14"},
    {"list token stops before the bracket", "{\"token\": [1]}",
     "invalid type: sequence, expected a string at line 1 column 10"},
    {"object server", "{\"token\": \"\", \"server\": {}}", "invalid type: map, expected a string at line 1 column 24"},
    {"string child id", "{\"child_id\": \"x\"}", "invalid type: string \"x\", expected u64 at line 1 column 16"},
    {"negative child id", "{\"child_id\": -5}", "invalid value: integer `-5`, expected u64 at line 1 column 15"},
    {"child id beyond 64 bits", "{\"child_id\": 18446744073709551616}",
     "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 33"},
    {"exponent name", "{\"name\": 1.5e3}", "invalid type: floating point `1500.0`, expected a string at line 1 column 14"},
    {"escaped string in the message", "{\"port\": \"a\\\"\\n\"}",
     "invalid type: string \"a\\\"\\n\", expected u16 at line 1 column 16"},
    {"top-level integer", "5", "invalid type: integer `5`, expected struct AppConfig at line 1 column 1"},
    {"top-level string", "\"x\"", "invalid type: string \"x\", expected struct AppConfig at line 1 column 3"},
    {"top-level null", "null", "invalid type: null, expected struct AppConfig at line 1 column 4"},
    {"empty file", "", "EOF while parsing a value at line 1 column 0"},
    {"blank lines only", "\n\n", "EOF while parsing a value at line 3 column 0"},
    {"short list", "[\"tok\",\"sv\"]", "invalid length 2, expected struct AppConfig with 5 elements at line 1 column 12"},
    {"empty list", "[]", "invalid length 0, expected struct AppConfig with 5 elements at line 1 column 2"},
    {"list of six", "[\"t\",\"s\",1,null,null,2]", "trailing characters at line 1 column 22"},
    {"text after the object", "{\"token\":\"t\",\"server\":\"s\",\"port\":1}\nx", "trailing characters at line 2 column 1"},
    {"not JSON", "x", "expected value at line 1 column 1"},
    {"byte order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
    {"trailing comma", "{\"token\":\"t\",}", "trailing comma at line 1 column 14"},
    {"tab inside a string", "{\"token\":\"a\tb\"}",
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
    {"broken literal in a skipped value", "{\"x\": tru}", "expected ident at line 1 column 10"},
    {"unclosed object", "{\"token\":\"t\"", "EOF while parsing an object at line 1 column 12"},
    {"unclosed string", "{\"token\":\"t", "EOF while parsing a string at line 1 column 11"},
    {"missing colon", "{\"token\" \"t\"}", "expected `:` at line 1 column 10"},
    {"missing comma", "{\"token\":\"t\" \"server\":\"s\"}", "expected `,` or `}` at line 1 column 14"},
    {"bad escape", "{\"token\":\"\\q\"}", "invalid escape at line 1 column 12"},
    {"lone surrogate", "{\"token\":\"\\udc00\"}", "lone leading surrogate in hex escape at line 1 column 16"},
    {"leading zero", "{\"port\": 01}", "invalid number at line 1 column 11"},
    {"number out of range", "{\"port\": 1e400}", "number out of range at line 1 column 14"},
    {"deep nesting in a skipped value", nested_skipped_value(127), "recursion limit exceeded at line 1 column 166"},
};

// The later field test reads entries 0, 1, 2, 4 and 5 by position, so reordering this table
// changes what it checks.
const ReadCase kAccepted[] = {
    {"full record", "{\n  \"token\": \"t\",\n  \"server\": \"s\",\n  \"port\": 3080,\n  \"child_id\": 42,\n  \"name\": \"小明\"\n}", ""},
    {"list of three", "[\"t\",\"s\",3080]", ""},
    {"list of five", "[\"t\",\"s\",3080,42,\"小明\"]", ""},
    {"additional key with a nested value", "{\"token\":\"t\",\"server\":\"s\",\"extra\":{\"a\":[1,-2.5e3,true,null,\"\\u0041\"]},\"port\":3080}", ""},
    {"null child id and name", "{\"token\":\"t\",\"server\":\"s\",\"port\":3080,\"child_id\":null,\"name\":null}", ""},
    {"port zero", "{\"token\":\"t\",\"server\":\"s\",\"port\":0}", ""},
    {"nesting just inside the limit", nested_skipped_value(126), ""},
    {"blanks around the value", " \r\n\t{\"token\":\"t\",\"server\":\"s\",\"port\":1} \n", ""},
};

TEST(ConfigReader, RejectsEachMalformedFileWithTheReadersTextLineAndColumn) {
  for (const auto& c : kRejected) {
    auto r = deserialize_app_config(c.text);
    // ASSERT stops the loop at the first text that loads, because calling error() on a loaded
    // result would be invalid.
    ASSERT_FALSE(r.has_value()) << c.title;
    EXPECT_EQ(r.error(), c.error) << c.title;
  }
}

TEST(ConfigReader, AcceptsEveryValidFormOfTheRecord) {
  for (const auto& c : kAccepted) {
    auto r = deserialize_app_config(c.text);
    // error() is streamed only when loading failed; on success the conditional supplies an empty
    // string instead.
    EXPECT_TRUE(r.has_value()) << c.title << ": " << (r ? "" : r.error());
  }
}

TEST(ConfigReader, ReadsTheFieldsOfTheObjectAndTheListForm) {
  // The object form and the five-value list must give equal configs, while the three-value list
  // leaves child_id and name empty.
  auto full = deserialize_app_config(kAccepted[0].text);
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (AppConfig{"t", "s", 3080, 42, "小明"}));
  auto list3 = deserialize_app_config(kAccepted[1].text);
  ASSERT_TRUE(list3);
  EXPECT_EQ(*list3, (AppConfig{"t", "s", 3080, std::nullopt, std::nullopt}));
  auto list5 = deserialize_app_config(kAccepted[2].text);
  ASSERT_TRUE(list5);
  EXPECT_EQ(*list5, *full);
  auto nulls = deserialize_app_config(kAccepted[4].text);
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->child_id, std::nullopt);
  EXPECT_EQ(nulls->name, std::nullopt);
  auto zero = deserialize_app_config(kAccepted[5].text);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->port, 0);
}

TEST(ConfigReader, DecodesEscapesAndSurrogatePairs) {
  // Checks the upper bounds, port 65535 and child_id 2^64-1, which load while one more fails in
  // the rejected table. The surrogate pair must join into the single code point the expectation
  // spells, and \/ must decode to a plain slash.
  auto r = deserialize_app_config(R"({"token":"a\u00e9\ud83d\ude00\n\/","server":"\"\\","port":65535,"child_id":18446744073709551615})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->token, "a\u00e9\U0001F600\n/");
  EXPECT_EQ(r->server, "\"\\");
  EXPECT_EQ(r->port, 65535);
  EXPECT_EQ(r->child_id, 18446744073709551615ull);
}

TEST(ConfigReader, MatchesKeysByteForByte) {
  // Keys are compared after their escapes are decoded and with case kept, so "Token" is skipped as
  // an unknown key and raises no duplicate error against "token".
  auto r = deserialize_app_config(R"({"Token":"x","tok\u0065n":"t","server":"s","port":1})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->token, "t");  // "Token" is another key; the escaped spelling is "token"
}

// Integral values up to 1e15 print in fixed form with a trailing ".0", and from 1e16 on in
// exponent form. Small values print in fixed form down to 1e-5 and in exponent form from 1e-6. The
// sign of -0.0 is kept.
TEST(ConfigReader, ShowsFloatsInTheReadersShortestForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.5, "1.5"},       {1500, "1500.0"},       {-0.0, "-0.0"},        {0.0, "0.0"},
      {1e15, "1000000000000000.0"}, {1e16, "1e16"}, {1.25e20, "1.25e20"}, {0.00012, "0.00012"},
      {1e-5, "0.00001"},  {1e-6, "1e-6"},         {-2.5e-7, "-2.5e-7"},  {0.1, "0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::float_display(c.value), c.text) << c.text;
}

}  // namespace
}  // namespace qm::core
