/*
 * Tests the desk functions, which move the desk folders (the tests use workspace, sessions and
 * pastes) between a home folder and per-child archives below home/archived. archive_desk and
 * restore_desk move those folders one by one and print lines to stderr. A folder they would
 * overwrite is set aside into a `_replaced_` backup whose name backup_archive_path picks.
 * settle_desk and gather_desk read the records desk-owner and fetch-pending in a separate records
 * folder, finish what an interrupted login or fetch left, and remove those records. Records or
 * links that do not fit are set aside with one line and move no desk. desk_lock can be taken twice
 * on one thread.
 */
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

// Each test gets a fresh temporary folder. home, records and archive are only paths, so each test
// creates what it needs; archive is the one for child 42.
class Desk : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path home = tmp / "qel-home";
  fs::path records = tmp / "config";
  fs::path archive = home / "archived" / "42";
};

// With no desk folder in the home, the call succeeds, leaves the existing archive untouched and
// prints nothing.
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

// Only sessions exists, so only it moves; other.txt is not a desk folder and stays home. A single
// line names the archive.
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
  // The second run finds workspace already in the archive, so the first workspace goes into a
  // backup below home/archived and a line names it. The home has no pastes the second time, so the
  // archived pastes is left where it is.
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
  // Backups are found by their `_replaced_` prefix, since the rest of the name depends on the
  // current second.
  std::vector<fs::path> backups;
  for (const auto& e : fs::directory_iterator(home / "archived"))
    if (e.path().filename().string().starts_with("_replaced_")) backups.push_back(e.path());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_file(backups[0] / "workspace/first.txt"), "1");
  EXPECT_NE(err.find("旧归档已移到: " + (backups[0] / "workspace").string() + "\n"), std::string::npos) << err;
}

// The archive already holds workspace from a first try, and sessions/empty stands for a copy cut
// short. The retry replaces that empty folder without a backup and keeps workspace because the
// home has none. Only the entry 42 is left under archived.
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
  // r lives outside the block so the result outlives the checks object. The permission is restored
  // before any ASSERT can return early.
  std::expected<void, std::string> r;
  testing::internal::CaptureStderr();
  {
    test::PermissionChecksOn checks;
    r = archive_desk(home, archive);
  }
  auto err = testing::internal::GetCapturedStderr();
  fs::permissions(home / "sessions", fs::perms::owner_all);
  // Folders move in the order workspace, sessions, pastes, and the first failure stops the run.
  // workspace is already archived, sessions and pastes stay home, and no archive line is printed.
  // The error carries the folder name and the OS error text with its number.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "归档 sessions 失败:Permission denied (os error 13)");
  EXPECT_EQ(read_file(archive / "workspace/w.txt"), "w");
  EXPECT_EQ(read_file(home / "sessions/s.txt"), "s");
  EXPECT_EQ(read_file(home / "pastes/p.txt"), "p");
  EXPECT_FALSE(fs::exists(archive / "pastes"));
  EXPECT_EQ(err, "");
}

// The old archive's workspace cannot be cleared, so the call fails with a message naming the
// archive before any folder leaves the home.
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

// When _replaced_1700 and _replaced_1700-2 both hold files, both are skipped and _replaced_1700-3
// is returned. An empty folder with the first name is reused, while a plain file with that name
// counts as occupied.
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
    // Each case starts from an empty home, so backups planted by earlier cases do not count.
    fs::remove_all(home);
    for (const auto& e : c.existing) {
      if (e.ends_with("/")) fs::create_directories(home / "archived" / e);
      else write_file(home / "archived" / e, "x");
    }
    EXPECT_EQ(backup_archive_path(home, 1700), home / "archived" / c.expected) << c.title;
  }
}

// The second call in the same second finds _replaced_5 filled by the first archive and returns
// _replaced_5-2, so both desks survive.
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

// Gives a token only when a child is given, so nullopt stands for signed out.
AppConfig signed_in(std::optional<std::uint64_t> child) {
  AppConfig c;
  c.token = child ? "tok" : "";
  c.child_id = child;
  return c;
}

