// The application handle every command, handler and thread receives.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "core/qel_state.h"
#include "core/settings.h"
#include "platform/folders.h"
#include "platform/job_scope.h"
#include "platform/shell.h"

namespace qm::core {

struct App {
  platform::Shell& shell;
  BuildSettings settings;
  platform::Folders folders;
  QelState state;
  // The credit watcher's wait between checks.
  std::chrono::milliseconds watch_interval{std::chrono::seconds(60)};
  // The kernel's range of source ports, which a harness port must stay out of.
  std::filesystem::path port_range_file = "/proc/sys/net/ipv4/ip_local_port_range";
  // Set by decide_exit, the first step of every road to the process end.
  // The credit watcher shows an outcome only while holding this lock and
  // finding it unset, so nothing it shows can follow the decision.
  Guarded<bool> exit_decided;
  // The credit watcher's pending wait, under exit_decided.mu; decide_exit
  // cancels it.
  std::optional<platform::TimerId> watch_timer;
  // Every background job of the client. decide_exit closes it; the exit
  // roads drain it (bounded) before the process ends.
  platform::JobScope jobs;

  App(platform::Shell& s, BuildSettings b, platform::Folders f) : shell(s), settings(std::move(b)), folders(std::move(f)) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;
};

}  // namespace qm::core

namespace qm::core {

// From here on the tray, the titles and the tip windows keep what they show,
// the credit watcher waits no more and no background job starts.
inline void decide_exit(App& app) {
  {
    std::lock_guard lock(app.exit_decided.mu);
    app.exit_decided.value = true;
    if (app.watch_timer) app.shell.cancel_timer(*app.watch_timer);
    app.watch_timer.reset();
  }
  app.jobs.close();
}

// Shows, unminimises and focuses window `main`; nothing when it is missing.
inline void show_main_window(App& app) {
  if (!app.shell.window_exists("main")) return;
  app.shell.show_window("main");
  app.shell.unminimize_window("main");
  app.shell.focus_window("main");
}

}  // namespace qm::core
