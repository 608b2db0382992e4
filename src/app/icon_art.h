// The client's icon, drawn in code so the default window icon, the tray and
// the bundle icons share one artwork.
#pragma once

#include <cstdint>
#include <vector>

namespace qm::app {

// size x size RGBA, rows from the top; opaque when opaque is set.
std::vector<std::uint8_t> render_icon(int size, bool opaque);

}  // namespace qm::app
