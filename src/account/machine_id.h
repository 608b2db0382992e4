// The machine identity sent with logins and status requests: a SHA-256 over
// the computer name, one adapter's hardware address and the user name.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qm::account {

using HardwareAddress = std::vector<std::uint8_t>;  // as the system reports it, any length

// Lower-case hex, two digits per byte.
std::string encode_hex(std::span<const std::uint8_t> bytes);

// The first six bytes of the first address with a non-zero byte among them;
// shorter addresses count as padded with zeros.
std::optional<std::array<std::uint8_t, 6>> first_qualifying_address(const std::vector<HardwareAddress>& adapters);

struct NetworkAdapter {
  std::string name;  // the kernel's interface name, as under /sys/class/net
  HardwareAddress address;
};

// The network interfaces in the kernel's order, or none when the list cannot
// be read.
std::optional<std::vector<NetworkAdapter>> list_network_adapters();

// The address the identity is built on. Linux needs more than the first
// adapter with a non-zero address: that is often a virtual one (ifb0, a
// bridge, a VPN) or a Wi-Fi card with a random or per-network address, and
// the identity would change at every boot or network. So the first adapter
// whose address is permanent (addr_assign_type 0 under sysfs_net/<name>) and
// that has a device behind it (sysfs_net/<name>/device) wins; only when there
// is none, first_qualifying_address over the whole list.
std::optional<std::array<std::uint8_t, 6>> identity_address(const std::vector<NetworkAdapter>& adapters,
                                                            const std::filesystem::path& sysfs_net);

// A variable's value when it is set and valid UTF-8.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> read_unicode_env(const char* name);

// The bytes the digest is taken over: computer name, address, user name, "windows".
std::string identity_text(const EnvReader& env, const std::optional<std::array<std::uint8_t, 6>>& address);

// 64 lower-case hex characters; never fails, a part that cannot be read is left out.
std::string compute_machine_id(const std::filesystem::path& sysfs_net = "/sys/class/net");

std::string sha256_hex(std::string_view bytes);

}  // namespace qm::account
