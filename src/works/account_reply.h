// Reading the account service's replies the way the works calls need.
#pragma once

#include <string>
#include <string_view>

#include "platform/http.h"

namespace qm::works {

// The `error` text of a failed reply, or the caller's fallback.
std::string reason_or(std::string_view body, std::string_view fallback);

// The HTTP client itself could not be built (as opposed to a request without reply).
bool is_client_init_failure(const platform::HttpError& error);

}  // namespace qm::works
