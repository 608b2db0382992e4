// The one entry point for the commands the pages invoke: the eighteen names,
// their argument keys and types, and where each runs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/shell.h"

namespace qm::core {
struct App;
}

namespace qm::shell {

std::span<const std::string_view> client_command_names();

// Handled (true) when the name is one of ours; the reply then arrives exactly
// once through inv.reply, from this call or from the command's task.
bool invoke_handler(core::App& app, platform::Invocation& inv);

// Argument extraction, in the shell's wording on failure.
using ArgResult = std::expected<void, std::string>;
std::expected<std::string, std::string> arg_text(const platform::Invocation& inv, std::string_view key);
std::expected<std::optional<std::string>, std::string> arg_optional_text(const platform::Invocation& inv,
                                                                         std::string_view key);
std::expected<std::optional<std::uint16_t>, std::string> arg_optional_port(const platform::Invocation& inv,
                                                                           std::string_view key);
std::expected<std::uint64_t, std::string> arg_child_id(const platform::Invocation& inv, std::string_view key);

}  // namespace qm::shell
