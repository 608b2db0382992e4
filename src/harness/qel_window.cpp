// Window `qel`: the harness's own web interface, opened once it answers.
#include <string>

#include "core/app.h"
#include "harness/process.h"

namespace qm::harness {

void on_qel_window_close(core::App& app) {
  core::decide_exit(app);
  kill_child(app);
  app.shell.request_exit(0);
}

void open_qel_window(core::App& app, std::uint16_t port) {
  platform::Shell& shell = app.shell;
  if (shell.window_exists("main")) shell.hide_window("main");
  // A later start keeps the window's address, whatever its port; a page that
  // left the harness's site goes back to it.
  if (shell.window_exists("qel")) {
    shell.recall_window("qel");
    shell.show_window("qel");
    shell.focus_window("qel");
    return;
  }
  platform::WindowSpec spec;
  spec.label = "qel";
  spec.content = platform::ExternalUrl{"http://127.0.0.1:" + std::to_string(port) + "/"};
  spec.title = "Quillmoth 学习助手";
  spec.inner_size = {1200, 800};
  spec.min_size = platform::Size{900, 600};
  if (!shell.create_window(spec)) return;
  shell.add_window_listener("qel", [&app](platform::WindowEvent& event) {
    if (event.kind == platform::WindowEventKind::CloseRequested) on_qel_window_close(app);
  });
}

}  // namespace qm::harness
