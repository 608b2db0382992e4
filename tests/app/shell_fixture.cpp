/*
 * Starts the client's real start-up on the in-memory shell inside a temporary root. Environment
 * variables point at folders under root for the fixture's lifetime. Shell callbacks and the
 * process-end hook append to one mutex-guarded timeline. app::prepare builds the App and
 * RunConfig, then shell.start runs on that config. invoke delivers a command as a page would and
 * pumps until the reply arrives; the destructor decides the exit, drains the App's jobs and
 * unhooks the process end.
 */
#include "app/shell_fixture.h"

#include <future>

#include <gtest/gtest.h>

#include "account/credit_watcher.h"
#include "app/windows.h"

namespace qm::test {

ShellFixture::ShellFixture(core::BuildSettings settings) : ShellFixture(std::move(settings), false, nullptr) {}

// Members are initialised in declaration order, and root is declared before the EnvGuards, so
// root's paths exist when they are read. QUILLMOTH_AUTOSTART is given no value.
ShellFixture::ShellFixture(core::BuildSettings settings, bool single_instance,
                           const std::function<void(platform::RunConfig&)>& before_start)
    : xdg_config_("XDG_CONFIG_HOME", (root / "config").string()),
      xdg_data_("XDG_DATA_HOME", (root / "data").string()),
      xdg_state_("XDG_STATE_HOME", (root / "state").string()),
      xdg_runtime_("XDG_RUNTIME_DIR", (root / "run").string()),
      tmpdir_("TMPDIR", (root / "tmp").string()),
      home_("HOME", (root / "home").string()),
      autostart_("QUILLMOTH_AUTOSTART", std::nullopt) {
  std::filesystem::create_directories(root / "tmp");
  std::filesystem::create_directories(root / "resources");
  // Every recorder takes mu_, the same lock that timeline() and process_ends() take to copy, so a
  // copy is never taken in the middle of an append.
  shell.on_window_op = [this](const platform::RecordedWindowOp& op) {
    std::lock_guard lock(mu_);
    timeline_.push_back("window:" + op.label + ":" + op.op);
  };
  shell.on_event = [this](const platform::RecordedEvent& e) {
    std::lock_guard lock(mu_);
    timeline_.push_back("event:" + e.event);
  };
  shell.on_tray_text = [this](const std::string& item, const std::string& text) {
    std::lock_guard lock(mu_);
    timeline_.push_back("tray:" + item + ":" + text);
  };
  // The status is kept both in ends_ and as "end:<status>" in the timeline, so tests can see where
  // the end fell relative to shell operations.
  app::set_process_end([this](int status) {
    std::lock_guard lock(mu_);
    ends_.push_back(status);
    timeline_.push_back("end:" + std::to_string(status));
  });
  app::StartOptions options;
  options.settings = std::move(settings);
  options.resource_dir = root / "resources";
  options.single_instance = single_instance;
  std::filesystem::create_directories(root / "run");
  // owner_all sets the permissions to exactly the owner's bits, leaving group and others none.
  std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);  // a runtime folder is private
  auto prepared = app::prepare(shell, options);
  // An empty result means the single-instance lock is held elsewhere; throwing fails the test at
  // construction.
  if (!prepared) throw std::runtime_error("another client holds the instance");
  app = prepared->app;
  // before_start may edit the config, for example by wrapping on_second_instance, before it is
  // moved into the shell.
  if (before_start) before_start(prepared->config);
  auto started = shell.start(std::move(prepared->config));
  if (!started) throw std::runtime_error(started.error());
}

ShellFixture::~ShellFixture() {
  // The exit is decided before draining, so jobs can finish; any job still running after 30
  // seconds fails the test. The hook is removed last, so an end reported while draining is still
  // recorded.
  core::decide_exit(*app);
  EXPECT_TRUE(app->jobs.drain(std::chrono::seconds(30))) << "a job of the App still ran";
  app::set_process_end(nullptr);
}

std::vector<std::string> ShellFixture::timeline() const {
  std::lock_guard lock(mu_);
  return timeline_;
}

std::vector<int> ShellFixture::process_ends() const {
  std::lock_guard lock(mu_);
  return ends_;
}

platform::Reply ShellFixture::invoke(const std::string& command, const std::string& args_json,
                                     const std::string& window, bool remote) {
  // The promise is shared, so the reply callback owns it and stays valid even if the shell calls
  // it after this frame would have ended.
  auto promise = std::make_shared<std::promise<platform::Reply>>();
  auto future = promise->get_future();
  platform::Invocation inv;
  inv.command = command;
  inv.args = platform::OrderedJson::parse(args_json);
  inv.window_label = window;
  inv.remote = remote;
  inv.url = remote ? "http://127.0.0.1:3080/" : "qm://app/index.html";
  inv.reply = [promise](platform::Reply r) { promise->set_value(std::move(r)); };
  shell.deliver_invoke(std::move(inv));
  // The shell's queue is pumped only until the reply has been set; the limit of 20000 bounds the
  // wait.
  shell.pump_until([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 20000);
  return future.get();
}

}  // namespace qm::test
