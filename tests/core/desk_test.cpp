#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST_F(Desk, WithNoDeskFoldersRemovesTheOldArchiveAndPrintsNothing) {
  write_file(archive / "workspace/old.txt", "old");
  fs::create_directories(home);
  testing::internal::CaptureStderr();
  auto r = archive_desk(home, archive);
  auto err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(fs::exists(archive));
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

TEST_F(Desk, ArchivingTwiceIntoOnePathReplacesTheFirstArchive) {
  write_file(home / "workspace/first.txt", "1");
  write_file(home / "pastes/p.txt", "p");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(archive_desk(home, archive));
  write_file(home / "workspace/second.txt", "2");
  ASSERT_TRUE(archive_desk(home, archive));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(archive / "workspace/second.txt"), "2");
  EXPECT_FALSE(fs::exists(archive / "workspace/first.txt"));
  EXPECT_FALSE(fs::exists(archive / "pastes"));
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

TEST(DeskLock, IsReentrantOnOneThread) {
  std::lock_guard outer(desk_lock());
  std::lock_guard inner(desk_lock());
  SUCCEED();
}

}  // namespace
}  // namespace qm::core
