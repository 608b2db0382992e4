// Reading the account service's replies the way the works calls need.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/http.h"

namespace qm::works {

// The `error` text of a failed reply, or the caller's fallback.
std::string reason_or(std::string_view body, std::string_view fallback);

// The HTTP client itself could not be built (as opposed to a request without reply).
bool is_client_init_failure(const platform::HttpError& error);

// Bounds of whole-file reads: the zips this client packs, and the session
// files and records the harness writes.
inline constexpr std::size_t kMaxPackedZip = std::size_t{1} << 30;
inline constexpr std::size_t kMaxSessionFile = std::size_t{256} << 20;

// A regular file read whole, at most max_bytes; a FIFO, device or socket in
// its place is refused without blocking (core::read_regular_file).
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace qm::works
