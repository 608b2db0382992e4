// Showing one credit outcome: the tray's balance item, the title of window
// `qel` and the two tip windows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/shell.h"

namespace qm::core {
struct App;
}

namespace qm::account {

// 0 no tip, 1 low balance, 2 credits used up.
using TipLevel = std::uint8_t;

inline constexpr const char* kTipLow = "status-tip";
inline constexpr const char* kTipZero = "status-tip-zero";

void watcher_tick(qm::core::App& app, const std::string& tray_text, const std::string& window_title, TipLevel level);
void show_status_tip(qm::core::App& app, const std::string& label, const std::string& page, const std::string& title);
void hide_window(qm::core::App& app, const std::string& label);

// Where a new tip window goes: 20 units from the right and 60 above the bottom
// of the primary monitor, (900, 600) without one.
platform::Position tip_position(const std::optional<platform::Monitor>& monitor);

}  // namespace qm::account
