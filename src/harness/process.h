// Starting, watching, probing and stopping the harness child.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace qm::core {
struct App;
}

namespace qm::harness {

// The one operation that (re)starts the harness.
std::expected<void, std::string> spawn_qel(qm::core::App& app);
// Takes the child out of the state and kills it; never fails.
void kill_child(qm::core::App& app);
// A plain HTTP/1.0 GET / on 127.0.0.1:port answered with "200" in its first 64 bytes.
bool probe_qel_port(std::uint16_t port);
// The autostart of the setup hook.
void autostart(qm::core::App& app);

}  // namespace qm::harness
