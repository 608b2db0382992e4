// A TestApp with window main and the stand-in harness ready to start.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "core/app_config.h"
#include "support/harness_fixture.h"
#include "support/test_support.h"

namespace qm::harness {

class HarnessStartFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::WindowSpec main;
    main.label = "main";
    main.content = platform::AppPage{"index.html"};
    ASSERT_TRUE(t.shell.create_window(main));
  }
  core::App& app() { return *t.app; }
  core::RunStatus status() { return app().state.get_status(); }
  bool wait_status(const core::RunStatus& s, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    return test::wait_until([&] { return status() == s; }, bound);
  }
  bool child_stored() {
    std::lock_guard lock(app().state.child.mu);
    return app().state.child.value != nullptr;
  }
  void save_config_with(const std::function<void(core::AppConfig&)>& change) {
    auto config = core::load_config(app());
    ASSERT_TRUE(config) << config.error();
    change(*config);
    ASSERT_TRUE(core::save_config(app(), *config));
  }

  test::TestApp t;
  test::StandinHarness h{t, " sk-qm-padded token "};
};

}  // namespace qm::harness
