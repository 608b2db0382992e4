/*
 * Checks the command permission gate, qm::app::command_allowed, from several sides. It uses a
 * hand-written table of command, window label, origin and URL, then the whole-text glob matcher,
 * then client-command membership. It also walks the rows of the dispatcher's table and of the
 * shell's own table, which must agree with the gate. The last test checks the opener's URL grant
 * against platform::check_external_uri, so the gate and the system handler accept the same
 * addresses.
 */
#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "app/permissions.h"
#include "platform/external_links.h"
#include "platform/shell_commands.h"

namespace {

// One row of the grant table: command name, the window label it comes from, whether the page is
// remote, the URL argument (empty for commands that take none), and the expected verdict.
struct Case {
  const char* command;
  const char* window;
  bool remote;
  const char* url;
  bool allowed;
};

// Window labels are matched whole, so "mainx" and "xmain" are refused where "main" is granted. A
// client command such as get_app_state is granted to "status-tip" and "status-tip-zero" alike.
// Every remote row is refused, even from window main.
TEST(CommandPermissions, FollowTheGrantTableForEachWindowAndOrigin) {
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
  // The streamed text names the failing row, so a mismatch inside the loop points at its case.
  for (const auto& c : cases) {
    EXPECT_EQ(qm::app::command_allowed(c.command, c.window, c.remote, c.url), c.allowed)
        << c.command << " from " << c.window << (c.remote ? " (remote)" : " (local)") << " " << c.url;
  }
}

TEST(CommandPermissions, GlobPatternsMatchTheWholeText) {
  EXPECT_TRUE(qm::app::glob_match("main", "main"));
  EXPECT_FALSE(qm::app::glob_match("main", "main2"));
  EXPECT_TRUE(qm::app::glob_match("https://*", "https://"));
  EXPECT_FALSE(qm::app::glob_match("https://*", "HTTPS://x"));
  EXPECT_TRUE(qm::app::glob_match("a*b*c", "a--b--c"));
}

// Names are compared exactly, so a name that differs only in case is not a client command.
TEST(CommandPermissions, KnowsTheEighteenClientCommands) {
  EXPECT_TRUE(qm::app::is_client_command("works_publish"));
  EXPECT_FALSE(qm::app::is_client_command("Get_App_State"));
}

// The permission check reads the dispatcher's table: every row is allowed from
// any local page and refused from a remote one.
TEST(CommandPermissions, GrantEveryRowOfTheDispatcherTableToLocalPagesOnly) {
  // The count pins the table at eighteen rows, the number also named in the test above.
  ASSERT_EQ(qm::app::client_commands().size(), 18u);
  for (const auto& row : qm::app::client_commands()) {
    EXPECT_TRUE(qm::app::is_client_command(row.name)) << row.name;
    EXPECT_TRUE(qm::app::command_allowed(row.name, "status-tip", false, "")) << row.name;
    EXPECT_FALSE(qm::app::command_allowed(row.name, "main", true, "")) << row.name;
  }
}

// The shell's grant reads the shell's own table: every row from window main
// on a local page, nothing elsewhere.
TEST(CommandPermissions, GrantEveryRowOfTheShellTableToWindowMainOnly) {
  ASSERT_EQ(qm::platform::shell_commands().size(), 5u);
  for (const auto& row : qm::platform::shell_commands()) {
    // A row that takes a URL argument gets an https address, which the opener grants; any other
    // row gets an empty URL.
    const char* url = row.url_arg.empty() ? "" : "https://x";
    EXPECT_TRUE(qm::app::command_allowed(row.name, "main", false, url)) << row.name;
    EXPECT_FALSE(qm::app::command_allowed(row.name, "status-tip", false, url)) << row.name;
    EXPECT_FALSE(qm::app::command_allowed(row.name, "main", true, url)) << row.name;
  }
}

// One list of schemes, compared without regard to case (RFC 3986): what the
// page may ask to open is what the system's handler is then given.
TEST(CommandPermissions, OpenAnAddressExactlyWhenTheSystemsHandlerTakesIt) {
  const struct {
    const char* url;
    bool opens;
  } cases[] = {
      {"HTTPS://x", true},        {"https://x", true},          {"Http://example.com/a", true},
      {"MAILTO:a@b.c", true},     {"Tel:123", true},            {"FILE:///etc/passwd", false},
      {"file:///etc/passwd", false}, {"JavaScript:alert(1)", false}, {"httpsx://x", false},
      {"http:x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qm::app::command_allowed("shell:opener|open_url", "main", false, c.url), c.opens) << c.url;
    EXPECT_EQ(qm::platform::check_external_uri(c.url).has_value(), c.opens) << c.url;
  }
}

}  // namespace
