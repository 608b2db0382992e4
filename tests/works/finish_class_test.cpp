/*
 * Tests run_finish_class, which uploads the desk, then archives the desk folders and signs out,
 * and also tests how upload_works_bytes reads upload replies. Most tests build a Desk whose
 * account server replies per route, then check the files under desk.home, the saved config, the
 * run status and the recorded requests. The order of steps is fixed by the tests. Without a token
 * no request is made and nothing moves. A refused upload leaves every file, the login and the
 * status as they were. Only a stored upload leads to archiving under archived/<child id or
 * _unknown>, deleting the provider config file, clearing the login and setting the status to idle.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/app_config.h"
#include "works/finish_class.h"
#include "works/works_zip.h"
#include "support/core_privileges.h"
#include "works_test_util.h"

namespace qm::works {
namespace {

using namespace qm::test;
using namespace qm::test::works;

// The provider config under the test root's home/.modlens holds the apiKey; tests write it with
// the token and expect it gone only after a finish that succeeds.
fs::path provider_file(Desk& desk) { return desk.t.root / "home/.modlens/config.json"; }

TEST(FinishClass, WithoutATokenTouchesNothing) {
  // A token made only of blanks counts as not signed in, so the finish fails before any request is
  // made.
  Desk desk("  ");
  desk.put("workspace/a.txt", "a");
  auto r = run_finish_class(desk.app());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "还没登录,不用收工");
  EXPECT_TRUE(desk.account.requests().empty());
  EXPECT_TRUE(fs::exists(desk.home / "workspace/a.txt"));
}

TEST(FinishClass, ARejectedUploadKeepsTheDeskTheLoginAndTheHarnessState) {
  Desk desk;
  desk.put("workspace/a.txt", "a");
  // The status is set to ready so the test can show that a refused upload does not move it to
  // idle.
  desk.app().state.set_status(core::RunStatus::ready());
  // A 500 reply's "error" field becomes the tail of the returned message.
  desk.account.set_reply("POST", "/api/v1/works/upload", {500, R"({"error":"满了"})"});
  write_file(provider_file(desk), "{\"apiKey\":\"tok-123\"}");
  auto r = run_finish_class(desk.app());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "放进百宝箱失败:满了");
  EXPECT_TRUE(fs::exists(desk.home / "workspace/a.txt"));
  // Archiving follows the upload, so a refused upload leaves no archived folder.
  EXPECT_FALSE(fs::exists(desk.home / "archived"));
  EXPECT_EQ(core::load_config(desk.app())->token, "tok-123");
  EXPECT_EQ(desk.app().state.get_status(), core::RunStatus::ready());
  // The temporary zip is removed on this failure path too.
  EXPECT_FALSE(fs::exists(works_zip_temp_path(desk.app())));
  EXPECT_TRUE(fs::exists(provider_file(desk))) << "the child is still signed in";
}

TEST(FinishClass, ArchivesUnderTheChildIdOrUnknownAndSignsOut) {
  // Each case pairs the child id the desk is created with and the folder its files should land in;
  // a desk without a child id archives into archived/_unknown.
  struct Case {
    std::optional<std::uint64_t> child;
    std::string folder;
  } cases[] = {{42, "archived/42"}, {std::nullopt, "archived/_unknown"}};
  for (const auto& c : cases) {
    Desk desk("tok-123", c.child);
    desk.put("workspace/game/index.html", "g");
    desk.put("sessions/--p--/s/session.jsonl", "{}\n");
    // A window labelled qel is opened so the test can check that finishing hides it.
    desk.t.shell.create_window({.label = "qel", .content = platform::ExternalUrl{"http://127.0.0.1:1/"}});
    desk.app().state.set_status(core::RunStatus::ready());
    desk.account.set_reply("POST", "/api/v1/works/upload", {200, "{}"});
    write_file(provider_file(desk), "{\"apiKey\":\"tok-123\"}");
    auto r = run_finish_class(desk.app());
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(fs::exists(provider_file(desk))) << "the token stays in clear after signing out";
    EXPECT_EQ(read_file(desk.home / c.folder / "workspace/game/index.html"), "g");
    EXPECT_TRUE(fs::exists(desk.home / c.folder / "sessions/--p--/s/session.jsonl"));
    // The workspace is moved, not copied, so its old folder must be gone.
    EXPECT_FALSE(fs::exists(desk.home / "workspace"));
    EXPECT_FALSE(desk.t.shell.window("qel")->visible);
    EXPECT_EQ(desk.app().state.get_status(), core::RunStatus::idle());
    auto saved = core::load_config(desk.app());
    ASSERT_TRUE(saved);
    // Sign-out writes a config with an empty token and no child id or name, while the port field
    // still reads 1.
    EXPECT_EQ(saved->token, "");
    EXPECT_FALSE(saved->child_id);
    EXPECT_FALSE(saved->name);
    EXPECT_EQ(saved->port, 1);
    // A fresh Desk per case keeps the recorded requests from adding up, so each case sends exactly
    // one upload.
    EXPECT_EQ(desk.account.requests_to("/api/v1/works/upload").size(), 1u);
  }
}

TEST(FinishClass, SucceedsWithoutWindowQel) {
  // Nothing is on the desk and no qel window exists, yet finishing succeeds, so hiding the window
  // must cope with its absence.
  Desk desk;
  desk.account.set_reply("POST", "/api/v1/works/upload", {200, "{}"});
  ASSERT_TRUE(run_finish_class(desk.app()));
}


// The server sends the status line and then delivers the body cut, late, trickled or not at all.
// Any 2xx counts as stored whatever happens to the body, and the result is the number of bytes
// sent. For a refusal, only a body that arrives whole (the trickled one) gives its own error text;
// every other shape gets the fallback text.
TEST(UploadReplyShapes, A2xxIsStoredWhateverItsBodyAndARefusalWithoutAReadableBodyHasTheFallback) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    BodyShape shape;
    const char* expected;  // nullptr: stored
  } cases[] = {
      {"2xx, cut body", 200, R"({"ok":true})", BodyShape::Cut, nullptr},
      {"2xx, cut before its first byte", 200, R"({"ok":true})", BodyShape::CutAtStart, nullptr},
      {"2xx, late body", 200, R"({"ok":true})", BodyShape::Late, nullptr},
      {"2xx, trickled body", 200, R"({"ok":true})", BodyShape::Trickle, nullptr},
      {"2xx, no body", 200, "", BodyShape::None, nullptr},
      {"500, cut body", 500, R"({"error":"满了"})", BodyShape::Cut, "放进百宝箱失败:上传失败,请稍后重试"},
      {"500, late body", 500, R"({"error":"满了"})", BodyShape::Late, "放进百宝箱失败:上传失败,请稍后重试"},
      {"500, trickled body", 500, R"({"error":"满了"})", BodyShape::Trickle, "放进百宝箱失败:满了"},
      {"500, no body", 500, "", BodyShape::None, "放进百宝箱失败:上传失败,请稍后重试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case, so requests() counts only this case's upload.
    ShapedReplyServer server({c.status, c.body, c.shape, "application/json", std::chrono::milliseconds(5)});
    core::BuildSettings s = ShapedDesk::settings_for(server);
    // The upload is 5000 bytes of 'z'; a stored reply must return exactly this size.
    auto r = upload_works_bytes(s, "tok", std::string(5000, 'z'));
    // A broken body is not retried: each case sees one request.
    EXPECT_EQ(server.requests(), 1);
    if (!c.expected) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, 5000u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.expected);
    }
  }
}

// A 2xx whose body is cut or late still counts as stored, so the finish archives under the
// ShapedDesk's child id 42 and signs out.
TEST(FinishClass, AStoredUploadWhoseBodyBreaksStillArchivesAndSignsOut) {
  for (BodyShape shape : {BodyShape::Cut, BodyShape::Late}) {
    ShapedDesk desk({200, R"({"ok":true})", shape});
    desk.put("workspace/game/index.html", "g");
    auto r = run_finish_class(desk.app());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(desk.home / "archived/42/workspace/game/index.html"), "g");
    EXPECT_EQ(core::load_config(desk.app())->token, "");
    EXPECT_EQ(desk.app().state.get_status(), core::RunStatus::idle());
  }
}

// The same run uploads again after the finish broke off in its archive step:
// the upload's own gather brings the archived folders back before packing,
// with no start-up in between to do it.
TEST(FinishClass, AnUploadRightAfterAnArchiveCutShortSendsTheWholeDesk) {
  Desk desk;
  desk.put("workspace/game/index.html", "g");
  desk.put("sessions/--p--/s/session.jsonl", "{}\n");
  desk.put("pastes/p.txt", "p");
  desk.account.set_reply("POST", "/api/v1/works/upload", {200, "{}"});
  // A folder without write permission cannot be moved to another parent.
  fs::permissions(desk.home / "sessions", fs::perms::owner_read | fs::perms::owner_exec);
  std::expected<void, std::string> finished;
  {
    PermissionChecksOn checks;
    finished = run_finish_class(desk.app());
  }
  // Permissions are restored before any ASSERT, so a failed assertion still leaves the temporary
  // tree removable.
  fs::permissions(desk.home / "sessions", fs::perms::owner_all);
  ASSERT_FALSE(finished);
  // The move of sessions fails after workspace was already moved, leaving a desk that is half
  // archived.
  ASSERT_EQ(finished.error(), "归档 sessions 失败:Permission denied (os error 13)");
  ASSERT_TRUE(fs::exists(desk.home / "archived/42/workspace/game/index.html")) << "the archive step had begun";

  // The upload must gather workspace back from archived/42 as well as the sessions and pastes
  // folders that never moved.
  auto sent = upload_works(desk.app());
  ASSERT_TRUE(sent) << sent.error();
  auto uploads = desk.account.requests_to("/api/v1/works/upload");
  // Two uploads are recorded: the one from the broken finish and the one from this call.
  ASSERT_EQ(uploads.size(), 2u);
  const fs::path zip = desk.t.root / "second.zip";
  // The request body is the zip itself; it is written out to read back its entry names.
  write_file(zip, uploads[1].body);
  auto names = names_of(read_zip(zip));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"pastes/p.txt", "sessions/--p--/s/session.jsonl",
                                             "workspace/game/index.html"}));
  // After the upload the workspace file is back in its home place.
  EXPECT_EQ(read_file(desk.home / "workspace/game/index.html"), "g");
}

}  // namespace
}  // namespace qm::works
