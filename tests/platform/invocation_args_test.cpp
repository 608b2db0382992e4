/*
 * Tests the argument layer for invocations. The compile-time args_fit check makes sure an ArgList
 * matches a function's parameters in count, kind and order. read_args walks an Invocation's JSON
 * arguments in the ArgList's order, checks each against its kind, fills defaults and reports the
 * first bad one with fixed text. arg_as then converts each value read to the parameter type a body
 * takes.
 */
#include "platform/invocation_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::platform {
namespace {

using enum ArgKind;

// Only its parameter types matter to args_fit; it is never called.
int takes_text_and_port(std::string, std::optional<std::uint16_t>) { return 0; }
// kNone marks an optional argument with no default, which matches the std::optional parameter.
constexpr ArgList kTextAndPort{{"token", Text}, {"port", U16, kNone}};
constexpr ArgList kPortRequired{{"token", Text}, {"port", U16}};
constexpr ArgList kTextAlone{{"token", Text}};
constexpr ArgList kPortFirst{{"port", U16, kNone}, {"token", Text}};
// A row's arguments must be what its function takes: checked when the table is built.
static_assert(args_fit<takes_text_and_port, 0>(kTextAndPort.specs()));
// A required U16 also fits the optional port parameter.
static_assert(args_fit<takes_text_and_port, 0>(kPortRequired.specs()));
// Too few specs for the parameters do not fit.
static_assert(!args_fit<takes_text_and_port, 0>(kTextAlone.specs()));
// Order matters: the same two specs swapped do not fit.
static_assert(!args_fit<takes_text_and_port, 0>(kPortFirst.specs()));

// One reader for every row: the first argument that is missing or not of its
// kind names itself and the command; a default stands in for one left out or
// sent as null.
TEST(ReadArgs, ChecksEveryKindFillsDefaultsAndNamesTheFirstBadArgument) {
  // The port default is written as the text "3080" but must come back as the number 3080. kNone
  // makes server come back as null when it is left out.
  const ArgList row{{"event", NonEmptyText}, {"port", U16, "3080"}, {"server", Text, kNone}};
  struct Case {
    const char* title;
    const char* command;
    const char* args;
    ArgList specs;
    const char* values;  // the values as a JSON array, or nullptr
    const char* error;
  };
  // Errors name the field and the command. The command is the part after the last '|', so
  // "shell:event|listen" is reported as listen. In the last case, server:1 is also wrong and comes
  // first in the JSON, but port is reported because the row checks event, port and server in that
  // order. 9223372036854775808 is one past the largest i64.
  const std::vector<Case> cases = {
      {"all given", "shell:event|listen", R"({"event":"e","port":8080,"server":"s"})", row, R"(["e",8080,"s"])", ""},
      {"defaults filled when left out", "listen", R"({"event":"e"})", row, R"(["e",3080,null])", ""},
      {"defaults filled when null", "listen", R"({"event":"e","port":null,"server":null})", row,
       R"(["e",3080,null])", ""},
      {"no arguments declared", "quit_app", "[1]", {}, "[]", ""},
      {"missing required", "shell:event|listen", R"({"port":1})", row, nullptr,
       "invalid args `event` for command `listen`: command listen missing required key event"},
      {"arguments that are no object", "activate", "[1]", {{"code", Text}}, nullptr,
       "invalid args `code` for command `activate`: command activate missing required key code"},
      {"wrong kind: text", "activate", R"({"code":true})", {{"code", Text}}, nullptr,
       "invalid args `code` for command `activate`: invalid type: boolean `true`, expected a string"},
      {"wrong kind: empty text", "shell:event|listen", R"({"event":""})", row, nullptr,
       "invalid args `event` for command `listen`: expected a non-empty string"},
      {"wrong kind: u16 out of range", "save_setup", R"({"event":"e","port":65536})", row, nullptr,
       "invalid args `port` for command `save_setup`: invalid value: integer `65536`, expected u16"},
      {"wrong kind: u64 from a map", "pin_login", R"({"childId":{}})", {{"childId", U64}}, nullptr,
       "invalid args `childId` for command `pin_login`: invalid type: map, expected u64"},
      {"wrong kind: i64 past its range", "shell:event|unlisten", R"({"id":9223372036854775808})", {{"id", I64}},
       nullptr, "invalid args `id` for command `unlisten`: expected an integer"},
      {"wrong kind: i64 from a float", "shell:event|unlisten", R"({"id":1.5})", {{"id", I64}}, nullptr,
       "invalid args `id` for command `unlisten`: expected an integer"},
      {"a required null is checked as a value", "shell:event|unlisten", R"({"id":null})", {{"id", I64}}, nullptr,
       "invalid args `id` for command `unlisten`: expected an integer"},
      {"the first bad one in the row's order", "listen", R"({"server":1,"event":"e","port":"x"})", row, nullptr,
       "invalid args `port` for command `listen`: invalid type: string \"x\", expected u16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Invocation inv;
    inv.command = c.command;
    inv.args = OrderedJson::parse(c.args);
    auto got = read_args(inv, c.specs.specs());
    if (c.values) {
      ASSERT_TRUE(got) << got.error();
      // Comparing the dumps checks both the values and their JSON types, so a default given as
      // text must come back as a number.
      EXPECT_EQ(OrderedJson(*got).dump(), OrderedJson::parse(c.values).dump());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// Integers come back as the unsigned or signed type their kind names, so a
// body takes them without a second check.
TEST(ReadArgs, HandsTheValuesToABodyAsItsParameterTypes) {
  // The token maps to std::string, server (left out, kNone) to nullopt, and port to a
  // std::uint16_t inside std::optional.
  Invocation inv;
  inv.command = "save_setup";
  inv.args = OrderedJson::parse(R"({"token":"t","port":8080})");
  const ArgList specs{{"token", Text}, {"server", Text, kNone}, {"port", U16, kNone}};
  auto values = read_args(inv, specs.specs());
  ASSERT_TRUE(values) << values.error();
  EXPECT_EQ(arg_as<std::string>((*values)[0]), "t");
  EXPECT_EQ(arg_as<std::optional<std::string>>((*values)[1]), std::nullopt);
  EXPECT_EQ(arg_as<std::optional<std::uint16_t>>((*values)[2]), std::optional<std::uint16_t>(8080));
}

}  // namespace
}  // namespace qm::platform
