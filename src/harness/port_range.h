// The kernel's range of source ports (ip_local_port_range). A harness port
// inside it fails at random: the client's own outgoing connections may take
// it as their source port just before the harness listens on it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qm::core {
struct App;
}

namespace qm::harness {

struct PortRange {
  std::uint16_t low = 0;
  std::uint16_t high = 0;
};

// The range the file holds ("low<blank>high"); nullopt when it cannot be read.
std::optional<PortRange> read_port_range(const std::filesystem::path& file);

// The range when port lies inside the App's kernel range, else nullopt.
std::optional<PortRange> port_in_source_range(const core::App& app, std::uint16_t port);

// One line on standard error when the saved port lies inside the range.
void report_saved_port_in_source_range(core::App& app);

}  // namespace qm::harness
