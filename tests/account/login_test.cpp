/*
 * Tests complete_login and activate. complete_login turns a login reply into a saved config and a
 * desk under the harness home. activate posts an activation code to the session-login path and
 * passes the reply on to complete_login. A reply needs a non-empty string token; then the previous
 * child's desk folders move to archived/<id>, the new child's archive moves back to the home, and
 * the config is saved. Most tests expect an error at the end, because the harness start has no
 * runtime data here, yet the archive, restore and save before it stay done.
 */
#include "account/login.h"

#include <gtest/gtest.h>

#include <thread>

#include "account/commands.h"
#include "account_fixture.h"
#include "core/app_config.h"
#include "harness/qel_home.h"
#include "support/core_privileges.h"
#include "support/harness_fixture.h"

namespace qm::account {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_file;
using test::write_file;

class CompleteLogin : public testing::AccountTest {
 protected:
  // A config that names a child, on a port where no harness answers.
  core::AppConfig child_config(std::uint64_t child, std::string token = "old-token") {
    core::AppConfig c = signed_in(std::move(token), child);
    c.port = test::free_port();
    c.name = "旧名字";
    return c;
  }
  fs::path archive(std::uint64_t child) const { return qel_home() / "archived" / std::to_string(child); }
  // The one "_replaced_" backup below "archived", or an empty path.
  fs::path only_backup() const {
    std::vector<fs::path> found;
    std::error_code ec;
    // The error_code overload ends the loop quietly when archived is missing. Zero backups and
    // several backups both give an empty path.
    for (fs::directory_iterator it(qel_home() / "archived", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().starts_with("_replaced_")) found.push_back(it->path());
    return found.size() == 1 ? found[0] : fs::path();
  }
  void desk_file(const fs::path& dir, const std::string& folder, const std::string& file, const std::string& text) {
    write_file(dir / folder / file, text);
  }
};

// A missing, empty or non-string token, or a reply that is not an object, fails with one message
// before anything is written. Afterwards neither the harness home nor the config file exists.
TEST_F(CompleteLogin, AReplyWithoutAUsableTokenTouchesNothing) {
  const json replies[] = {json{{"child_id", 9}}, json{{"token", ""}, {"child_id", 9}},
                          json{{"token", 42}, {"child_id", 9}}, json::array({"token"}), json("token")};
  for (const auto& reply : replies) {
    auto r = complete_login(app(), reply);
    ASSERT_FALSE(r) << reply.dump();
    EXPECT_EQ(r.error(), "登录成功但未返回令牌,请联系客服");
  }
  EXPECT_FALSE(fs::exists(qel_home())) << "the harness home was set up";
  EXPECT_FALSE(fs::exists(*core::config_path(app())));
}

// Through activate, the same refusal keeps the saved token and the old desk.
TEST_F(CompleteLogin, ActivateWithATokenlessReplySavesNothing) {
  save(child_config(7));
  desk_file(qel_home(), "workspace", "a.txt", "old");
  service.set_reply("POST", "/api/v1/session-login", test::CannedReply{200, R"({"child_id":9})"});
  auto r = activate(app(), "ABCD-EFGH-IJKL-MNOP");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "登录成功但未返回令牌,请联系客服");
  EXPECT_EQ(saved().token, "old-token");
  EXPECT_EQ(read_file(qel_home() / "workspace/a.txt"), "old");
}

// Going from child 7 to child 9, 7's workspace and pastes go to archived/7, 9's workspace and
// sessions come back, and archived/9 is removed. The token is saved untrimmed and the name
// trimmed.
TEST_F(CompleteLogin, AnotherChildArchivesThePreviousDeskAndBringsBackItsOwn) {
  save(child_config(7));
  desk_file(qel_home(), "workspace", "a.txt", "seven's work");
  desk_file(qel_home(), "pastes", "p.txt", "seven's paste");
  desk_file(archive(9), "workspace", "b.txt", "nine's work");
  desk_file(archive(9), "sessions", "s.jsonl", "nine's session");

  auto r = complete_login(app(), json{{"token", " new-token "}, {"child_id", 9}, {"name", "  小明 "}});
  // The harness start at the end has no runtime data here; all before it stays done.
  EXPECT_FALSE(r);

  EXPECT_EQ(read_file(archive(7) / "workspace/a.txt"), "seven's work");
  EXPECT_EQ(read_file(archive(7) / "pastes/p.txt"), "seven's paste");
  EXPECT_EQ(read_file(qel_home() / "workspace/b.txt"), "nine's work");
  EXPECT_EQ(read_file(qel_home() / "sessions/s.jsonl"), "nine's session");
  EXPECT_FALSE(fs::exists(qel_home() / "workspace/a.txt"));
  EXPECT_FALSE(fs::exists(qel_home() / "pastes"));
  EXPECT_FALSE(fs::exists(archive(9)));

  const core::AppConfig c = saved();
  EXPECT_EQ(c.token, " new-token ") << "the token is saved as received";
  EXPECT_EQ(c.child_id, 9u);
  EXPECT_EQ(c.name, "小明");
}

// The same child makes no archive. The current desk stays, and folders from that child's own
// archive are moved in beside it.
TEST_F(CompleteLogin, TheSameChildAgainMakesNoArchiveAndTakesBackWhatFinishingAClassPutAway) {
  save(child_config(7));
  desk_file(qel_home(), "workspace", "a.txt", "current");
  desk_file(archive(7), "sessions", "s.jsonl", "from the class");

  EXPECT_FALSE(complete_login(app(), json{{"token", "t2"}, {"child_id", 7}}));

  EXPECT_EQ(read_file(qel_home() / "workspace/a.txt"), "current");
  EXPECT_EQ(read_file(qel_home() / "sessions/s.jsonl"), "from the class");
  EXPECT_FALSE(fs::exists(archive(7)));
  EXPECT_EQ(saved().child_id, 7u);
  EXPECT_EQ(saved().name, std::nullopt) << "a reply without a name clears it";
}

TEST_F(CompleteLogin, AReplyWithoutAChildIdArchivesThePreviousDeskAndClearsTheChild) {
  save(child_config(7));
  desk_file(qel_home(), "workspace", "a.txt", "seven");
  const json ids[] = {json(nullptr), json(-1), json(2.5), json("9")};
  desk_file(archive(9), "workspace", "b.txt", "nine");
  // ids[1] is -1. Any id that is not a non-negative integer counts as none, so 7's desk is
  // archived, archived/9 stays and child_id is cleared. The loop below shows that with no saved
  // child, further logins archive nothing.
  auto r = complete_login(app(), json{{"token", "t"}, {"child_id", ids[1]}, {"name", "新"}});
  EXPECT_FALSE(r);
  EXPECT_EQ(read_file(archive(7) / "workspace/a.txt"), "seven");
  EXPECT_TRUE(fs::exists(archive(9))) << "nothing is moved back without a child id";
  EXPECT_EQ(saved().child_id, std::nullopt);
  EXPECT_EQ(saved().name, "新");

  // With the child cleared, other non-ids archive nothing more.
  for (const auto& id : ids) {
    EXPECT_FALSE(complete_login(app(), json{{"token", "t"}, {"child_id", id}}));
    EXPECT_EQ(saved().child_id, std::nullopt) << id.dump();
  }
  EXPECT_EQ(read_file(archive(7) / "workspace/a.txt"), "seven");
}

// With no saved child id, or with a token of only blanks, there is no owner to archive under.
// Nothing goes to archived/7; the home's workspace moves whole into a _replaced_ backup, and then
// archived/9's workspace takes its place.
TEST_F(CompleteLogin, NoArchiveWithoutASavedChildOrWithAClearedToken) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> child;
    std::string token;
  } cases[] = {{"token without child id", std::nullopt, "tok"}, {"class finished", 7, " \t"}};
  for (const auto& c : cases) {
    // Each case starts from an empty harness home, archive included, so only_backup finds exactly
    // one backup.
    fs::remove_all(qel_home());
    core::AppConfig prev = child_config(7, c.token);
    prev.child_id = c.child;
    save(prev);
    desk_file(qel_home(), "workspace", "mine.txt", "current");
    desk_file(archive(9), "workspace", "theirs.txt", "archived");

    EXPECT_FALSE(complete_login(app(), json{{"token", "t"}, {"child_id", 9}})) << c.what;

    EXPECT_FALSE(fs::exists(archive(7))) << c.what;
    // Never merged: the current folder goes into a backup whole first.
    EXPECT_FALSE(fs::exists(qel_home() / "workspace/mine.txt")) << c.what;
    EXPECT_EQ(read_file(qel_home() / "workspace/theirs.txt"), "archived") << c.what;
    EXPECT_EQ(read_file(only_backup() / "workspace/mine.txt"), "current") << c.what;
    EXPECT_FALSE(fs::exists(archive(9))) << c.what;
  }
}

