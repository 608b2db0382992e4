// Publishing one work folder of the workspace to the web.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qm::core {
struct App;
}

namespace qm::works {

// {"ok": true, "slug": ..., "title": ..., "url": ...}
std::expected<nlohmann::json, std::string> works_publish_blocking(qm::core::App& app, const std::string& dir,
                                                                  const std::string& title);

// Every character that is not an ASCII letter or digit becomes "-".
std::string slug_chars(std::string_view text);
// Lower-cased, slug_chars, runs of "-" collapsed and trimmed; may be empty.
std::string make_slug(std::string_view folder_name);
// A URL query value: unreserved ASCII kept, every other byte as %XX.
std::string percent_encode(std::string_view text);

}  // namespace qm::works
