// A float as JSON type errors show it, in config.json and in page arguments
// alike: the shortest digits that read back, "1500.0" or "0.0015" for moderate
// magnitudes, "1.5e20" and "1e-7" beyond them.
#pragma once

#include <string>

namespace qm::base {

std::string float_display(double value);

}  // namespace qm::base
