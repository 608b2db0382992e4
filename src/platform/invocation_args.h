// Taking page arguments out of a call, for the shell's own commands and the
// client's alike. Every failure reads "invalid args `key` for command
// `name`: reason", name being the command without its "shell:group|" prefix;
// type failures name the value found as the JSON reader does.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.h"

namespace qm::platform {

// The argument, or nullptr when the key is missing (or the arguments are no object).
const OrderedJson* find_arg(const Invocation& inv, std::string_view key);
std::string arg_error(const Invocation& inv, std::string_view key, std::string_view reason);

std::expected<std::string, std::string> arg_text(const Invocation& inv, std::string_view key);
// Missing and null are none.
std::expected<std::optional<std::string>, std::string> arg_optional_text(const Invocation& inv, std::string_view key);
std::expected<std::optional<std::uint16_t>, std::string> arg_optional_u16(const Invocation& inv, std::string_view key);
std::expected<std::uint64_t, std::string> arg_u64(const Invocation& inv, std::string_view key);

// The shell commands' own, terser wording: "expected a non-empty string",
// "expected an integer".
std::expected<std::string, std::string> arg_non_empty_text(const Invocation& inv, std::string_view key);
std::expected<std::int64_t, std::string> arg_i64(const Invocation& inv, std::string_view key);

}  // namespace qm::platform
