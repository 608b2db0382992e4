// The client on the real desktop.
#include <string>
#include <vector>

#include "core/settings.h"
#include "platform/gtk/gtk_shell.h"
#include "shell/startup.h"

int main(int argc, char** argv) {
  qm::platform::GtkShell shell;
  std::vector<std::string> args(argv, argv + argc);
  return qm::shell::run(shell, qm::shell::StartOptions{.settings = qm::core::compiled_settings(), .args = args});
}
