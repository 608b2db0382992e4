// How the JSON texts show values: floats and strings in the readers' messages,
// strings in config.json.
#pragma once

#include <string>
#include <string_view>

#include "platform/bounded_json.h"

namespace qm::core {

using platform::kJsonDepthLimit;

// A float as JSON type errors show it, in config.json and in page arguments
// alike: the shortest digits that read back, "1500.0" or "0.0015" for moderate
// magnitudes, "1.5e20" and "1e-7" beyond them.
std::string float_display(double value);

// A string quoted and escaped as the reader's messages show it.
std::string rust_debug_string(std::string_view text);

// Appends text as a JSON string: only '"', '\\' and control characters are
// escaped; bytes that are not UTF-8 become U+FFFD so the file stays readable.
void append_json_string(std::string& out, std::string_view text);

}  // namespace qm::core
