/*
 * Tests copy_dir_all, move_dir, write_file_atomic and display_path against real files in a fresh
 * temporary folder per test. The FileTree fixture gives each test a TempDir with src and dst paths
 * below it, and make_source fills src with nested files, an empty folder, and a file link and a
 * folder link that both point outside src. The copy tests check that files and empty folders
 * arrive, that links are not recreated, that files already in the target are overwritten while
 * other target files stay, and that a missing source gives the OS error text. The move tests cover
 * a rename that creates the target's parents, a move onto the same folder spelled differently, and
 * the copy-and-merge route taken when a non-empty target refuses the rename.
 */
#include <gtest/gtest.h>

#include "core/file_tree.h"
#include "support/test_support.h"

namespace qm::core {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

class FileTree : public ::testing::Test {
 protected:
  test::TempDir tmp;
  // tmp is declared before src and dst, so it is built first and these initializers can use it;
  // the two paths do not exist until a test creates them.
  fs::path src = tmp / "src";
  fs::path dst = tmp / "dst";

  void make_source() {
    write_file(src / "a.txt", "a");
    write_file(src / "sub/b.txt", "b");
    write_file(src / "sub/deeper/c.txt", "c");
    fs::create_directories(src / "empty");
    // The link targets live in tmp/outside, beside src, so a copy that followed links would bring
    // secret.txt or the whole outside folder into dst.
    write_file(tmp / "outside/secret.txt", "s");
    fs::create_symlink(tmp / "outside/secret.txt", src / "file-link");
    fs::create_directory_symlink(tmp / "outside", src / "dir-link");
  }
};

TEST_F(FileTree, CopySkipsLinksAndKeepsTheTree) {
  make_source();
  ASSERT_TRUE(copy_dir_all(src, dst));
  EXPECT_EQ(read_file(dst / "a.txt"), "a");
  EXPECT_EQ(read_file(dst / "sub/deeper/c.txt"), "c");
  EXPECT_TRUE(fs::is_directory(dst / "empty"));
  // symlink_status does not follow the link, so even a dangling copied link would count as
  // existing here.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "file-link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "dir-link")));
}

TEST_F(FileTree, CopyOntoAnExistingFolderMerges) {
  make_source();
  write_file(dst / "a.txt", "old a");
  write_file(dst / "only-in-target.txt", "t");
  ASSERT_TRUE(copy_dir_all(src, dst));
  EXPECT_EQ(read_file(dst / "a.txt"), "a");
  EXPECT_EQ(read_file(dst / "only-in-target.txt"), "t");
}

TEST_F(FileTree, CopyOfAnEmptyFolderMakesTheEmptyTarget) {
  fs::create_directories(src);
  // Neither dst nor dst/nested exists beforehand, so the copy has to create the target and its
  // parent for an empty source.
  ASSERT_TRUE(copy_dir_all(src, dst / "nested"));
  EXPECT_TRUE(fs::is_directory(dst / "nested"));
}

TEST_F(FileTree, CopyOfAMissingSourceReportsTheIoError) {
  auto r = copy_dir_all(src, dst);
  ASSERT_FALSE(r);
  // "os error 2" is the platform's ENOENT, and the text includes the error's number.
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST_F(FileTree, MoveRenamesAndCreatesTheTargetsParents) {
  make_source();
  ASSERT_TRUE(move_dir(src, tmp / "x/y/moved"));
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(read_file(tmp / "x/y/moved/sub/b.txt"), "b");
}

TEST_F(FileTree, MoveOntoItselfDoesNothing) {
  make_source();
  // A trailing slash and a trailing "/." name the same folder as src, so the move must see them as
  // the source itself and leave the tree in place.
  ASSERT_TRUE(move_dir(src, fs::path(src.string() + "/")));
  ASSERT_TRUE(move_dir(src, src / "." / ""));
  EXPECT_EQ(read_file(src / "a.txt"), "a");
}

TEST_F(FileTree, MoveFallsBackToCopyWhenRenameIsRefusedAndMergesTheTrees) {
  make_source();
  write_file(dst / "a.txt", "old a");
  write_file(dst / "kept.txt", "k");  // a non-empty target refuses the rename
  ASSERT_TRUE(move_dir(src, dst));
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(read_file(dst / "a.txt"), "a");
  EXPECT_EQ(read_file(dst / "kept.txt"), "k");
  EXPECT_EQ(read_file(dst / "sub/deeper/c.txt"), "c");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "dir-link")));
  EXPECT_EQ(read_file(tmp / "outside/secret.txt"), "s");  // link targets are not touched
}

TEST_F(FileTree, WriteFileAtomicReplacesWholeWithTheGivenMode) {
  write_file(tmp / "f", "old");
  // The mode is given explicitly and the file already exists with other content, so the old file's
  // mode must not carry over.
  ASSERT_TRUE(write_file_atomic(tmp / "f", "new", fs::perms::owner_read | fs::perms::owner_write));
  EXPECT_EQ(read_file(tmp / "f"), "new");
  // Masking with perms::all drops any bits outside the standard permission set before comparing
  // with exactly owner read and write.
  EXPECT_EQ(fs::status(tmp / "f").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // A single entry left in tmp shows that no temporary file from the replacement remains next to
  // f.
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 1);
  // Unlike move_dir, write_file_atomic does not create a missing parent folder and reports the OS
  // error instead.
  auto r = write_file_atomic(tmp / "missing/f", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

// Spaces and non-ASCII characters come back unchanged, with no quoting or escaping.
TEST(DisplayPath, IsThePathAsItIs) { EXPECT_EQ(display_path("/a/b c/д"), "/a/b c/д"); }

}  // namespace
}  // namespace qm::core
