/*
 * Checks the shell dispatcher's argument readers on Invocations built from JSON text. Each reader
 * takes the invocation and a key, and returns either the value or an error text. That text names
 * the key and the command, then describes the mismatch.
 */
#include <gtest/gtest.h>

#include "shell/dispatcher.h"

namespace {

using qm::platform::Invocation;
using qm::platform::OrderedJson;

// Builds an Invocation from a command name and parsed args; the command name appears in every
// error text checked below.
Invocation call(const char* command, const char* args) {
  Invocation inv;
  inv.command = command;
  inv.args = OrderedJson::parse(args);
  return inv;
}

TEST(DispatcherArguments, ReadOptionalPortsAndRejectWhatIsNotOne) {
  struct Case {
    const char* args;
    const char* error;  // nullptr = accepted
    int port;           // -1 = none
  } cases[] = {
      {R"({"token":"t"})", nullptr, -1},
      {R"({"port":null})", nullptr, -1},
      {R"({"port":8080})", nullptr, 8080},
      {R"({"port":0})", nullptr, 0},
      {R"({"port":70000})",
       "invalid args `port` for command `save_setup`: invalid value: integer `70000`, expected u16", 0},
      {R"({"port":"3080"})",
       "invalid args `port` for command `save_setup`: invalid type: string \"3080\", expected u16", 0},
      {R"({"port":-1})", "invalid args `port` for command `save_setup`: invalid value: integer `-1`, expected u16", 0},
      {R"({"port":80.5})",
       "invalid args `port` for command `save_setup`: invalid type: floating point `80.5`, expected u16", 0},
  };
  for (const auto& c : cases) {
    auto r = qm::shell::arg_optional_port(call("save_setup", c.args), "port");
    if (c.error) {
      ASSERT_FALSE(r) << c.args;
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << c.args << ": " << r.error();
      // An accepted result is itself optional: an absent key and null both give no port, shown
      // here as -1.
      EXPECT_EQ(r->has_value() ? int(**r) : -1, c.port) << c.args;
    }
  }
}

TEST(DispatcherArguments, ReadChildIdsOnlyAsNonNegativeIntegers) {
  // Only JSON integers that fit an unsigned 64-bit value count, up to 18446744073709551615.
  // Quoted, negative, float-written (12.0, 1e3) and null values all fail.
  EXPECT_EQ(*qm::shell::arg_child_id(call("pin_login", R"({"childId":12})"), "childId"), 12u);
  EXPECT_EQ(*qm::shell::arg_child_id(call("pin_login", R"({"childId":18446744073709551615})"), "childId"),
            18446744073709551615ull);
  for (const char* bad : {R"({"childId":"12"})", R"({"childId":-1})", R"({"childId":12.0})", R"({"childId":1e3})",
                          R"({"childId":null})", R"({"child_id":12})"}) {
    auto r = qm::shell::arg_child_id(call("pin_login", bad), "childId");
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("invalid args `childId` for command `pin_login`: ")) << r.error();
  }
  // A wrong key name is reported as a missing required key, naming the key that was expected.
  EXPECT_EQ(qm::shell::arg_child_id(call("pin_login", R"({"child_id":12})"), "childId").error(),
            "invalid args `childId` for command `pin_login`: command pin_login missing required key childId");
}

TEST(DispatcherArguments, ReadTextsAndOptionalTexts) {
  EXPECT_EQ(*qm::shell::arg_text(call("activate", R"({"code":"AB"})"), "code"), "AB");
  EXPECT_EQ(qm::shell::arg_text(call("activate", R"({"code":5})"), "code").error(),
            "invalid args `code` for command `activate`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(qm::shell::arg_text(call("activate", R"({"code":null})"), "code").error(),
            "invalid args `code` for command `activate`: invalid type: null, expected a string");
  // For optional text, an absent key and null both give an empty optional, while an array is an
  // error, not an absence.
  EXPECT_FALSE(qm::shell::arg_optional_text(call("save_setup", R"({})"), "server")->has_value());
  EXPECT_FALSE(qm::shell::arg_optional_text(call("save_setup", R"({"server":null})"), "server")->has_value());
  EXPECT_FALSE(qm::shell::arg_optional_text(call("save_setup", R"({"server":[1]})"), "server"));
}

}  // namespace