// Files below `dir` as "relative path=content", sorted.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  // A missing folder gives an empty list, which the expectations use for an absent archive. Only
  // regular files are listed, so empty folders leave no trace.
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
  // The owner record is "old new\n", with "-" for no new child id. The fetch record names a backup
  // below archived. The home's desk folders and archives 1 and 2 are compared as sorted file lists
  // after settling.
  struct Case {
    const char* title;
    std::optional<std::string> owner_record;  // none: no login in flight
    std::optional<std::string> fetch_record;  // none: no fetch in flight
    std::optional<std::uint64_t> saved_child;  // none: signed out
    std::vector<std::pair<std::string, std::string>> before;  // files below the home
    Files home_after, archive1_after, archive2_after;
  } cases[] = {
      {"a login for 2 not saved gives 2's desk back and takes 1's again", "1 2\n", std::nullopt, 1,
       {{"workspace/b.txt", "B"}, {"archived/1/workspace/a.txt", "A"}, {"archived/1/pastes/p.txt", "P"}},
       {"pastes/p.txt=P", "workspace/a.txt=A"}, {}, {"workspace/b.txt=B"}},
      {"a login for 2 saved but not cleared keeps 2's desk", "1 2\n", std::nullopt, 2,
       {{"workspace/b.txt", "B"}, {"archived/1/workspace/a.txt", "A"}},
       {"workspace/b.txt=B"}, {"workspace/a.txt=A"}, {}},
      {"a login without child id not saved takes 1's desk again", "1 -\n", std::nullopt, 1,
       {{"archived/1/workspace/a.txt", "A"}}, {"workspace/a.txt=A"}, {}, {}},
      {"a rollback cut short after its record finishes the restore", "1 1\n", std::nullopt, 1,
       {{"archived/1/workspace/a.txt", "A"}, {"archived/2/workspace/b.txt", "B"}},
       {"workspace/a.txt=A"}, {}, {"workspace/b.txt=B"}},
      {"a fetch backup that never got its name goes back", std::nullopt, std::nullopt, 1,
       {{"archived/_replacing/workspace/a.txt", "A"}, {"sessions/s.txt", "S"}},
       {"sessions/s.txt=S", "workspace/a.txt=A"}, {}, {}},
      {"a fetch cut short keeps what it unpacked apart and gives the desk back", std::nullopt, "_replaced_9", 1,
       {{"workspace/half.txt", "H"}, {"archived/_replaced_9/workspace/a.txt", "A"}},
       {"workspace/a.txt=A"}, {}, {}},
      {"a fetch cut short while giving back does not back up the desk again", std::nullopt, "_replaced_9\n", 1,
       {{"workspace/a.txt", "A"}, {"archived/_replaced_9/pastes/p.txt", "P"}},
       {"pastes/p.txt=P", "workspace/a.txt=A"}, {}, {}},
      {"a fetch cut short before its backup got its name leaves the desk home", std::nullopt, "_replaced_9-2", 1,
       {{"archived/_replacing/workspace/a.txt", "A"}, {"pastes/p.txt", "P"}},
       {"pastes/p.txt=P", "workspace/a.txt=A"}, {}, {}},
      {"without a record nothing moves", std::nullopt, std::nullopt, 1,
       {{"workspace/a.txt", "A"}, {"archived/2/workspace/b.txt", "B"}},
       {"workspace/a.txt=A"}, {}, {"workspace/b.txt=B"}},
  };
  // With "1 2\n" and saved child 1, b.txt goes to archive 2 and archive 1 comes home; with saved
  // child 2, b.txt stays and a.txt stays in archive 1. The record _replaced_9 puts its workspace
  // back over the half-unpacked one. _replaced_9 followed by a newline keeps the home's workspace
  // and only adds pastes back.
  for (const auto& c : cases) {
    fs::remove_all(home);
    fs::remove_all(records);
    fs::create_directories(home);
    for (const auto& [rel, data] : c.before) write_file(home / rel, data);
    if (c.owner_record) write_file(records / "desk-owner", *c.owner_record);
    if (c.fetch_record) write_file(records / "fetch-pending", *c.fetch_record);
    testing::internal::CaptureStderr();
    auto r = settle_desk(home, records, signed_in(c.saved_child));
    auto err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << c.title << ": " << r.error();
    Files home_files;
    for (const char* d : kDeskFolders)
      for (const auto& f : tree(home / d)) home_files.push_back(std::string(d) + "/" + f);
    std::sort(home_files.begin(), home_files.end());
    EXPECT_EQ(home_files, c.home_after) << c.title;
    EXPECT_EQ(tree(home / "archived/1"), c.archive1_after) << c.title;
    EXPECT_EQ(tree(home / "archived/2"), c.archive2_after) << c.title;
    // Every case must end with both records removed and the gathering folder _replacing gone. No
    // line of the kind the next test expects for a set-aside record may be printed.
    EXPECT_FALSE(fs::exists(records / "desk-owner")) << c.title;
    EXPECT_FALSE(fs::exists(records / "fetch-pending")) << c.title;
    EXPECT_FALSE(fs::exists(home / "archived/_replacing")) << c.title;
    EXPECT_EQ(err.find("不可信"), std::string::npos) << c.title << ": " << err;
  }
}

