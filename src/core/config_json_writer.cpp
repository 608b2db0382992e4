#include <string>

#include "base/json_text.h"
#include "core/app_config.h"

namespace qm::core {

// Pretty form, keys in declared order, absent values as null, and no line
// break after the closing brace.
std::string serialize_app_config(const AppConfig& config) {
  std::string out = "{\n  \"token\": ";
  base::append_json_string(out, config.token);
  out += ",\n  \"server\": ";
  base::append_json_string(out, config.server);
  out += ",\n  \"port\": " + std::to_string(config.port);
  out += ",\n  \"child_id\": ";
  out += config.child_id ? std::to_string(*config.child_id) : "null";
  out += ",\n  \"name\": ";
  if (config.name) {
    base::append_json_string(out, *config.name);
  } else {
    out += "null";
  }
  out += "\n}";
  return out;
}

}  // namespace qm::core
