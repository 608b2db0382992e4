#pragma once

#include <expected>
#include <string>

#include "app/app_context.h"

namespace qm::core {
struct App;
}

namespace qm::app {

// The setup hook: tray menu and icon, the close listener of window main, the
// autostart, and the credit watcher on the shell's timer.
std::expected<void, std::string> setup_app(core::App& app, const AppContext& context);

}  // namespace qm::app
