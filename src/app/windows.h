// Windows, second launch and shutdown.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace qm::core {
struct App;
}

namespace qm::app {

void show_qel_window(core::App& app);
void quit_app(core::App& app);
void on_main_window_event(core::App& app, platform::WindowEvent& event);
void on_second_instance(core::App& app, const std::vector<std::string>& args, const std::string& cwd);
// How long the end of the process waits for the App's jobs.
inline constexpr std::chrono::seconds kExitDrain{2};
// Logs the event, stops the harness, drains the App's jobs (bounded) and
// ends the process with status 0.
void on_run_event(core::App& app, const platform::RunEvent& event);

// How the process finally ends; tests and the headless driver replace it.
// The default flushes the standard streams, kills what is left of the
// children and calls _exit.
void set_process_end(std::function<void(int status)> end);

}  // namespace qm::app
