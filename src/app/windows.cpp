#include "app/windows.h"

#include <cstdio>
#include <iostream>
#include <mutex>
#include <unistd.h>

#include "core/app.h"
#include "core/exit_log.h"
#include "harness/process.h"
#include "platform/process/process.h"

namespace qm::app {

namespace {

std::mutex g_end_mu;
std::function<void(int)> g_end;

void end_process(int status) {
  std::function<void(int)> end;
  {
    std::lock_guard lock(g_end_mu);
    end = g_end;
  }
  if (end) return end(status);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  platform::kill_all_children();
  ::_exit(status);
}

}  // namespace

void set_process_end(std::function<void(int)> end) {
  std::lock_guard lock(g_end_mu);
  g_end = std::move(end);
}

void show_qel_window(core::App& app) {
  if (!app.shell.window_exists("qel")) return core::show_main_window(app);
  app.shell.recall_window("qel");
  app.shell.show_window("qel");
  app.shell.unminimize_window("qel");
  app.shell.focus_window("qel");
}

void quit_app(core::App& app) {
  core::decide_exit(app);
  // The windows go at once; ending the harness may take up to the keeper's bound.
  for (const char* label : {"main", "qel"})
    if (app.shell.window_exists(label)) app.shell.hide_window(label);
  harness::kill_child(app);
  app.shell.request_exit(0);
}

void on_main_window_event(core::App& app, platform::WindowEvent& event) {
  if (event.kind != platform::WindowEventKind::CloseRequested) return;
  // Window main lives until the process ends; closing only hides it.
  event.prevent_close = true;
  app.shell.hide_window("main");
}

void on_second_instance(core::App& app, const std::vector<std::string>&, const std::string&) {
  core::show_main_window(app);
}

void on_run_event(core::App& app, const platform::RunEvent& event) {
  core::decide_exit(app);
  core::log_exit_debug("exit event: " + event.debug_text());
  harness::kill_child(app);
  // The child's output job ends with it; a command still at work gets a
  // moment to finish its writes. Bounded: the end never waits on a service.
  (void)app.jobs.drain(kExitDrain);
  end_process(0);
}

}  // namespace qm::app
