// What a command of the page gets back: a JSON value, or the failure text the
// page shows.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

namespace qm::core {

struct App;

using Json = nlohmann::json;
using Result = std::expected<Json, std::string>;

}  // namespace qm::core
