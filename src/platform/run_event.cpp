/*
 * Renders a run event as debug text, the exit code shown as Some(n) or None.
 */
#include "platform/shell.h"

namespace qm::platform {

std::string RunEvent::debug_text() const {
  if (kind == RunEventKind::Exit) return "Exit";
  std::string c = code ? "Some(" + std::to_string(*code) + ")" : "None";
  return "ExitRequested { code: " + c + ", api: ExitRequestApi(..) }";
}

}  // namespace qm::platform
