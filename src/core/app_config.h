// config.json: the persisted login and harness settings.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::core {

struct App;

struct AppConfig {
  std::string token;
  std::string server;
  std::uint16_t port = 3080;
  std::optional<std::uint64_t> child_id;
  std::optional<std::string> name;
  bool operator==(const AppConfig&) const = default;
};

AppConfig default_config(const App& app);
std::expected<std::filesystem::path, std::string> config_path(const App& app);
std::expected<AppConfig, std::string> load_config(const App& app);
// The client's own folder beside config.json, where the desk operations keep
// their records (out of the harness's reach); empty when unknown.
std::filesystem::path records_folder(const App& app);
// Atomic: temp file in the same folder, flushed, renamed over config.json,
// under a process-wide lock. The token is stored protected.
std::expected<void, std::string> save_config(const App& app, const AppConfig& config);
AppConfig config_or_default(const App& app, const std::expected<AppConfig, std::string>& loaded);
bool has_token(const AppConfig& config);

// The reader and writer of the file form, without the token protection.
std::expected<AppConfig, std::string> deserialize_app_config(std::string_view text);
std::string serialize_app_config(const AppConfig& config);

// Token at rest: AES-256-GCM with a per-user key file (0600) in key_dir.
std::expected<std::string, std::string> protect_token(const std::filesystem::path& key_dir, std::string_view token);
// A value without the marker is a token in clear; one that cannot be
// unprotected reads as no token.
std::string unprotect_token(const std::filesystem::path& key_dir, std::string_view stored);

}  // namespace qm::core