// The road of a family that signed in with an activation code (no child id)
// before the child signs in by PIN: the home's desk is kept whole.
TEST_F(CompleteLogin, APinLoginAfterALoginWithoutChildIdKeepsEveryFileOfTheHomesDesk) {
  // Three home files stand against two archived ones. The home's c.txt, which has no archived
  // twin, survives only in the backup.
  core::AppConfig prev = child_config(7);
  prev.child_id.reset();
  save(prev);
  for (const char* f : {"a.txt", "b.txt", "c.txt"}) desk_file(qel_home(), "workspace", f, std::string("home ") + f);
  for (const char* f : {"a.txt", "b.txt"}) desk_file(archive(9), "workspace", f, std::string("archived ") + f);
  desk_file(archive(9), "sessions", "s.jsonl", "nine's session");

  EXPECT_FALSE(complete_login(app(), json{{"token", "t"}, {"child_id", 9}}));

  for (const char* f : {"a.txt", "b.txt", "c.txt"})
    EXPECT_EQ(read_file(only_backup() / "workspace" / f), std::string("home ") + f);
  for (const char* f : {"a.txt", "b.txt"}) EXPECT_EQ(read_file(qel_home() / "workspace" / f), std::string("archived ") + f);
  EXPECT_FALSE(fs::exists(qel_home() / "workspace/c.txt"));
  EXPECT_EQ(read_file(qel_home() / "sessions/s.jsonl"), "nine's session");
  EXPECT_FALSE(fs::exists(archive(9)));
  EXPECT_EQ(saved().child_id, 9u);
}

