// Per-user folders of the client on Linux (XDG base directories).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::platform {

struct Folders {
  std::filesystem::path config_dir;    // $XDG_CONFIG_HOME/<id>
  std::filesystem::path data_dir;      // $XDG_DATA_HOME/<id>
  std::filesystem::path log_dir;       // $XDG_STATE_HOME/<id>/logs
  std::filesystem::path resource_dir;  // the executable's folder
  std::filesystem::path temp_dir;      // $TMPDIR, else /tmp
};

// Reads the environment now; fails only when no home folder can be found.
std::expected<Folders, std::string> resolve_folders(std::string_view identifier,
                                                    const std::filesystem::path& resource_dir);

std::filesystem::path temp_dir();
std::optional<std::string> env(const char* name);

}  // namespace qm::platform
