/*
 * Implements the out-of-line members of the state types: the status text, tray item text changes
 * through the attached shell, and status reads and writes under the status field's own mutex, so
 * each reader gets a whole copy.
 */
#include "core/qel_state.h"

#include "platform/shell.h"

namespace qm::core {

std::string RunStatus::text() const {
  switch (kind) {
    case Kind::Idle:
      return "idle";
    case Kind::Starting:
      return "starting";
    case Kind::Ready:
      return "ready";
    case Kind::Error:
      return "error:" + message;
  }
  // Reached only if kind holds a value outside the four enumerators; it then reads as idle.
  return "idle";
}

std::expected<void, std::string> TrayItemHandle::set_text(const std::string& text) const {
  if (shell == nullptr) return std::unexpected(std::string("tray item is not attached to a shell"));
  return shell->set_menu_item_text(tray_id, item_id, text);
}

void QelState::set_status(RunStatus s) {
  std::lock_guard lock(status.mu);
  status.value = std::move(s);
}

RunStatus QelState::get_status() const {
  std::lock_guard lock(status.mu);
  return status.value;
}

}  // namespace qm::core
