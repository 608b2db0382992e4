// The harness home and the files written for the harness before each start.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace qm::core {
struct App;
struct AppConfig;
}  // namespace qm::core

namespace qm::harness {

// Where the harness home is, without creating it.
std::expected<std::filesystem::path, std::string> qel_home_path(const qm::core::App& app);

// Locates the harness home (QEL_DEV_HOME, else qel-home in the data folder),
// creating it and filling it from the template qel-home-tpl when new.
std::expected<std::filesystem::path, std::string> ensure_qel_home(const qm::core::App& app);

// The first of "qel-home-tpl" and "_up_/qel-home-tpl" in the resource folder.
std::optional<std::filesystem::path> find_qel_home_template(const qm::core::App& app);

// The preparation steps of a harness start; none of them stops a start, each
// prints its own problems to standard error.
void ensure_desk_restored(const qm::core::App& app, const std::filesystem::path& home, const qm::core::AppConfig& config);
void ensure_provider_settings(const qm::core::App& app, const std::filesystem::path& home);
void ensure_profile_bundles(const qm::core::App& app, const std::filesystem::path& home);
void write_modlens_config(const qm::core::App& app, const qm::core::AppConfig& config);
// Removes the provider file, which holds the token in clear for the harness:
// after a sign-out it must not outlive the login. Call with the harness stopped.
void remove_modlens_config();

// The provider file's content: one line of compact JSON.
std::string modlens_config_json(const std::string& relay_base_url, const std::string& token);

}  // namespace qm::harness