// A record the client did not write moves no desk: the home keeps child 1's
// desk, the archives keep theirs, one line names the record, and its place
// is free for the next operation.
TEST_F(Desk, ARecordThatIsNotOursIsSetAsideWithOneLineAndMovesNoDesk) {
  // Each case plants one record that must not be trusted, including links and folders that lead to
  // a record which would be accepted as a plain file.
  struct Case {
    const char* title;
    const char* record;  // "desk-owner" or "fetch-pending"
    std::string text;    // its content; "<link>" a link to a file holding a valid record, "<folder>" a folder
  } cases[] = {
      {"the id alone, an old form", "desk-owner", "2"},
      {"a login that is not in flight", "desk-owner", "77 2\n"},
      {"an id with a leading zero", "desk-owner", "01 2\n"},
      {"an id past 64 bits", "desk-owner", "1 18446744073709551616\n"},
      {"a link", "desk-owner", "<link>"},
      {"a folder", "desk-owner", "<folder>"},
      {"a path out of the archive", "fetch-pending", "_replaced_5/../../../outside"},
      {"a name no fetch chooses", "fetch-pending", "2"},
      {"a link to a backup name", "fetch-pending", "<link>"},
      {"a folder as the fetch record", "fetch-pending", "<folder>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Removing the whole temporary folder also clears the records folder and any link target, so
    // each case starts from nothing.
    fs::remove_all(tmp.path());
    write_file(home / "workspace/a.txt", "A");
    write_file(home / "archived/2/workspace/b.txt", "B");
    write_file(home / "archived/_replaced_5/workspace/old.txt", "O");
    const fs::path record = records / c.record;
    // The content a link leads to is one that would be accepted as a plain file, so only its being
    // a link makes it untrusted.
    const std::string valid = std::string(c.record) == "desk-owner" ? "1 2\n" : "_replaced_5";
    if (c.text == "<link>") {
      write_file(tmp / "elsewhere/record", valid);
      fs::create_directories(records);
      fs::create_symlink(tmp / "elsewhere/record", record);
    } else if (c.text == "<folder>") {
      fs::create_directories(record / "inside");
    } else {
      write_file(record, c.text);
    }
    testing::internal::CaptureStderr();
    auto r = gather_desk(home, records, signed_in(1));
    auto err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(tree(home / "workspace"), std::vector<std::string>{"a.txt=A"});
    EXPECT_EQ(tree(home / "archived/2"), std::vector<std::string>{"workspace/b.txt=B"});
    EXPECT_EQ(tree(home / "archived/_replaced_5"), std::vector<std::string>{"workspace/old.txt=O"});
    // symlink_status is used so that a link left in place is still found even when its target
    // exists.
    EXPECT_FALSE(fs::exists(fs::symlink_status(record)));
    // Exactly one line is printed, and it begins with the message naming the record's path.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.rfind("台面记录不可信,已移开(" + record.string() + "):", 0), 0u) << err;
    // Only the link itself is moved; the file it leads to keeps the valid record unchanged.
    if (c.text == "<link>") EXPECT_EQ(read_file(tmp / "elsewhere/record"), valid);
    // The place is free: the next login writes its record there.
    ASSERT_TRUE(mark_desk_owner(records, 1, 2));
    EXPECT_EQ(read_file(records / "desk-owner"), "1 2\n");
  }
}

// A link where a desk folder, an archive or a backup belongs is set aside as
// it is; nothing it leads to is read, moved or removed.
TEST_F(Desk, ALinkInAnyDeskPlaceIsSetAsideAndNothingOutsideTheHomeMoves) {
  // Road picks the call: Login restores archive 2, Archive archives into archive 1, and Settle
  // settles with a fetch record naming _replaced_9.
  enum class Road { Login, Archive, Settle };
  struct Case {
    const char* title;
    const char* link;    // below the home
    const char* target;  // below "outside"
    Road road;
  } cases[] = {
      {"the archive of the child", "archived/2", "", Road::Login},
      {"a desk folder in the archive", "archived/2/workspace", "workspace", Road::Login},
      {"a desk folder in the home", "workspace", "workspace", Road::Archive},
      {"a backup a fetch named", "archived/_replaced_9", "", Road::Settle},
      {"the gathering folder", "archived/_replacing", "", Road::Settle},
      {"the archive root", "archived", "", Road::Login},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    fs::remove_all(tmp.path());
    const fs::path outside = tmp / "outside";
    const std::vector<std::string> outside_files{"f.txt=F", "pastes/p.txt=P", "sessions/s.txt=S", "workspace/w.txt=W"};
    // Each entry is split at '=' into a relative path and its content.
    for (const auto& f : outside_files) write_file(outside / f.substr(0, f.find('=')), f.substr(f.find('=') + 1));
    write_file(home / "sessions/mine.txt", "M");
    // For the link at archived/2/workspace, archive 2 is a real folder and also gets a real pastes
    // folder beside the link.
    if (std::string(c.link) == "archived/2/workspace") write_file(home / "archived/2/pastes/b.txt", "B");
    fs::create_directories((home / c.link).parent_path());
    // An empty target links straight to outside, whose files must survive every road unchanged.
    fs::create_directory_symlink(outside / c.target, home / c.link);
    write_file(records / "fetch-pending", "_replaced_9");
    // The fetch record is written and then removed for the other roads, so only settling sees a
    // fetch in flight, while the records folder exists in every case.
    if (c.road != Road::Settle) fs::remove(records / "fetch-pending");

    testing::internal::CaptureStderr();
    std::expected<void, std::string> r;
    if (c.road == Road::Login) r = restore_desk(home, home / "archived/2");
    if (c.road == Road::Archive) r = archive_desk(home, home / "archived/1");
    if (c.road == Road::Settle) r = settle_desk(home, records, signed_in(1));
    auto err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error();

    EXPECT_EQ(tree(outside), outside_files) << "something outside the home moved";
    // On the Archive road the home's sessions goes into archive 1; on the other roads it stays in
    // the home.
    const fs::path mine = c.road == Road::Archive ? home / "archived/1/sessions/mine.txt" : home / "sessions/mine.txt";
    EXPECT_EQ(read_file(mine), "M") << "the home's own desk goes where it belongs";
    for (const char* d : kDeskFolders) EXPECT_FALSE(fs::is_symlink(fs::symlink_status(home / d))) << d;
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(home / c.link))) << "the link is still in its place";
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(home / "archived/1/workspace")));
    // The message names the link's own path followed by " -> ".
    EXPECT_NE(err.find("不是文件夹,已移到: " + (home / c.link).string() + " -> "), std::string::npos) << err;
  }
}

