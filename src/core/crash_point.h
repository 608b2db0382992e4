// Named step boundaries where a test build may end the process or fail the
// step, to prove that every interruption leaves the desk whole. Only the
// headless driver installs a handler; the client never does, so in it each
// point costs one atomic load.
#pragma once

#include <string_view>

namespace qm::core {

enum class PointAction { Go, Fail };
using PointHandler = PointAction (*)(std::string_view point);

void set_point_handler(PointHandler handler);
bool points_armed();

// Passes the point: the handler may end the process here. True when the step
// that follows is to fail as if the disk had refused it.
bool crash_point(std::string_view point);

}  // namespace qm::core
