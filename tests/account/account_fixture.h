// An App on the in-memory shell whose account service and model relay are one
// recording stand-in, with every per-user location in temporary folders.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/app.h"
#include "core/app_config.h"
#include "support/account_standin.h"
#include "support/test_support.h"

namespace qm::account::testing {

class AccountTest : public ::testing::Test {
 protected:
  test::AccountStandIn service;
  test::TempDir env_root;
  // Members are initialised in declaration order, so HOME and TMPDIR are set before t builds the
  // App.
  test::EnvGuard home_env{"HOME", (env_root / "home").string()};
  test::EnvGuard tmp_env{"TMPDIR", make_dir(env_root / "tmp")};
  // These variables are given no value, so the caller's environment cannot steer where the app
  // looks.
  test::EnvGuard dev_home{"QEL_DEV_HOME", std::nullopt};
  test::EnvGuard dev_base{"QEL_DEV_BASE", std::nullopt};
  test::EnvGuard autostart{"QUILLMOTH_AUTOSTART", std::nullopt};
  test::TestApp t{test::loopback_settings(service.base_url(), service.base_url() + "/v1")};

  core::App& app() { return *t.app; }
  std::filesystem::path qel_home() const { return t.app->folders.data_dir / "qel-home"; }
  // Lies under the TMPDIR set above.
  std::filesystem::path exit_log() const { return env_root / "tmp" / "quillmoth-exit-debug.log"; }

  void save(const core::AppConfig& config) { ASSERT_TRUE(core::save_config(app(), config)); }
  // A failed load marks the test failed and still hands back a default config, so the caller can
  // go on.
  core::AppConfig saved() {
    auto loaded = core::load_config(app());
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error());
    return loaded ? *loaded : core::AppConfig{};
  }
  // The default config with a token, and with no child unless one is given.
  core::AppConfig signed_in(std::string token = "tok-1", std::optional<std::uint64_t> child = std::nullopt) {
    core::AppConfig c = core::default_config(app());
    c.token = std::move(token);
    c.child_id = child;
    return c;
  }

  // Returns the path as a string so it can feed the TMPDIR guard's initialiser.
  static std::string make_dir(const std::filesystem::path& p) {
    std::filesystem::create_directories(p);
    return p.string();
  }
};

}  // namespace qm::account::testing
