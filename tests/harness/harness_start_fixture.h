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
  // How a start ended is the client's to decide, not a timer's here: node's
  // start-up on a busy machine takes what it takes. So this waits until the
  // status has left starting (the readiness wait gives up on its own, after
  // about 120 s of refused probes), then compares.
  bool wait_status(const core::RunStatus& s, std::chrono::milliseconds bound = std::chrono::seconds(150)) {
    test::wait_until([&] { return status().kind != core::RunStatus::Kind::Starting; }, bound);
    return status() == s;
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
