// The machine identity sent with logins and status requests: a SHA-256 over
// the computer name, one adapter's hardware address and the user name.
#pragma once

#include <array>
#include <cstdint>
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

// The hardware addresses of the network interfaces in the system's own order,
// or none when the list cannot be read.
std::optional<std::vector<HardwareAddress>> list_hardware_addresses();

// A variable's value when it is set and valid UTF-8.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> read_unicode_env(const char* name);

// The bytes the digest is taken over: computer name, address, user name, "windows".
std::string identity_text(const EnvReader& env, const std::optional<std::vector<HardwareAddress>>& adapters);

// 64 lower-case hex characters; never fails, a part that cannot be read is left out.
std::string compute_machine_id();

std::string sha256_hex(std::string_view bytes);

}  // namespace qm::account
