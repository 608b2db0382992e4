#pragma once

#include <string>

namespace qm::platform {

// An errno value as users see it: "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace qm::platform
