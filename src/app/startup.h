// Start-up of the client on a given shell backend.
#pragma once

#include <filesystem>
#include <optional>

#include "core/app.h"
#include "platform/shell.h"

namespace qm::app {

struct StartOptions {
  core::BuildSettings settings;                       // compiled_settings() in the real client
  std::optional<std::filesystem::path> resource_dir;  // default: the executable's folder
  std::chrono::milliseconds watch_interval{std::chrono::seconds(60)};
  std::vector<std::string> args;                      // the command line, for the single instance
  bool single_instance = true;
};

struct Prepared {
  core::App* app = nullptr;  // lives until the process ends
  platform::RunConfig config;
};

// Everything up to the event loop: none when a running client took over.
std::optional<Prepared> prepare(platform::Shell& shell, StartOptions options);

// The whole client: single instance, context, state, dispatcher, setup hook,
// event loop. Returns the process status (normally the process ends inside).
int run(platform::Shell& shell, StartOptions options);

}  // namespace qm::app