// A link inside workspace travels with it both ways and still leads outside. The archive is
// removed once the restore empties it, and the outside file is never touched.
TEST_F(Desk, ALinkInsideADeskMovesWithItAsALink) {
  write_file(tmp / "outside/x.txt", "X");
  write_file(home / "workspace/a.txt", "A");
  fs::create_directory_symlink(tmp / "outside", home / "workspace/shared");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(archive_desk(home, archive));
  ASSERT_TRUE(restore_desk(home, archive));
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(home / "workspace/shared")));
  EXPECT_EQ(read_file(home / "workspace/a.txt"), "A");
  EXPECT_EQ(read_file(tmp / "outside/x.txt"), "X");
  EXPECT_FALSE(fs::exists(archive));
}

// A restore never merges: the home's folder goes into a backup whole before
// the archived one takes its place, and the archive goes only once empty.
TEST_F(Desk, RestoringIntoAnOccupiedHomeBacksUpTheHomesFolderFirst) {
  write_file(home / "workspace/a.txt", "home a");
  write_file(home / "workspace/b.txt", "home b");
  write_file(home / "workspace/c.txt", "home c");
  fs::create_directories(home / "sessions/empty");  // made anew by a harness start
  write_file(archive / "workspace/a.txt", "archived a");
  write_file(archive / "workspace/b.txt", "archived b");
  write_file(archive / "sessions/s.txt", "S");
  write_file(archive / "notes.txt", "not a desk folder");
  testing::internal::CaptureStderr();
  // The home's workspace is backed up whole, including c.txt which the archive lacks, before the
  // archived workspace moves in. The empty sessions is replaced without a backup. notes.txt is not
  // a desk folder, so the archive keeps it and is not removed.
  ASSERT_TRUE(restore_desk(home, archive));
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(tree(home / "workspace"), (std::vector<std::string>{"a.txt=archived a", "b.txt=archived b"}));
  EXPECT_EQ(tree(home / "sessions"), std::vector<std::string>{"s.txt=S"});
  std::vector<fs::path> backups;
  for (const auto& e : fs::directory_iterator(home / "archived"))
    if (e.path().filename().string().starts_with("_replaced_")) backups.push_back(e.path());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(tree(backups[0]), (std::vector<std::string>{"workspace/a.txt=home a", "workspace/b.txt=home b",
                                                        "workspace/c.txt=home c"}));
  EXPECT_EQ(tree(archive), std::vector<std::string>{"notes.txt=not a desk folder"}) << "the archive is not emptied";
  // Two lines are expected: one naming the backup's workspace and one naming the restored archive.
  EXPECT_NE(err.find("台面已移到备份: " + (backups[0] / "workspace").string() + "\n"), std::string::npos) << err;
  EXPECT_NE(err.find("台面已还原: " + archive.string() + "\n"), std::string::npos) << err;
}

