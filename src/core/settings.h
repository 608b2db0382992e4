// Settings fixed when the client is built (CMake cache variables), handed to
// every subsystem in one record so tests can point them at loopback.
#pragma once

#include <chrono>
#include <string>

namespace qm::core {

struct BuildSettings {
  std::string account_base_url;  // ACCOUNT_BASE_URL: scheme and host, no trailing slash
  std::string relay_base_url;    // built-in model relay base, path "/v1"
  std::string download_host;     // scheme and host of the runtime data package URL
  std::string package_sha256;    // expected SHA-256 (hex) of the package; empty = unchecked
  // Calls to the account service and the relay end when no byte has moved for
  // this long, so a service that accepts and never answers cannot hold a
  // worker for ever. Tests shorten it.
  std::chrono::milliseconds http_stall_limit{std::chrono::seconds(60)};
};

// The values compiled into this build.
BuildSettings compiled_settings();

inline constexpr const char* kIdentifier = "com.tesk.qelclient";
inline constexpr const char* kProductName = "Quillmoth";
inline constexpr const char* kVersion = "0.4.5";

}  // namespace qm::core
