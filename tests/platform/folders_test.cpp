/*
 * Checks that resolve_folders builds the config, data and log folders from the XDG variables when
 * they hold absolute paths. When a variable is unset, empty or relative, it falls back to fixed
 * places below HOME, and TMPDIR falls back to /tmp. Each EnvGuard restores its variable when it
 * goes out of scope, so the inner block's values are gone before the fallback half runs.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace qm::platform {
namespace {

TEST(Folders, FollowTheXdgVariablesAndFallBackBelowHome) {
  test::TempDir home;
  test::EnvGuard h("HOME", home.path().string());
  {
    test::EnvGuard c("XDG_CONFIG_HOME", "/x/config");
    test::EnvGuard d("XDG_DATA_HOME", "/x/data");
    test::EnvGuard s("XDG_STATE_HOME", "/x/state");
    test::EnvGuard t("TMPDIR", "/x/tmp");
    auto f = resolve_folders("com.tesk.qelclient", "/opt/qm");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->config_dir, "/x/config/com.tesk.qelclient");
    EXPECT_EQ(f->data_dir, "/x/data/com.tesk.qelclient");
    EXPECT_EQ(f->log_dir, "/x/state/com.tesk.qelclient/logs");
    EXPECT_EQ(f->resource_dir, "/opt/qm");
    EXPECT_EQ(f->temp_dir, "/x/tmp");
  }
  test::EnvGuard c("XDG_CONFIG_HOME", std::nullopt);
  // A relative path is ignored, and the result is the same as if the variable were unset.
  test::EnvGuard d("XDG_DATA_HOME", "relative/is/ignored");
  test::EnvGuard s("XDG_STATE_HOME", "");
  test::EnvGuard t("TMPDIR", std::nullopt);
  auto f = resolve_folders("id", "/r");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->config_dir, home.path() / ".config/id");
  EXPECT_EQ(f->data_dir, home.path() / ".local/share/id");
  EXPECT_EQ(f->log_dir, home.path() / ".local/state/id/logs");
  EXPECT_EQ(f->temp_dir, "/tmp");
  // An EnvGuard given an empty value sets the variable to empty rather than removing it. The
  // fallback above therefore comes from resolve_folders rejecting the empty value.
  EXPECT_EQ(env("XDG_STATE_HOME"), std::optional<std::string>(""));
  EXPECT_EQ(env("XDG_CONFIG_HOME"), std::nullopt);
}

}  // namespace
}  // namespace qm::platform
