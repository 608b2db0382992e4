// Taking page arguments out of a call, with the argument failures worded as
// the JSON reader words them.
#include <string>

#include "core/json_text.h"
#include "platform/try.h"
#include "shell/dispatcher.h"

namespace qm::shell {

namespace {

using platform::OrderedJson;

// Words a value of the wrong type as the JSON reader would. For example, the string abc gives
// `string "abc"` (dump keeps the quotes), 7 gives integer `7`, and an object gives map.
std::string unexpected_text(const OrderedJson& v) {
  switch (v.type()) {
    case OrderedJson::value_t::string: return "string " + v.dump();
    // Non-negative JSON integers are normally stored as unsigned, so they land in this case.
    case OrderedJson::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case OrderedJson::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case OrderedJson::value_t::number_float: return "floating point `" + core::float_display(v.get<double>()) + "`";
    case OrderedJson::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case OrderedJson::value_t::null: return "null";
    case OrderedJson::value_t::object: return "map";
    case OrderedJson::value_t::array: return "sequence";
    default: return "unexpected value";
  }
}

// For example, key port on command save_setup with reason r gives: invalid args `port` for command
// `save_setup`: r.
std::string arg_error(const platform::Invocation& inv, std::string_view key, const std::string& reason) {
  return "invalid args `" + std::string(key) + "` for command `" + inv.command + "`: " + reason;
}

// The reason repeats the command and the key, so a missing token reads `token` in the prefix and
// again as missing required key token.
std::string missing(const platform::Invocation& inv, std::string_view key) {
  return arg_error(inv, key, "command " + inv.command + " missing required key " + std::string(key));
}

// Returns null both when args is not an object (an array or null, say) and when the key is absent.
// Each caller decides what a present null means.
const OrderedJson* find(const platform::Invocation& inv, std::string_view key) {
  if (!inv.args.is_object()) return nullptr;
  auto it = inv.args.find(std::string(key));
  return it == inv.args.end() ? nullptr : &*it;
}

// Accepts only integers in 0..max. With max 65535, the value 70000 fails as invalid value: integer
// `70000`, and -1 fails the same way. 8.0 or "8" fail as invalid type, even when the number is
// whole.
template <class T>
std::expected<T, std::string> unsigned_in_range(const platform::Invocation& inv, std::string_view key,
                                                const OrderedJson& v, std::uint64_t max, const char* expected) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max) return std::unexpected(arg_error(inv, key, "invalid value: integer `" + std::to_string(n) + "`, expected " + expected));
    return static_cast<T>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<T>(n);
    return std::unexpected(arg_error(inv, key, "invalid value: integer `" + std::to_string(n) + "`, expected " + expected));
  }
  return std::unexpected(arg_error(inv, key, "invalid type: " + unexpected_text(v) + ", expected " + expected));
}

}  // namespace

std::expected<std::string, std::string> arg_text(const platform::Invocation& inv, std::string_view key) {
  const auto* v = find(inv, key);
  if (!v) return std::unexpected(missing(inv, key));
  // A present null counts as a wrong type here, not as a missing key.
  if (!v->is_string())
    return std::unexpected(arg_error(inv, key, "invalid type: " + unexpected_text(*v) + ", expected a string"));
  return v->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> arg_optional_text(const platform::Invocation& inv,
                                                                         std::string_view key) {
  const auto* v = find(inv, key);
  // Absent and null both mean no value; any other non-string is an error.
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string())
    return std::unexpected(arg_error(inv, key, "invalid type: " + unexpected_text(*v) + ", expected a string"));
  return std::optional<std::string>{v->get<std::string>()};
}

std::expected<std::optional<std::uint16_t>, std::string> arg_optional_port(const platform::Invocation& inv,
                                                                           std::string_view key) {
  const auto* v = find(inv, key);
  if (!v || v->is_null()) return std::optional<std::uint16_t>{};
  // Every port from 0 to 65535 passes, 0 included.
  auto port = QM_TRY(unsigned_in_range<std::uint16_t>(inv, key, *v, 65535, "u16"));
  return std::optional<std::uint16_t>{port};
}

std::expected<std::uint64_t, std::string> arg_child_id(const platform::Invocation& inv, std::string_view key) {
  const auto* v = find(inv, key);
  if (!v) return std::unexpected(missing(inv, key));
  // Using UINT64_MAX as the bound admits every non-negative integer, so only negatives and
  // non-integers are refused. Unlike the port, absence is an error.
  return unsigned_in_range<std::uint64_t>(inv, key, *v, UINT64_MAX, "u64");
}

}  // namespace qm::shell
