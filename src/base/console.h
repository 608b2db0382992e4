// Lines for whoever reads the client's standard error (the harness steps,
// the desk moves, the fetch).
#pragma once

#include <string_view>

namespace qm::base {

// Writes the line and its newline in one call, so lines of concurrent
// threads never interleave.
void print_line(std::string_view line);

}  // namespace qm::base
