#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/app_config.h"
#include "core/desk.h"
#include "support/core_privileges.h"
#include "support/test_support.h"

namespace qm::core {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

class Desk : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path home = tmp / "qel-home";
  fs::path archive = home / "archived" / "42";
};

TEST_F(Desk, WithNoDeskFoldersKeepsTheOldArchiveAndPrintsNothing) {
  write_file(archive / "workspace/old.txt", "old");
  fs::create_directories(home);
  testing::internal::CaptureStderr();
  auto r = archive_desk(home, archive);
  auto err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(archive / "workspace/old.txt"), "old");
  EXPECT_EQ(err, "");
}

TEST_F(Desk, MovesOnlyTheFoldersThatExistAndPrintsTheArchivePath) {
  write_file(home / "sessions/s1.jsonl", "log");
  write_file(home / "other.txt", "stays");
  testing::internal::CaptureStderr();
  auto r = archive_desk(home, archive);
  auto err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(archive / "sessions/s1.jsonl"), "log");
  EXPECT_FALSE(fs::exists(archive / "workspace"));
  EXPECT_FALSE(fs::exists(archive / "pastes"));
  EXPECT_FALSE(fs::exists(home / "sessions"));
  EXPECT_EQ(read_file(home / "other.txt"), "stays");
  EXPECT_EQ(err, "台面已归档: " + archive.string() + "\n");
}

// Whatever an archive already holds is some desk: it is set aside, never removed.
TEST_F(Desk, ArchivingTwiceIntoOnePathMovesTheFirstArchiveAside) {
  write_file(home / "workspace/first.txt", "1");
  write_file(home / "pastes/p.txt", "p");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(archive_desk(home, archive));
  write_file(home / "workspace/second.txt", "2");
  ASSERT_TRUE(archive_desk(home, archive));
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(archive / "workspace/second.txt"), "2");
  EXPECT_FALSE(fs::exists(archive / "workspace/first.txt"));
  EXPECT_EQ(read_file(archive / "pastes/p.txt"), "p") << "a folder the home lacks stays";
  std::vector<fs::path> backups;
  for (const auto& e : fs::directory_iterator(home / "archived"))
    if (e.path().filename().string().starts_with("_replaced_")) backups.push_back(e.path());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_file(backups[0] / "workspace/first.txt"), "1");
  EXPECT_NE(err.find("旧归档已移到: " + (backups[0] / "workspace").string() + "\n"), std::string::npos) << err;
}

TEST_F(Desk, ARetryCompletesAnInterruptedArchiveWithoutBackups) {
  write_file(archive / "workspace/w.txt", "w");  // moved before the interruption
  write_file(home / "sessions/s.txt", "s");
  write_file(home / "pastes/p.txt", "p");
  fs::create_directories(archive / "sessions/empty");  // a copy cut short before its first file
  testing::internal::CaptureStderr();
  ASSERT_TRUE(archive_desk(home, archive));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(archive / "workspace/w.txt"), "w");
  EXPECT_EQ(read_file(archive / "sessions/s.txt"), "s");
  EXPECT_FALSE(fs::exists(archive / "sessions/empty"));
  EXPECT_EQ(read_file(archive / "pastes/p.txt"), "p");
  EXPECT_EQ(std::distance(fs::directory_iterator(home / "archived"), fs::directory_iterator()), 1);
}

TEST_F(Desk, FailureWhileMovingSessionsStopsThereAndNamesIt) {
  write_file(home / "workspace/w.txt", "w");
  write_file(home / "sessions/s.txt", "s");
  write_file(home / "pastes/p.txt", "p");
  // A folder without write permission can be neither moved to another
  // parent nor emptied, so the copy fallback cannot remove it either.
  fs::permissions(home / "sessions", fs::perms::owner_read | fs::perms::owner_exec);
  std::expected<void, std::string> r;
  testing::internal::CaptureStderr();
  {
    test::PermissionChecksOn checks;
    r = archive_desk(home, archive);
  }
  auto err = testing::internal::GetCapturedStderr();
  fs::permissions(home / "sessions", fs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "归档 sessions 失败:Permission denied (os error 13)");
  EXPECT_EQ(read_file(archive / "workspace/w.txt"), "w");
  EXPECT_EQ(read_file(home / "sessions/s.txt"), "s");
  EXPECT_EQ(read_file(home / "pastes/p.txt"), "p");
  EXPECT_FALSE(fs::exists(archive / "pastes"));
  EXPECT_EQ(err, "");
}

