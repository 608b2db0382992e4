// The application handle every command, handler and thread receives.
#pragma once

#include <chrono>

#include "core/qel_state.h"
#include "core/settings.h"
#include "platform/folders.h"
#include "platform/shell.h"

namespace qm::core {

struct App {
  platform::Shell& shell;
  BuildSettings settings;
  platform::Folders folders;
  QelState state;
  // The credit watcher's sleep between checks.
  std::chrono::milliseconds watch_interval{std::chrono::seconds(60)};

  App(platform::Shell& s, BuildSettings b, platform::Folders f) : shell(s), settings(std::move(b)), folders(std::move(f)) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;
};

}  // namespace qm::core

namespace qm::core {

// Shows, unminimises and focuses window `main`; nothing when it is missing.
inline void show_main_window(App& app) {
  if (!app.shell.window_exists("main")) return;
  app.shell.show_window("main");
  app.shell.unminimize_window("main");
  app.shell.focus_window("main");
}

}  // namespace qm::core
