// The client on the real desktop.
#include <string>
#include <utility>
#include <vector>

#include "app/startup.h"
#include "base/console.h"
#include "core/settings.h"
#include "platform/allocator.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/process/keeper.h"
#include "platform/process/keeper_program.h"

#ifdef QM_TEST_HOOKS
#include <chrono>
#include <cstdlib>

namespace {

// The end-to-end build is pointed at local stand-ins of the services and
// checks the credits more often.
void take_from_env(std::string& setting, const char* name) {
  if (const char* value = std::getenv(name); value && *value) setting = value;
}

}  // namespace
#endif

int main(int argc, char** argv) {
  qm::platform::cap_malloc_arenas();
  // The keeper is this executable in keeper mode: nothing else runs there.
  qm::platform::run_keeper_if_asked(argc, argv);
  if (auto keeper = qm::platform::start_keeper(); !keeper) qm::base::print_line("keeper: " + keeper.error());
  qm::platform::GtkShell shell;
  std::vector<std::string> args(argv, argv + argc);
  qm::app::StartOptions options{.settings = qm::core::compiled_settings(), .args = args};
#ifdef QM_TEST_HOOKS
  take_from_env(options.settings.account_base_url, "QM_TEST_ACCOUNT_BASE");
  take_from_env(options.settings.relay_base_url, "QM_TEST_RELAY_BASE");
  take_from_env(options.settings.download_host, "QM_TEST_DOWNLOAD_HOST");
  if (const char* ms = std::getenv("QM_TEST_WATCH_INTERVAL_MS"); ms && *ms) {
    options.watch_interval = std::chrono::milliseconds(std::strtoll(ms, nullptr, 10));
  }
#endif
  return qm::app::run(shell, std::move(options));
}
