// The client's real start-up on the in-memory shell, in a temporary home.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/startup.h"
#include "platform/memory/memory_shell.h"
#include "support/test_support.h"

namespace qm::test {

class ShellFixture {
 public:
  explicit ShellFixture(core::BuildSettings settings = loopback_settings());
  // With the single-instance lock (in a runtime folder of its own), and a
  // chance to look at the configuration before the shell starts on it.
  ShellFixture(core::BuildSettings settings, bool single_instance,
               const std::function<void(platform::RunConfig&)>& before_start);
  ~ShellFixture();

  // What the shell was asked in the order it happened: "window:<label>:<op>",
  // "event:<name>", "tray:<item>:<text>", and "end:<status>" for the process end.
  std::vector<std::string> timeline() const;
  platform::Reply invoke(const std::string& command, const std::string& args_json = "{}",
                         const std::string& window = "main", bool remote = false);
  std::vector<int> process_ends() const;

  TempDir root;
  platform::MemoryShell shell;
  core::App* app = nullptr;

 private:
  EnvGuard xdg_config_, xdg_data_, xdg_state_, xdg_runtime_, tmpdir_, home_, autostart_;
  mutable std::mutex mu_;
  std::vector<std::string> timeline_;
  std::vector<int> ends_;
};

}  // namespace qm::test
