#include "account/machine_id.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <cstdlib>

namespace qm::account {

namespace {

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not Unicode.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// The first variable of a pair that is set and valid; an empty value counts as set.
void append_env_part(std::string& out, const EnvReader& env, const char* first, const char* second) {
  if (auto v = env(first)) {
    out += *v;
  } else if (auto w = env(second)) {
    out += *w;
  }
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

std::optional<std::vector<HardwareAddress>> list_hardware_addresses() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return std::nullopt;
  std::vector<HardwareAddress> out;
  // AF_PACKET entries come one per interface, in the kernel's index order.
  for (ifaddrs* it = head; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    // The whole address field, whatever length the entry states: the test
    // looks at its first six bytes.
    out.emplace_back(ll->sll_addr, ll->sll_addr + sizeof(ll->sll_addr));
  }
  freeifaddrs(head);
  return out;
}

std::optional<std::string> read_unicode_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::string identity_text(const EnvReader& env, const std::optional<std::vector<HardwareAddress>>& adapters) {
  std::string text;
  append_env_part(text, env, "COMPUTERNAME", "HOSTNAME");
  if (adapters) {
    if (auto mac = first_qualifying_address(*adapters)) text += encode_hex(*mac);
  }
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

std::string compute_machine_id() {
  return sha256_hex(identity_text(read_unicode_env, list_hardware_addresses()));
}

}  // namespace qm::account
