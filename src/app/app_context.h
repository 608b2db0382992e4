// Everything the shell must know about the client before its loop starts;
// fixed at build time and read-only afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace qm::app {

struct SemVer {
  int major = 0, minor = 0, patch = 0;
};

// What the shell's application-information commands answer.
struct PackageInfo {
  std::string name;
  SemVer version;
};

struct AppContext {
  platform::WindowSpec main_window;
  PackageInfo package;
  std::vector<std::uint8_t> default_icon;  // 32x32 RGBA, opaque
  int default_icon_size = 32;
};

std::expected<SemVer, std::string> parse_semver(const std::string& text);
std::expected<AppContext, std::string> build_app_context();

}  // namespace qm::app
