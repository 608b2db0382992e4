// Re-anchoring fetched session logs to this machine's workspace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qm::core {
struct App;
}

namespace qm::works {

// The most of a session store read whole; a larger one is passed over with a line.
inline constexpr std::size_t kMaxStoreFile = std::size_t{4} << 20;
// The longest header line of a session log that is re-anchored; the rest of a
// log is streamed and has no bound.
inline constexpr std::size_t kMaxHeaderLine = std::size_t{1} << 20;

// Appends the key form of one UTF-16 code unit.
void push_key_unit(std::string& out, std::uint16_t unit);
// The project key of a working folder: at most 251 ASCII characters, "root" when empty.
std::string project_key(std::string_view cwd);
// "--{key}--"
std::string project_folder_name(std::string_view cwd);
// The session id in key form; "." and ".." spelled out.
std::string session_folder_name(std::string_view id);

// Rewrites the `cwd` of every foreign session log below home/sessions to this
// machine's workspace, refiles the logs, updates both stores and restarts a
// harness that answers on the configured port.
std::expected<void, std::string> reanchor_sessions(qm::core::App& app, const std::filesystem::path& home);

// The two halves of reanchor_sessions: the logs and stores (true when a log
// was rewritten), and the restart of a harness that answers on its port. A
// works download runs the first under the desk lock and the second after it,
// since a harness start takes the desk lock behind its own start lock.
std::expected<bool, std::string> reanchor_logs(const std::filesystem::path& home);
void restart_after_fetch(qm::core::App& app);

}  // namespace qm::works
