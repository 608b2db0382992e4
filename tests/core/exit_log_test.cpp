/*
 * Tests log_exit_debug, which appends a "[pid] message" line to a fixed file name in the folder
 * named by TMPDIR. Each test points TMPDIR at its own temporary folder through EnvGuard. It then
 * plants what the logger meets there: an older log, a missing folder, a link, a pipe, a folder, a
 * second name of another file or another user's file. Only a plain file of the current user with a
 * single name is written, and the file ends up with mode 0600.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "core/exit_log.h"
#include "support/test_support.h"

namespace qm::core {
namespace {

namespace fs = std::filesystem;

TEST(ExitLog, AppendsBracketedPidLinesToTheFileInTheTemporaryFolder) {
  test::TempDir tmp;
  test::EnvGuard env("TMPDIR", tmp.path().string());
  auto file = tmp / "quillmoth-exit-debug.log";
  test::write_file(file, "[1] an earlier run\n");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);

  // The earlier line stays, so the log is appended to, not truncated. An empty message still gets
  // its prefix and a blank, and the arrow passes through byte for byte.
  log_exit_debug("kill_child enter");
  log_exit_debug("");
  log_exit_debug("AUTOSTART spawn_qel \u2192 Ok(())");

  auto pid = std::to_string(::getpid());
  EXPECT_EQ(test::read_file(file), "[1] an earlier run\n[" + pid + "] kill_child enter\n[" + pid + "] \n[" + pid +
                                       "] AUTOSTART spawn_qel \u2192 Ok(())\n");
}

TEST(ExitLog, MissingTemporaryFolderIsSilent) {
  test::TempDir tmp;
  test::EnvGuard env("TMPDIR", (tmp / "does-not-exist").string());
  // A missing folder is not created and the call raises no error.
  log_exit_debug("nothing to see");
  EXPECT_FALSE(std::filesystem::exists(tmp / "does-not-exist"));
}

// lstat reads a link's own mode, not its target's. Masking with 07777 keeps the permission,
// setuid, setgid and sticky bits and drops the file type.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(ExitLog, ANewLogIsReadableByItsOwnerOnly) {
  test::TempDir tmp;
  test::EnvGuard env("TMPDIR", tmp.path().string());
  log_exit_debug("first");
  EXPECT_EQ(mode_of(tmp / "quillmoth-exit-debug.log"), 0600u);
}

// A 0644 log of the current user is narrowed to 0600, and the line is appended after its empty
// content.
TEST(ExitLog, AnOwnLogThatOthersCouldReadIsMadePrivateAndWritten) {
  test::TempDir tmp;
  test::EnvGuard env("TMPDIR", tmp.path().string());
  auto file = tmp / "quillmoth-exit-debug.log";
  test::write_file(file, "");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  log_exit_debug("line");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(test::read_file(file), "[" + std::to_string(::getpid()) + "] line\n");
}

TEST(ExitLog, ALinkInPlaceOfTheLogIsNotFollowed) {
  test::TempDir tmp;
  test::EnvGuard env("TMPDIR", (tmp / "shared").string());
  fs::create_directory(tmp / "shared");
  auto log = tmp / "shared" / "quillmoth-exit-debug.log";
  auto target = tmp / "victim.txt";
  test::write_file(target, "keep\n");
  ::chmod(target.c_str(), 0600);

  // Two links are planted: one to an existing file that must stay unwritten, and a dangling one
  // whose target must not be created.
  fs::create_symlink(target, log);
  log_exit_debug("must not land in the target");
  EXPECT_EQ(test::read_file(target), "keep\n");
  EXPECT_TRUE(fs::is_symlink(log));

  // A link to a name that does not exist yet must not create it either.
  fs::remove(log);
  auto planted = tmp / "made-through-the-link";
  fs::create_symlink(planted, log);
  log_exit_debug("must not create the target");
  EXPECT_FALSE(fs::exists(planted));
}

TEST(ExitLog, WhatIsNotAPlainFileOfOursWithOneNameIsNotWritten) {
  struct Case {
    const char* what;
    bool needs_root;  // only root can give a file to another user
    // plant returns false when it could not build its case, which fails the test instead of
    // letting it pass with nothing checked.
    std::function<bool(const fs::path& log, const fs::path& elsewhere)> plant;
  } cases[] = {
      {"a pipe with no reader", false,
       [](const fs::path& log, const fs::path&) { return ::mkfifo(log.c_str(), 0666) == 0; }},
      {"a folder", false, [](const fs::path& log, const fs::path&) { return fs::create_directory(log); }},
      {"a second name of another file", false,
       [](const fs::path& log, const fs::path& elsewhere) {
         test::write_file(elsewhere, "");
         return ::chmod(elsewhere.c_str(), 0600) == 0 && ::link(elsewhere.c_str(), log.c_str()) == 0;
       }},
      {"a file of another user", true,
       [](const fs::path& log, const fs::path&) {
         test::write_file(log, "");
         return ::chmod(log.c_str(), 0600) == 0 && ::chown(log.c_str(), 65534, 65534) == 0;
       }},
  };
  for (const auto& c : cases) {
    if (c.needs_root && ::geteuid() != 0) continue;
    test::TempDir tmp;
    test::EnvGuard env("TMPDIR", (tmp / "shared").string());
    fs::create_directory(tmp / "shared");
    auto log = tmp / "shared" / "quillmoth-exit-debug.log";
    auto elsewhere = tmp / "elsewhere.txt";
    ASSERT_TRUE(c.plant(log, elsewhere)) << c.what;
    log_exit_debug("not for them");
    // The log is read only while it is a regular file, since reading a pipe with no writer would
    // block. elsewhere exists only in the second-name case.
    if (fs::is_regular_file(log)) {
      EXPECT_EQ(test::read_file(log), "") << c.what;
    }
    if (fs::exists(elsewhere)) {
      EXPECT_EQ(test::read_file(elsewhere), "") << c.what;
    }
  }
}

}  // namespace
}  // namespace qm::core
