/*
 * Shows one credit outcome. watcher_tick sets the tray's balance text under the item's mutex,
 * retitles window `qel` when it exists, and shows at most one of the two tip windows, hiding the
 * other. show_status_tip creates a tip window on first use and only reshows it afterwards;
 * tip_position places a new one.
 */
#include "account/credit_display.h"

#include <algorithm>
#include <mutex>

#include "core/app.h"
#include "core/exit_log.h"

namespace qm::account {

platform::Position tip_position(const std::optional<platform::Monitor>& monitor) {
  // A scale that is not positive, or is NaN, also gives the fixed position.
  if (!monitor || !(monitor->scale > 0)) return {900, 600};
  const double w = monitor->width / monitor->scale;
  const double h = monitor->height / monitor->scale;
  // For example, 1920x1080 at scale 1.5 is 1280x720 logical, which gives (900, 570); a small
  // screen clamps to 0.
  return {std::max(0.0, w - 380), std::max(0.0, h - 150)};
}

void hide_window(core::App& app, const std::string& label) {
  if (app.shell.window_exists(label)) app.shell.hide_window(label);
}

void show_status_tip(core::App& app, const std::string& label, const std::string& page, const std::string& title) {
  // An existing tip is only shown again; its title and position are not updated.
  if (app.shell.window_exists(label)) {
    app.shell.show_window(label);
    return;
  }
  platform::WindowSpec spec;
  spec.label = label;
  spec.content = platform::AppPage{page};
  spec.title = title;
  spec.inner_size = {360, 90};
  spec.position = tip_position(app.shell.primary_monitor());
  spec.resizable = false;
  spec.decorations = false;
  spec.always_on_top = true;
  spec.skip_taskbar = true;
  // A window that cannot be created leaves no tip and reports nothing.
  if (!app.shell.create_window(spec)) return;
  app.shell.show_window(label);
}

void watcher_tick(core::App& app, const std::string& tray_text, const std::string& window_title, TipLevel level) {
  {
    std::lock_guard lock(app.state.balance_item.mu);
    if (const auto& item = app.state.balance_item.value) {
      if (auto set = item->set_text(tray_text); !set) core::log_exit_debug("watcher: tray set_text failed: " + set.error());
    } else {
      core::log_exit_debug("watcher: balance_item is None");
    }
  }
  core::log_exit_debug("watcher tick: " + tray_text + " | title=" + window_title);
  if (app.shell.window_exists("qel")) app.shell.set_window_title("qel", window_title);

  if (level == 0) {
    hide_window(app, kTipLow);
    hide_window(app, kTipZero);
  } else if (level == 1) {
    hide_window(app, kTipZero);
    show_status_tip(app, kTipLow, "status-tip.html", "余额提醒");
  } else {
    hide_window(app, kTipLow);
    show_status_tip(app, kTipZero, "status-tip-zero.html", "积分已用完");
  }
}

}  // namespace qm::account
