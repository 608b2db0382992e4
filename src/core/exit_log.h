#pragma once

#include <string_view>

namespace qm::core {

// Appends "[pid] message\n" to quillmoth-exit-debug.log in the temporary
// folder; never fails its caller.
void log_exit_debug(std::string_view message);

}  // namespace qm::core