// An archive holding just sessions is still restored, and the restore is reported on stderr with
// the archive path.
TEST_F(CompleteLogin, AnArchiveHoldingOnlySessionsIsRestoredAndReported) {
  save(child_config(3));
  desk_file(archive(9), "sessions", "s.jsonl", "x");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(complete_login(app(), json{{"token", "t"}, {"child_id", 9}}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(qel_home() / "sessions/s.jsonl"), "x");
  EXPECT_FALSE(fs::exists(archive(9)));
  EXPECT_NE(err.find("台面已还原: " + archive(9).string() + "\n"), std::string::npos) << err;
}

// base_url is trimmed and stripped of trailing slashes to become the server. A blank, non-string
// or missing value keeps the saved server, and the saved port stays in every case.
TEST_F(CompleteLogin, TheServerComesFromATrimmedBaseUrlWithoutTrailingSlashes) {
  struct Case {
    json base_url;
    const char* expected;
  } cases[] = {
      {json(" https://relay.example/v1/// "), "https://relay.example/v1"},
      {json("   "), "https://kept.example/v1"},
      {json(17), "https://kept.example/v1"},
      {json(nullptr), "https://kept.example/v1"},
  };
  for (const auto& c : cases) {
    core::AppConfig prev = signed_in("tok");
    prev.server = "https://kept.example/v1";
    prev.port = 4711;
    save(prev);
    json reply{{"token", "t"}};
    // The null case means leaving the key out.
    if (!c.base_url.is_null()) reply["base_url"] = c.base_url;
    EXPECT_FALSE(complete_login(app(), reply));
    EXPECT_EQ(saved().server, c.expected) << c.base_url.dump();
    EXPECT_EQ(saved().port, 4711) << "the port is kept";
  }
}

// Blanks include U+3000, and a name made only of blanks is saved as none.
TEST_F(CompleteLogin, ANameOfBlanksClearsTheSavedName) {
  save(child_config(7));
  EXPECT_FALSE(complete_login(app(), json{{"token", "t"}, {"child_id", 7}, {"name", " \u3000 "}}));
  EXPECT_EQ(saved().name, std::nullopt);
}

// A read-only archived folder makes moving workspace fail. The error names the folder, and the
// previous token, child and desk all stay. Permission checks are on only around the call, and
// write access is given back before the assertions.
TEST_F(CompleteLogin, AFailedArchiveKeepsThePreviousLoginAndItsDesk) {
  save(child_config(7));
  desk_file(qel_home(), "workspace", "a.txt", "seven");
  fs::create_directories(qel_home() / "archived");
  fs::permissions(qel_home() / "archived", fs::perms::owner_read | fs::perms::owner_exec);

  std::expected<void, std::string> r;
  {
    test::PermissionChecksOn checks;
    r = complete_login(app(), json{{"token", "t"}, {"child_id", 9}});
  }
  fs::permissions(qel_home() / "archived", fs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("归档 workspace 失败:")) << r.error();
  EXPECT_EQ(saved().token, "old-token");
  EXPECT_EQ(saved().child_id, 7u);
  EXPECT_EQ(read_file(qel_home() / "workspace/a.txt"), "seven");
}

// With no saved child, nothing is archived first. A home that takes no new entry stops the restore
// at workspace, and the error names that folder. Every archived folder stays and the config is
// unchanged.
TEST_F(CompleteLogin, AFailedRestoreNamesTheFolderAndKeepsTheArchiveAndThePreviousLogin) {
  core::AppConfig prev = signed_in("old");  // no child: nothing is archived first
  save(prev);
  desk_file(archive(9), "workspace", "b.txt", "nine");
  desk_file(archive(9), "pastes", "p.txt", "paste");
  // A home that takes no new entry: neither the rename nor the copy can land.
  fs::permissions(qel_home(), fs::perms::owner_read | fs::perms::owner_exec);

  std::expected<void, std::string> r;
  {
    test::PermissionChecksOn checks;
    r = complete_login(app(), json{{"token", "t"}, {"child_id", 9}});
  }
  fs::permissions(qel_home(), fs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("还原台面失败(workspace):")) << r.error();
  EXPECT_EQ(read_file(archive(9) / "workspace/b.txt"), "nine");
  EXPECT_EQ(read_file(archive(9) / "pastes/p.txt"), "paste") << "later folders stay in the archive";
  EXPECT_EQ(saved().token, "old");
  EXPECT_EQ(saved().child_id, std::nullopt);
}

// Children 8 and 9 log in from child 7 on two threads at once.
TEST_F(CompleteLogin, TwoLoginsAtOnceLoseNoDesk) {
  save(child_config(7));
  desk_file(qel_home(), "workspace", "seven.txt", "7");
  desk_file(archive(8), "workspace", "eight.txt", "8");
  desk_file(archive(9), "workspace", "nine.txt", "9");

  std::thread a([&] { (void)complete_login(app(), json{{"token", "t8"}, {"child_id", 8}}); });
  std::thread b([&] { (void)complete_login(app(), json{{"token", "t9"}, {"child_id", 9}}); });
  a.join();
  b.join();

  // The later login wins; the earlier child's desk went into its own archive.
  const std::uint64_t last = *saved().child_id;
  // The later login archived the earlier child's desk again, so whichever child lost is found in
  // its own archive.
  const std::uint64_t first = last == 8 ? 9 : 8;
  EXPECT_EQ(read_file(archive(7) / "workspace/seven.txt"), "7");
  EXPECT_EQ(read_file(qel_home() / "workspace" / (last == 8 ? "eight.txt" : "nine.txt")), std::to_string(last));
  EXPECT_EQ(read_file(archive(first) / "workspace" / (first == 8 ? "eight.txt" : "nine.txt")), std::to_string(first));
}

TEST_F(CompleteLogin, ALoginWithAnotherTokenLeavesTheOldOneNowhereInTheProviderFile) {
  // Without a resource folder the harness start fails before it writes the
  // file again, so only a removal at the switch keeps the previous token
  // from staying in clear.
  app().folders.resource_dir.clear();
  // The provider file holds the previous token and is written again before each login.
  const fs::path provider = env_root / "home/.modlens/config.json";
  struct Case {
    const char* title;
    core::AppConfig before;
    json reply;
    bool removed;
  } cases[] = {
      {"another child", child_config(7), json{{"token", "new-token"}, {"child_id", 9}}, true},
      {"the same child with a new token", child_config(7), json{{"token", "new-token"}, {"child_id", 7}}, true},
      {"the same login again", child_config(7, "new-token"), json{{"token", "new-token"}, {"child_id", 7}}, false},
  };
  // The file is removed when the token changes, with or without a change of child. It is kept when
  // the same token logs in again.
  for (const auto& c : cases) {
    save(c.before);
    write_file(provider, harness::modlens_config_json("http://127.0.0.1:1/v1", c.before.token));
    auto r = complete_login(app(), c.reply);
    ASSERT_FALSE(r) << c.title;
    EXPECT_EQ(r.error(), "无法确定程序资源目录") << c.title;
    EXPECT_EQ(fs::exists(provider), !c.removed) << c.title;
  }
}

// With test::StandinHarness answering, activate succeeds and returns the service's reply
// unchanged, extra keys included. It saves the token and the harness's port, and gives the token
// to the harness both in its environment and in its provider file.
TEST_F(CompleteLogin, ActivateSucceedsOnceTheHarnessStartsAndRepliesWithTheServicesReply) {
  test::StandinHarness harness(t);
  service.set_reply("POST", "/api/v1/session-login",
                    test::CannedReply{200, R"({"token":"fresh","name":"小明","child_id":5,"zzz":[true]})"});

  auto r = activate(app(), "ABCD-EFGH-IJKL-MNOP");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"child_id":5,"name":"小明","token":"fresh","zzz":[true]})");
  EXPECT_EQ(saved().token, "fresh");
  EXPECT_EQ(saved().port, harness.port);
  auto record = harness.wait_record();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ((*record)["env"]["NUVET_RELAY_KEY"], "fresh");
  EXPECT_EQ(read_file(harness.home / ".modlens/config.json"),
            harness::modlens_config_json(app().settings.relay_base_url, "fresh"));
}

}  // namespace
}  // namespace qm::account