TEST_F(Desk, FailureToClearTheOldArchiveMovesNothing) {
  write_file(archive / "workspace/old.txt", "old");
  write_file(home / "workspace/w.txt", "w");
  fs::permissions(archive / "workspace", fs::perms::owner_read | fs::perms::owner_exec);
  std::expected<void, std::string> r;
  {
    test::PermissionChecksOn checks;
    r = archive_desk(home, archive);
  }
  fs::permissions(archive / "workspace", fs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "清理旧归档失败(" + archive.string() + "):Permission denied (os error 13)");
  EXPECT_EQ(read_file(home / "workspace/w.txt"), "w");
}

TEST_F(Desk, BackupNamesSkipEveryEarlierBackupThatHoldsSomething) {
  struct Case {
    const char* title;
    std::vector<std::string> existing;  // files below "archived"; a name ending in "/" is an empty folder
    std::string expected;
  } cases[] = {
      {"no earlier backup", {}, "_replaced_1700"},
      {"a backup of another second", {"_replaced_1699/workspace/a.txt"}, "_replaced_1700"},
      {"a backup of the same second", {"_replaced_1700/workspace/a.txt"}, "_replaced_1700-2"},
      {"two of the same second", {"_replaced_1700/pastes/a", "_replaced_1700-2/sessions/b"}, "_replaced_1700-3"},
      {"an empty leftover folder is reused", {"_replaced_1700/"}, "_replaced_1700"},
      {"a plain file in the way", {"_replaced_1700"}, "_replaced_1700-2"},
  };
  for (const auto& c : cases) {
    fs::remove_all(home);
    for (const auto& e : c.existing) {
      if (e.ends_with("/")) fs::create_directories(home / "archived" / e);
      else write_file(home / "archived" / e, "x");
    }
    EXPECT_EQ(backup_archive_path(home, 1700), home / "archived" / c.expected) << c.title;
  }
}

TEST_F(Desk, TwoBackupsInOneSecondKeepBothDesks) {
  testing::internal::CaptureStderr();
  write_file(home / "workspace/first.txt", "1");
  ASSERT_TRUE(archive_desk(home, backup_archive_path(home, 5)));
  write_file(home / "workspace/second.txt", "2");
  ASSERT_TRUE(archive_desk(home, backup_archive_path(home, 5)));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(home / "archived/_replaced_5/workspace/first.txt"), "1");
  EXPECT_EQ(read_file(home / "archived/_replaced_5-2/workspace/second.txt"), "2");
}

AppConfig signed_in(std::optional<std::uint64_t> child) {
  AppConfig c;
  c.token = child ? "tok" : "";
  c.child_id = child;
  return c;
}

// Files below `dir` as "relative path=content", sorted.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string() + "=" + read_file(e.path()));
  std::sort(out.begin(), out.end());
  return out;
}

