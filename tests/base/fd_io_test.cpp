/*
 * Tests the bounded file helpers from base/fd_io.h and the directory copy from core/file_tree.h
 * against the files that test::hostile_files() builds. Each hostile case gives a title, a lay_out
 * step that builds the case at a path for a given bound, and the exact error text expected. Calls
 * that might block run inside test::ends_within, so a hang fails the test instead of stalling it.
 * The positive cases check that a read accepts a file of exactly the bound and a file reached
 * through a symlink, that opened and created descriptors are blocking, and that creation
 * truncates.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include "base/fd_io.h"
#include "core/file_tree.h"
#include "support/test_support.h"

namespace qm::base {
namespace {

namespace fs = std::filesystem;

// Size bound passed to every read and to each lay_out step. The positive test writes exactly this
// many bytes to show that the bound itself is accepted.
constexpr std::size_t kBound = 4096;

TEST(ReadRegularFile, RefusesEveryHostileFileAtOnceWithAClearText) {
  for (const auto& h : test::hostile_files()) {
    SCOPED_TRACE(h.title);
    test::TempDir tmp;
    const fs::path at = tmp / "file";
    h.lay_out(at, kBound);
    // Declared outside the lambda so the result can be checked after ends_within returns; the
    // lambda captures it by reference.
    std::expected<std::string, std::string> r;
    ASSERT_TRUE(test::ends_within([&] { r = base::read_regular_file(at, kBound); })) << "the read blocked";
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), h.error);
  }
}

TEST(ReadRegularFile, ReadsAFileOfExactlyTheBoundAndAFileReachedThroughALink) {
  test::TempDir tmp;
  test::write_file(tmp / "file", std::string(kBound, 'x'));
  fs::create_symlink(tmp / "file", tmp / "link");
  for (const char* name : {"file", "link"}) {
    auto r = base::read_regular_file(tmp / name, kBound);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->size(), kBound);
  }
  // A missing path yields the system message plus errno, in the form os_error_text produces.
  auto missing = base::read_regular_file(tmp / "none", kBound);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(OpenRegularFile, GivesABlockingDescriptorOfARegularFileOnly) {
  test::TempDir tmp;
  test::write_file(tmp / "file", "abc");
  auto f = base::open_regular_file(tmp / "file");
  ASSERT_TRUE(f) << f.error();
  // O_NONBLOCK must be clear on the returned descriptor, so reads and writes on it wait as
  // ordinary file I/O does.
  EXPECT_EQ(::fcntl(f->fd(), F_GETFL) & O_NONBLOCK, 0);
  for (const auto& h : test::hostile_files()) {
    // Cases whose title mentions the bound are skipped: open_regular_file takes no size, so only
    // the type checks apply to it.
    if (std::string_view(h.title).find("past the bound") != std::string_view::npos) continue;
    SCOPED_TRACE(h.title);
    test::TempDir dir;
    h.lay_out(dir / "file", kBound);
    std::expected<RegularFile, std::string> r;
    ASSERT_TRUE(test::ends_within([&] { r = base::open_regular_file(dir / "file"); })) << "the open blocked";
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), h.error);
  }
}

TEST(CreateRegularFile, GivesAnEmptyBlockingFileWhetherItWasMissingEmptyOrLonger) {
  test::TempDir tmp;
  test::write_file(tmp / "empty", "");
  test::write_file(tmp / "longer", "old content, longer than the new");
  for (const char* name : {"missing", "empty", "longer"}) {
    SCOPED_TRACE(name);
    auto f = base::create_regular_file(tmp / name, 0600);
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(::fcntl(f->fd(), F_GETFL) & O_NONBLOCK, 0);
    ASSERT_TRUE(base::write_all(f->fd(), "new", 3));
    f = base::RegularFile();
    // Reading back exactly "new" shows that the longer file was truncated, not overwritten in
    // place.
    EXPECT_EQ(test::read_file(tmp / name), "new");
  }
}

// A copy of a desk or a template meets what others left in it: a FIFO in
// the source or in the place of a file it overwrites fails the copy at once.
TEST(CopyDirAll, FailsAtOnceOnAFifoOrDeviceAtEitherEnd) {
  struct Case {
    const char* title;
    bool at_source;
  } cases[] = {{"in the source", true}, {"in the destination", false}};
  for (const auto& c : cases) {
    for (const auto& h : test::hostile_files()) {
      std::string_view title = h.title;
      // Only the FIFO and device cases apply here. The copy's handling of other hostile kinds is
      // not checked by this test.
      if (title.find("FIFO") == std::string_view::npos && title.find("device") == std::string_view::npos) continue;
      SCOPED_TRACE(std::string(c.title) + ": " + h.title);
      test::TempDir tmp;
      test::write_file(tmp / "src/a.txt", "a");
      fs::create_directories(tmp / "dst");
      if (c.at_source) {
        // The walk skips links, so the FIFO itself sits in the source.
        if (title.find("link") != std::string_view::npos || title.find("device") != std::string_view::npos) continue;
        h.lay_out(tmp / "src/b.txt", kBound);
      } else {
        // On the destination side, the hostile entry takes the place of a.txt, which the copy
        // would overwrite.
        h.lay_out(tmp / "dst/a.txt", kBound);
      }
      std::expected<void, std::string> r;
      ASSERT_TRUE(test::ends_within([&] { r = core::copy_dir_all(tmp / "src", tmp / "dst"); })) << "the copy blocked";
      ASSERT_FALSE(r);
      // Accepts either an OS error text, which ends with the "(os error N)" suffix, or the text of
      // the type check.
      EXPECT_TRUE(r.error().ends_with(")") || r.error() == "not a regular file") << r.error();
    }
  }
}

TEST(CopyDirAll, NeverWritesThroughALinkInThePlaceOfAFileItOverwrites) {
  test::TempDir tmp;
  test::write_file(tmp / "src/a.txt", "new");
  test::write_file(tmp / "outside.txt", "outside");
  fs::create_directories(tmp / "dst");
  // dst/a.txt is a symlink to a file outside the destination, so following it while overwriting
  // would change outside.txt.
  fs::create_symlink(tmp / "outside.txt", tmp / "dst/a.txt");
  auto r = core::copy_dir_all(tmp / "src", tmp / "dst");
  ASSERT_FALSE(r);
  // This is the loop error that Linux reports when an open refuses to follow a final symlink.
  EXPECT_EQ(r.error(), "Too many levels of symbolic links (os error 40)");
  // The link target keeps its content, so nothing was written through the link.
  EXPECT_EQ(test::read_file(tmp / "outside.txt"), "outside");
}

}  // namespace
}  // namespace qm::base
