// The tray icon `main-tray` and its menu of eight items.
#pragma once

#include <string>
#include <vector>

#include "platform/shell.h"

namespace qm::core {
struct App;
}

namespace qm::app {

std::vector<platform::MenuItem> tray_menu_items();
void on_menu_event(core::App& app, const std::string& id);
void on_tray_icon_event(core::App& app, platform::TrayIconEvent event);

}  // namespace qm::app
