#include <gtest/gtest.h>
#include <unistd.h>

#include "core/exit_log.h"
#include "support/test_support.h"

namespace qm::core {
namespace {

TEST(ExitLog, AppendsBracketedPidLinesToTheFileInTheTemporaryFolder) {
  test::TempDir tmp;
  test::EnvGuard env("TMPDIR", tmp.path().string());
  auto file = tmp / "quillmoth-exit-debug.log";
  test::write_file(file, "[1] an earlier run\n");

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
  log_exit_debug("nothing to see");
  EXPECT_FALSE(std::filesystem::exists(tmp / "does-not-exist"));
}

}  // namespace
}  // namespace qm::core
