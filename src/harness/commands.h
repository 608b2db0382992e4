// The shell commands the main page invokes. get_app_state and qel_data_ready
// are quick; save_setup and restart_qel start the harness and may wait on the
// desk lock, so callers keep them off the main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/shell.h"

namespace qm::core {
struct App;
}

namespace qm::harness {

// AppState: setup_done, status, port, server, child_id, name (in that order).
platform::OrderedJson get_app_state(qm::core::App& app);
std::expected<void, std::string> save_setup(qm::core::App& app, const std::string& token,
                                            const std::optional<std::string>& server,
                                            std::optional<std::uint16_t> port);
std::expected<void, std::string> restart_qel(qm::core::App& app);
bool qel_data_ready(qm::core::App& app);

}  // namespace qm::harness
