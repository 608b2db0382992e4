// How the JSON texts show strings: in the readers' messages and in config.json
// (floats: platform/float_text.h).
#pragma once

#include <string>
#include <string_view>

#include "base/bounded_json.h"

namespace qm::base {

using base::kJsonDepthLimit;

// A string quoted and escaped as the reader's messages show it.
std::string rust_debug_string(std::string_view text);

// Appends text as a JSON string: only '"', '\\' and control characters are
// escaped; bytes that are not UTF-8 become U+FFFD so the file stays readable.
void append_json_string(std::string& out, std::string_view text);

}  // namespace qm::base
