// Applying a successful login reply: the previous child's desk is put away,
// the new child's archived desk comes back, the login is saved and the
// harness starts for the new child.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

namespace qm::core {
struct App;
}

namespace qm::account {

std::expected<void, std::string> complete_login(qm::core::App& app, const nlohmann::json& reply);

}  // namespace qm::account
