#include "account/machine_id.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <cstdlib>

#include "base/fd_io.h"

#include "base/text.h"

namespace qm::account {

namespace {

// The first variable of a pair that is set and valid; an empty value counts as set.
void append_env_part(std::string& out, const EnvReader& env, const char* first, const char* second) {
  if (auto v = env(first)) {
    out += *v;
  } else if (auto w = env(second)) {
    out += *w;
  }
}

// An interface name as one path component: the kernel allows no '/', but the
// list is read from outside.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// A small sysfs attribute, its first line without the line feed; empty when
// it cannot be read. A FIFO or device in its place is refused, not waited on.
std::string read_trimmed(const std::filesystem::path& file) {
  auto text = base::read_regular_file(file, 4096);
  if (!text) return {};
  std::string value = text->substr(0, text->find('\n'));
  while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.pop_back();
  return value;
}

}  // namespace

std::string encode_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::optional<std::array<std::uint8_t, 6>> first_qualifying_address(const std::vector<HardwareAddress>& adapters) {
  for (const auto& a : adapters) {
    std::array<std::uint8_t, 6> six{};
    for (std::size_t i = 0; i < six.size() && i < a.size(); ++i) six[i] = a[i];
    for (auto b : six) {
      if (b != 0) return six;
    }
  }
  return std::nullopt;
}

std::optional<std::vector<NetworkAdapter>> list_network_adapters() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return std::nullopt;
  std::vector<NetworkAdapter> out;
  // AF_PACKET entries come one per interface, in the kernel's index order.
  for (ifaddrs* it = head; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    // The whole address field, whatever length the entry states: the test
    // looks at its first six bytes.
    out.push_back({it->ifa_name ? it->ifa_name : "",
                   HardwareAddress(ll->sll_addr, ll->sll_addr + sizeof(ll->sll_addr))});
  }
  freeifaddrs(head);
  return out;
}

std::optional<std::array<std::uint8_t, 6>> identity_address(const std::vector<NetworkAdapter>& adapters,
                                                            const std::filesystem::path& sysfs_net) {
  for (const auto& a : adapters) {
    if (!is_plain_name(a.name)) continue;
    auto dir = sysfs_net / a.name;
    if (read_trimmed(dir / "addr_assign_type") != "0") continue;
    std::error_code ec;
    if (std::filesystem::symlink_status(dir / "device", ec).type() == std::filesystem::file_type::not_found) continue;
    if (auto mac = first_qualifying_address({a.address})) return mac;
  }
  std::vector<HardwareAddress> all;
  all.reserve(adapters.size());
  for (const auto& a : adapters) all.push_back(a.address);
  return first_qualifying_address(all);
}

std::optional<std::string> read_unicode_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!base::is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::string identity_text(const EnvReader& env, const std::optional<std::array<std::uint8_t, 6>>& address) {
  std::string text;
  append_env_part(text, env, "COMPUTERNAME", "HOSTNAME");
  if (address) text += encode_hex(*address);
  append_env_part(text, env, "USERNAME", "USER");
  // The account service ties logins to exactly this form.
  text += "windows";
  return text;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return encode_hex(std::span<const std::uint8_t>(digest, len));
}

std::string compute_machine_id(const std::filesystem::path& sysfs_net) {
  std::optional<std::array<std::uint8_t, 6>> address;
  if (auto adapters = list_network_adapters()) address = identity_address(*adapters, sysfs_net);
  return sha256_hex(identity_text(read_unicode_env, address));
}

}  // namespace qm::account
