/*
 * Tests the helpers that report local work: count_files, has_local_work_blocking and
 * workspace_dirs_blocking. Dot names are skipped when counting files and listing folders, but any
 * entry at all makes a desk folder count as work. The tests also pin the byte order of listed
 * folders, an empty result for a missing workspace and an error text for one that cannot be read.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/core_privileges.h"
#include "works/local_work.h"
#include "works_test_util.h"

namespace qm::works {
namespace {

using namespace qm::test;
using namespace qm::test::works;

TEST(CountFiles, CountsFilesBelowSkippingDotNamesAndCuttingLinkCycles) {
  TempDir d;
  write_file(d / "w/a.txt", "");
  write_file(d / "w/b.txt", "");
  write_file(d / "w/c.txt", "");
  write_file(d / "w/sub/d.txt", "");
  write_file(d / "w/sub/e.txt", "");
  write_file(d / "w/.git/config", "");
  write_file(d / "w/sub/.hidden", "");
  fs::create_directories(d / "w/empty/deeper");
  // A symlink from sub back up to w forms a cycle; counting must cut it and still give 5.
  fs::create_directory_symlink(d / "w", d / "w/sub/loop");
  // Five files: a, b, c, sub/d and sub/e; .git/config and sub/.hidden are skipped.
  EXPECT_EQ(count_files(d / "w"), 5u);
  EXPECT_EQ(count_files(d / "missing"), 0u);
  EXPECT_EQ(count_files(d / "w/empty"), 0u);
}

struct LocalWork : ::testing::Test {
  Desk desk;
};

TEST_F(LocalWork, HasLocalWorkCountsAnyEntryOfAnyDeskFolder) {
  auto r = has_local_work_blocking(desk.app());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  fs::create_directories(desk.home / "workspace");
  // An empty folder inside pastes is enough to count as local work.
  fs::create_directories(desk.home / "pastes/empty");
  r = has_local_work_blocking(desk.app());
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  fs::remove_all(desk.home / "pastes");
  // A dot file counts here, unlike in count_files.
  desk.put("workspace/.hidden", "");
  EXPECT_TRUE(*has_local_work_blocking(desk.app()));
}

TEST_F(LocalWork, ListsWorkFoldersInByteOrderWithTheirFileCounts) {
  desk.put("workspace/apple/index.html", "");
  desk.put("workspace/Zoo/a.js", "");
  desk.put("workspace/Zoo/b/c.js", "");
  desk.put("workspace/作品/index.html", "");
  desk.put("workspace/.cache/x", "");
  desk.put("workspace/only-hidden/.git/HEAD", "");
  fs::create_directories(desk.home / "workspace/only-empty/sub");
  desk.put("workspace/loose.txt", "");
  auto r = workspace_dirs_blocking(desk.app());
  ASSERT_TRUE(r) << r.error();
  // Byte order puts "Zoo" before "apple". Missing from the list are .cache (a dot name),
  // only-hidden and only-empty (no counted file) and loose.txt (not a folder).
  EXPECT_EQ(r->dump(), R"({"dirs":[{"files":2,"name":"Zoo"},{"files":1,"name":"apple"},{"files":1,"name":"作品"}]})");
}

TEST_F(LocalWork, NoWorkspaceIsAnEmptyListAndAnUnlistableOneAFailure) {
  auto r = workspace_dirs_blocking(desk.app());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), R"({"dirs":[]})");
  fs::create_directories(desk.home / "workspace/a");
  ::chmod((desk.home / "workspace").c_str(), 0);
  PermissionChecksOn perms;
  r = workspace_dirs_blocking(desk.app());
  ::chmod((desk.home / "workspace").c_str(), 0755);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("读作品目录失败:")) << r.error();
}

}  // namespace
}  // namespace qm::works
