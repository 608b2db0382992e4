// The works zip: the one archive in which a desk travels to and from the
// account service, and the upload and meta calls around it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qm::core {
struct App;
struct AppConfig;
struct BuildSettings;
}  // namespace qm::core

namespace qm::works {

// "quillmoth-works-{pid}.zip" in the system temporary folder. Every use of it
// (packing for an upload, finishing a class, staging a download) holds
// core::desk_lock() from writing it until it is removed.
std::filesystem::path works_zip_temp_path();
std::filesystem::path works_zip_temp_path(const qm::core::App& app);  // in the app's temporary folder

// Writes the works zip of the desk folders under home into zip_path.
std::expected<void, std::string> pack_works(const std::filesystem::path& home, const std::filesystem::path& zip_path);

// Sends zip bytes already in memory; their size.
std::expected<std::uint64_t, std::string> upload_works_bytes(const qm::core::BuildSettings& settings,
                                                             const std::string& token, const std::string& bytes);

// Packs the desk of the signed-in child, uploads it and removes the temporary zip.
std::expected<std::uint64_t, std::string> upload_works(qm::core::App& app);
// Packs under the desk lock and hands back the zip's bytes (the temporary zip
// is gone again when this returns). The saved child's desk is gathered whole
// first (core::gather_desk), so what an interruption put away is sent too.
std::expected<std::string, std::string> pack_desk_bytes(qm::core::App& app, const std::filesystem::path& home,
                                                        const qm::core::AppConfig& config,
                                                        bool remove_on_pack_failure);

// {"has_works": bool, "size": n}
std::expected<nlohmann::json, std::string> works_meta_blocking(qm::core::App& app);

// The tray message of a successful upload of n bytes.
std::string uploaded_message(std::uint64_t bytes);

}  // namespace qm::works
