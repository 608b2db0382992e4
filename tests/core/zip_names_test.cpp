/*
 * Tests zip_stored_names, which reads entry names straight from a zip's central directory through
 * an open file descriptor, and entry_name, which chooses between such a stored name and the name
 * libzip gives. The first test writes an archive, appends an archive comment that begins with the
 * end record's own signature, and puts a NUL inside one name; it confirms libzip still opens the
 * file, then expects every name in directory order, cut at its first NUL. Damaged files must give
 * no result at all rather than partial names. The entry_name cases show the stored name is used
 * only where libzip's name equals it or continues it after a blank.
 */
#include "core/zip_names.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include "support/package_server.h"
#include "support/test_support.h"

namespace qm::core {
namespace {

// EXPECT_GE is used rather than ASSERT_GE because gtest's ASSERT macros only work in functions
// returning void; the descriptor is closed whether or not names were found.
std::optional<std::vector<std::string>> names_of(const std::filesystem::path& zip) {
  int fd = ::open(zip.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << zip;
  auto names = zip_stored_names(fd);
  ::close(fd);
  return names;
}

TEST(ZipStoredNames, AreTheCentralDirectoryNamesInOrderEachCutAtItsFirstNul) {
  test::TempDir dir;
  auto zip = dir / "a.zip";
  test::write_zip(zip, {{"b/second.txt", "2"}, {"a/", ""}, {"first.txt#tail", "1"}, {"中文.txt", "3"}});
  // An archive comment that begins with the end record's signature, written
  // raw behind the end record (libzip refuses such a comment).
  const std::string comment = std::string("PK\x05\x06", 4) + " not the end record, though it looks like one";
  {
    std::string bytes = test::read_file(zip);
    // With no comment the end record is the last 22 bytes, so its signature starts at size minus
    // 22.
    ASSERT_EQ(bytes.compare(bytes.size() - 22, 4, "PK\x05\x06"), 0);
    // The end record's last two bytes are the comment length, low byte first; the 49-byte comment
    // gives 49 and 0.
    bytes[bytes.size() - 2] = static_cast<char>(comment.size() & 0xFF);
    bytes[bytes.size() - 1] = static_cast<char>(comment.size() >> 8);
    test::write_file(zip, bytes + comment);
  }
  // Offset 9 is the '#' in "first.txt#tail", so the stored name becomes "first.txt", a NUL, then
  // "tail".
  test::put_nul_in_zip_name(zip, "first.txt#tail", 9);
  {
    int err = 0;
    // Opening the file with libzip and reading the comment back proves the archive itself is
    // valid, so any failure later lies in the name reader.
    zip_t* za = zip_open(zip.c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(za, nullptr) << err;
    int len = 0;
    const char* got = zip_get_archive_comment(za, &len, ZIP_FL_ENC_RAW);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got, static_cast<std::size_t>(len)), comment);
    zip_discard(za);
  }
  auto names = names_of(zip);
  ASSERT_TRUE(names.has_value());
  // The order is the central directory's, not sorted, and the folder entry "a/" is kept as a name.
  EXPECT_EQ(*names, (std::vector<std::string>{"b/second.txt", "a/", "first.txt", "中文.txt"}));
}

TEST(ZipStoredNames, AFileWithoutAReadableDirectoryGivesNone) {
  test::TempDir dir;
  test::write_zip(dir / "good.zip", {{"x.txt", "x"}});
  std::string good = test::read_file(dir / "good.zip");
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"not a zip", std::string(4096, 'z')},
      {"directory cut off", good.substr(0, good.size() - 30) + good.substr(good.size() - 22)},
      {"end record only", good.substr(good.size() - 22)},
  };
  // The "directory cut off" case removes the 8 bytes just before the end record, so the record's
  // size and offset no longer match the directory.
  for (const auto& c : cases) {
    test::write_file(dir / "bad.zip", c.bytes);
    EXPECT_FALSE(names_of(dir / "bad.zip").has_value()) << c.what;
  }
}

TEST(EntryName, TakesTheStoredNameOnlyWhereItAgreesWithLibzip) {
  const std::optional<std::vector<std::string>> stored = std::vector<std::string>{"ok.txt", "a b", "other"};
  struct Case {
    std::size_t index;
    std::string_view libzip;
    std::string_view expected;
  } cases[] = {
      {0, "ok.txt /../evil", "ok.txt"},
      {0, "ok.txt", "ok.txt"},
      {1, "a b", "a b"},
      {2, "different", "different"},
      {2, "otherwise", "otherwise"},  // no blank where a NUL would have been
      {3, "past the end", "past the end"},
  };
  // "ok.txt /../evil" equals the stored "ok.txt" followed by a blank, so the stored name wins;
  // "otherwise" starts with "other" but has no blank after it, and index 3 is past the stored
  // list, so both keep libzip's name.
  for (const auto& c : cases) EXPECT_EQ(entry_name(stored, c.index, c.libzip), c.expected) << c.libzip;
  // With no stored names at all, libzip's name is returned unchanged, blank included.
  EXPECT_EQ(entry_name(std::nullopt, 0, "x y"), "x y");
}

}  // namespace
}  // namespace qm::core
