// The one home of error texts for failed system calls and file system
// operations; every layer uses these instead of strerror.
#pragma once

#include <string>
#include <system_error>

namespace qm::base {

// An errno value as users see it: "No such file or directory (os error 2)".
std::string os_error_text(int err);

// The same for an error code: errno values of the system and generic
// categories read as above, any other code as its own message.
std::string os_error_text(const std::error_code& ec);

}  // namespace qm::base
