/*
 * Checks the shell's command permission rules: which command may run from which window, local or
 * remote page, and which opener URLs pass. It also checks whole-text glob matching, client command
 * name lookup, and agreement with the dispatcher's table of client commands.
 */
#include <gtest/gtest.h>

#include "shell/dispatcher.h"
#include "shell/permissions.h"

namespace {

// One table row: command name, window label, whether the page is remote, the URL argument for the
// opener, and the expected verdict.
struct Case {
  const char* command;
  const char* window;
  bool remote;
  const char* url;
  bool allowed;
};

TEST(CommandPermissions, FollowTheGrantTableForEachWindowAndOrigin) {
  // Window labels match whole: "mainx" and "xmain" are refused where "main" passes.
  // "status-tip-zero" still gets get_app_state. The opener accepts https, http, mailto and tel
  // URLs and refuses file and javascript ones. Every remote row is refused, even from "main".
  const Case cases[] = {
      {"shell:event|listen", "main", false, "", true},
      {"shell:event|unlisten", "main", false, "", true},
      {"shell:opener|open_url", "main", false, "https://works.example/p/1", true},
      {"shell:opener|open_url", "main", false, "http://example.com", true},
      {"shell:opener|open_url", "main", false, "mailto:a@b.c", true},
      {"shell:opener|open_url", "main", false, "tel:123", true},
      {"shell:opener|open_url", "main", false, "file:///etc/passwd", false},
      {"shell:opener|open_url", "main", false, "javascript:alert(1)", false},
      {"shell:process|spawn", "main", false, "", false},
      {"shell:process|kill", "main", false, "", false},
      {"shell:window|set_size", "main", false, "", false},
      {"shell:webview|create", "main", false, "", false},
      {"shell:event|listen", "status-tip", false, "", false},
      {"shell:event|listen", "mainx", false, "", false},
      {"shell:event|listen", "xmain", false, "", false},
      {"get_app_state", "status-tip", false, "", true},
      {"get_app_state", "status-tip-zero", false, "", true},
      {"pin_login", "main", false, "", true},
      {"get_app_state", "qel", true, "", false},
      {"shell:event|listen", "qel", true, "", false},
      {"shell:event|listen", "main", true, "", false},
  };
  // The streamed message names the failing row, because a bare EXPECT_EQ on bools would not say
  // which case broke.
  for (const auto& c : cases) {
    EXPECT_EQ(qm::shell::command_allowed(c.command, c.window, c.remote, c.url), c.allowed)
        << c.command << " from " << c.window << (c.remote ? " (remote)" : " (local)") << " " << c.url;
  }
}

TEST(CommandPermissions, GlobPatternsMatchTheWholeText) {
  EXPECT_TRUE(qm::shell::glob_match("main", "main"));
  EXPECT_FALSE(qm::shell::glob_match("main", "main2"));
  EXPECT_TRUE(qm::shell::glob_match("https://*", "https://"));
  EXPECT_FALSE(qm::shell::glob_match("https://*", "HTTPS://x"));
  EXPECT_TRUE(qm::shell::glob_match("a*b*c", "a--b--c"));
}

// The name lookup is exact and case-sensitive, so "Get_App_State" is not a client command.
TEST(CommandPermissions, KnowsTheEighteenClientCommands) {
  EXPECT_TRUE(qm::shell::is_client_command("works_publish"));
  EXPECT_FALSE(qm::shell::is_client_command("Get_App_State"));
}

// The permission check reads the dispatcher's table: every row is allowed from
// any local page and refused from a remote one.
TEST(CommandPermissions, GrantEveryRowOfTheDispatcherTableToLocalPagesOnly) {
  // Pins the table to 18 rows, so adding or removing a command must also update this count and the
  // test name.
  ASSERT_EQ(qm::shell::client_commands().size(), 18u);
  for (const auto& row : qm::shell::client_commands()) {
    EXPECT_TRUE(qm::shell::is_client_command(row.name)) << row.name;
    EXPECT_TRUE(qm::shell::command_allowed(row.name, "status-tip", false, "")) << row.name;
    EXPECT_FALSE(qm::shell::command_allowed(row.name, "main", true, "")) << row.name;
  }
}

}  // namespace
