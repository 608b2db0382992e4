// The account commands. Each may wait on the account service for as long as
// it answers, so the dispatcher runs it on the blocking pool.
#pragma once

#include <cstdint>
#include <string>

#include "core/command_result.h"

namespace qm::account {

using core::Json;
using core::Result;

Result activate(qm::core::App& app, const std::string& code);
Result roster(qm::core::App& app);
Result pin_login(qm::core::App& app, std::uint64_t child_id, const std::string& pin);
Result account_status(qm::core::App& app);

}  // namespace qm::account
