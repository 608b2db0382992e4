/*
 * Tests for naming and creating downloaded files. download_file_name reduces a suggested name to
 * one plain name, numbered_name puts a counter into a name, and create_fresh_file uses both to
 * make an empty file under a name that nothing in the folder already holds. Each table case
 * carries a short description, which is printed when it fails.
 */
#include "platform/download_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/test_support.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

// The cases show the rules. Path parts are dropped, leading dots and blanks at either end go, and
// control bytes become underscores. A name with nothing left becomes "download".
TEST(DownloadFileName, KeepsOnlyAPlainNameInsideTheFolder) {
  struct Case {
    const char* what;
    std::string suggested;
    std::string name;
  } cases[] = {
      {"a plain name", "homework.txt", "homework.txt"},
      {"Chinese", "作业.txt", "作业.txt"},
      {"a path", "/home/kid/.bashrc", "bashrc"},
      {"climbing out", "../../escape.txt", "escape.txt"},
      {"a Windows path", "..\\..\\escape.txt", "escape.txt"},
      {"a trailing slash", "notes/", "download"},
      {"dot", ".", "download"},
      {"dot dot", "..", "download"},
      {"empty", "", "download"},
      {"only dots and blanks", " . .. ", "download"},
      {"a hidden name", ".profile", "profile"},
      {"control characters", "a\nb\tc\x7f.txt", "a_b_c_.txt"},
      {"blanks at the ends", "  report.pdf  ", "report.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(download_file_name(c.suggested), c.name) << c.what;
}

TEST(DownloadFileName, CutsALongNameOnACharacterBoundary) {
  std::string name;
  // 100 characters of 3 bytes each make 300 bytes. A byte cut at 200 would split a character,
  // since 200 % 3 is 2, so the result must be at most 200 bytes and a multiple of 3, such as 198.
  for (int i = 0; i < 100; ++i) name += "作";  // 3 bytes each
  std::string cut = download_file_name(name);
  EXPECT_LE(cut.size(), 200u);
  EXPECT_EQ(cut.size() % 3, 0u);
}

// The counter goes before the last dot only, so "archive.tar.gz" becomes "archive.tar (2).gz". A
// count of 0 returns the name unchanged.
TEST(NumberedName, CountsBeforeTheExtension) {
  struct Case {
    std::string name;
    int n;
    std::string out;
  } cases[] = {
      {"homework.txt", 0, "homework.txt"},
      {"homework.txt", 1, "homework (1).txt"},
      {"homework.txt", 12, "homework (12).txt"},
      {"archive.tar.gz", 2, "archive.tar (2).gz"},
      {"README", 1, "README (1)"},
      {"download", 3, "download (3)"},
  };
  for (const auto& c : cases) EXPECT_EQ(numbered_name(c.name, c.n), c.out) << c.name << " " << c.n;
}

TEST(CreateFreshFile, NeverOpensAFileOrLinkThatIsThere) {
  test::TempDir root;
  fs::path folder = root / "Downloads";
  fs::create_directories(folder);
  test::write_file(folder / "homework.txt", "mine");
  test::write_file(root / "outside.txt", "outside");
  // A link to a file and a link to nothing both count as taken. The expected name skips (1) and
  // (2) and lands on (3), and neither target is written or created.
  fs::create_symlink(root / "outside.txt", folder / "homework (1).txt");
  fs::create_symlink(root / "nowhere.txt", folder / "homework (2).txt");

  auto made = create_fresh_file(folder, "homework.txt");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, folder / "homework (3).txt");
  EXPECT_EQ(fs::file_size(*made), 0u);
  EXPECT_EQ(test::read_file(folder / "homework.txt"), "mine");
  EXPECT_EQ(test::read_file(root / "outside.txt"), "outside");
  EXPECT_FALSE(fs::exists(root / "nowhere.txt"));

  // The climbing name is cut down to outside.txt, which is free inside the folder, so no number is
  // added.
  auto climbing = create_fresh_file(folder, "../outside.txt");
  ASSERT_TRUE(climbing) << climbing.error();
  EXPECT_EQ(*climbing, folder / "outside.txt");
  EXPECT_EQ(test::read_file(root / "outside.txt"), "outside");
}

TEST(CreateFreshFile, ReportsAFolderThatIsMissing) {
  test::TempDir root;
  auto made = create_fresh_file(root / "missing", "a.txt");
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().find("missing"), std::string::npos) << made.error();
  // A missing folder is reported and is not created.
  EXPECT_FALSE(fs::exists(root / "missing"));
}

}  // namespace
}  // namespace qm::platform