// Each state an interrupted login or fetch can leave, settled for the saved
// login: every desk ends whole, in the home or in its owner's archive.
TEST_F(Desk, SettlingPutsEveryInterruptedStateRightForTheSavedLogin) {
  using Files = std::vector<std::string>;
  struct Case {
    const char* title;
    std::optional<std::string> marker;  // content of desk-owner; none: no login in flight
    std::optional<std::uint64_t> saved_child;  // none: signed out
    std::vector<std::pair<std::string, std::string>> before;  // files below the home
    Files home_after, archive1_after, archive2_after;
  } cases[] = {
      {"a login for 2 not saved gives 2's desk back and takes 1's again", "2", 1,
       {{"workspace/b.txt", "B"}, {"archived/1/workspace/a.txt", "A"}, {"archived/1/pastes/p.txt", "P"}},
       {"pastes/p.txt=P", "workspace/a.txt=A"}, {}, {"workspace/b.txt=B"}},
      {"a login for 2 saved but not cleared keeps 2's desk", "2", 2,
       {{"workspace/b.txt", "B"}, {"archived/1/workspace/a.txt", "A"}},
       {"workspace/b.txt=B"}, {"workspace/a.txt=A"}, {}},
      {"a login for 2 after a finish gives 2's desk back and leaves the home empty", "2", std::nullopt,
       {{"workspace/b.txt", "B"}}, {}, {}, {"workspace/b.txt=B"}},
      {"a rollback cut short after its marker finishes the restore", "1", 1,
       {{"archived/1/workspace/a.txt", "A"}, {"archived/2/workspace/b.txt", "B"}},
       {"workspace/a.txt=A"}, {}, {"workspace/b.txt=B"}},
      {"a fetch backup that never got its name goes back", std::nullopt, 1,
       {{"archived/_replacing/workspace/a.txt", "A"}, {"sessions/s.txt", "S"}},
       {"sessions/s.txt=S", "workspace/a.txt=A"}, {}, {}},
      {"a fetch cut short keeps what it unpacked apart and gives the desk back", std::nullopt, 1,
       {{"fetch-pending", "_replaced_9"}, {"workspace/half.txt", "H"}, {"archived/_replaced_9/workspace/a.txt", "A"}},
       {"workspace/a.txt=A"}, {}, {}},
      {"a fetch cut short while giving back does not back up the desk again", std::nullopt, 1,
       {{"fetch-pending", "_replaced_9\n"}, {"workspace/a.txt", "A"}, {"archived/_replaced_9/pastes/p.txt", "P"}},
       {"pastes/p.txt=P", "workspace/a.txt=A"}, {}, {}},
      {"a fetch cut short before its backup got its name leaves the desk home", std::nullopt, 1,
       {{"fetch-pending", "_replaced_9"}, {"archived/_replacing/workspace/a.txt", "A"}, {"pastes/p.txt", "P"}},
       {"pastes/p.txt=P", "workspace/a.txt=A"}, {}, {}},
      {"without a marker nothing moves", std::nullopt, 1,
       {{"workspace/a.txt", "A"}, {"archived/2/workspace/b.txt", "B"}},
       {"workspace/a.txt=A"}, {}, {"workspace/b.txt=B"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(home);
    fs::create_directories(home);
    for (const auto& [rel, data] : c.before) write_file(home / rel, data);
    if (c.marker) write_file(home / "desk-owner", *c.marker);
    testing::internal::CaptureStderr();
    auto r = settle_desk(home, signed_in(c.saved_child));
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << c.title << ": " << r.error();
    Files home_files;
    for (const char* d : kDeskFolders)
      for (const auto& f : tree(home / d)) home_files.push_back(std::string(d) + "/" + f);
    std::sort(home_files.begin(), home_files.end());
    EXPECT_EQ(home_files, c.home_after) << c.title;
    EXPECT_EQ(tree(home / "archived/1"), c.archive1_after) << c.title;
    EXPECT_EQ(tree(home / "archived/2"), c.archive2_after) << c.title;
    EXPECT_FALSE(fs::exists(home / "desk-owner")) << c.title;
    EXPECT_FALSE(fs::exists(home / "fetch-pending")) << c.title;
    EXPECT_FALSE(fs::exists(home / "archived/_replacing")) << c.title;
  }
}

// A finish cut short after its archive: what leaves the home next is the whole desk.
TEST_F(Desk, GatheringBringsBackTheSavedChildsArchivedFolders) {
  write_file(home / "archived/42/workspace/a.txt", "A");
  write_file(home / "archived/42/pastes/p.txt", "P");
  fs::create_directories(home / "workspace");  // made anew by a harness start
  write_file(home / "sessions/s.txt", "S");
  write_file(home / "archived/42/sessions/old.txt", "old");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(gather_desk(home, signed_in(42)));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(home / "workspace/a.txt"), "A");
  EXPECT_EQ(read_file(home / "pastes/p.txt"), "P");
  EXPECT_EQ(read_file(home / "sessions/s.txt"), "S");
  EXPECT_EQ(read_file(home / "archived/42/sessions/old.txt"), "old") << "the home's own folder is not merged over";
}

TEST(DeskLock, IsReentrantOnOneThread) {
  std::lock_guard outer(desk_lock());
  std::lock_guard inner(desk_lock());
  SUCCEED();
}

}  // namespace
}  // namespace qm::core
