/*
 * Installs the tray with the rendered icon and its menu handlers, the listener of window main when
 * that window exists, the saved-port check, an optional autostart and the credit watcher. A tray
 * that cannot be created returns its error before any later step runs.
 */
#include "app/setup.h"

#include <cstdlib>

#include "account/credit_watcher.h"
#include "app/tray.h"
#include "app/windows.h"
#include "base/try.h"
#include "core/app.h"
#include "harness/port_range.h"
#include "harness/process.h"

namespace qm::app {

std::expected<void, std::string> setup_app(core::App& app, const AppContext& context) {
  auto items = tray_menu_items();
  {
    std::lock_guard lock(app.state.balance_item.mu);
    app.state.balance_item.value = core::TrayItemHandle{&app.shell, "main-tray", "balance"};
  }

  platform::TraySpec tray;
  tray.id = "main-tray";
  tray.icon = platform::IconImage{context.default_icon_size, context.default_icon_size, context.default_icon};
  tray.items = std::move(items);
  tray.on_menu = [&app](const std::string& id) { on_menu_event(app, id); };
  tray.on_icon = [&app](platform::TrayIconEvent e) { on_tray_icon_event(app, e); };
  QM_TRY(app.shell.create_tray(std::move(tray)));

  if (app.shell.window_exists("main"))
    app.shell.add_window_listener("main", [&app](platform::WindowEvent& e) { on_main_window_event(app, e); });

  harness::report_saved_port_in_source_range(app);
  // Autostart runs whenever QUILLMOTH_AUTOSTART is set, even to an empty value.
  if (std::getenv("QUILLMOTH_AUTOSTART")) harness::autostart(app);

  account::watch_credit_balance(app);
  return {};
}

}  // namespace qm::app