// A finish cut short after its archive: what leaves the home next is the whole desk.
TEST_F(Desk, GatheringBringsBackTheSavedChildsArchivedFolders) {
  write_file(home / "archived/42/workspace/a.txt", "A");
  write_file(home / "archived/42/pastes/p.txt", "P");
  fs::create_directories(home / "workspace");  // made anew by a harness start
  write_file(home / "sessions/s.txt", "S");
  write_file(home / "archived/42/sessions/old.txt", "old");
  testing::internal::CaptureStderr();
  // For saved child 42, the archived workspace and pastes come home and the empty workspace is
  // replaced. The home's sessions holds a file, so it stays and the archived sessions stays in the
  // archive.
  ASSERT_TRUE(gather_desk(home, records, signed_in(42)));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(home / "workspace/a.txt"), "A");
  EXPECT_EQ(read_file(home / "pastes/p.txt"), "P");
  EXPECT_EQ(read_file(home / "sessions/s.txt"), "S");
  EXPECT_EQ(read_file(home / "archived/42/sessions/old.txt"), "old") << "the home's own folder is not merged over";
}

// With a non-recursive lock the second guard could not be taken on this thread, so reaching
// SUCCEED is the whole check.
TEST(DeskLock, IsReentrantOnOneThread) {
  std::lock_guard outer(desk_lock());
  std::lock_guard inner(desk_lock());
  SUCCEED();
}

}  // namespace
}  // namespace qm::core
