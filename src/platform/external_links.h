// What web content may hand to the desktop's URL handler, and when. The
// harness window shows pages that an AI agent wrote, so neither its texts nor
// its timing are trusted.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qm::platform {

// A URI that may go to the system's handler: only the characters of RFC 3986
// (printable ASCII, so no white space or control characters) with well-formed
// percent escapes, a scheme of http, https, mailto or tel, and for http and
// https a host. The error says what is wrong.
std::expected<void, std::string> check_external_uri(std::string_view uri);

// Outside addresses that a page navigates to are launched only on a user
// gesture and at most once in this interval.
inline constexpr std::chrono::milliseconds kLaunchInterval{1000};

// Whether a page's navigation may launch the system's handler now, given the
// time of the last launch (none yet: nullopt).
bool may_launch(bool user_gesture, std::optional<std::chrono::steady_clock::time_point> last_launch,
                std::chrono::steady_clock::time_point now);

}  // namespace qm::platform
