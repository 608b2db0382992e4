#include "platform/invocation_args.h"

#include "platform/float_text.h"
#include "platform/try.h"

namespace qm::platform {

namespace {

// "listen" of "shell:event|listen"; a client command's name as it is.
std::string_view short_name(std::string_view command) {
  auto bar = command.rfind('|');
  return bar == std::string_view::npos ? command : command.substr(bar + 1);
}

std::string missing(const Invocation& inv, std::string_view key) {
  return arg_error(inv, key,
                   "command " + std::string(short_name(inv.command)) + " missing required key " + std::string(key));
}

std::string unexpected_text(const OrderedJson& v) {
  switch (v.type()) {
    case OrderedJson::value_t::string: return "string " + v.dump();
    case OrderedJson::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case OrderedJson::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case OrderedJson::value_t::number_float: return "floating point `" + float_display(v.get<double>()) + "`";
    case OrderedJson::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case OrderedJson::value_t::null: return "null";
    case OrderedJson::value_t::object: return "map";
    case OrderedJson::value_t::array: return "sequence";
    default: return "unexpected value";
  }
}

template <class T>
std::expected<T, std::string> unsigned_in_range(const Invocation& inv, std::string_view key, const OrderedJson& v,
                                                std::uint64_t max, const char* expected) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max)
      return std::unexpected(arg_error(inv, key, "invalid value: integer `" + std::to_string(n) + "`, expected " + expected));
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

const OrderedJson* find_arg(const Invocation& inv, std::string_view key) {
  if (!inv.args.is_object()) return nullptr;
  auto it = inv.args.find(std::string(key));
  return it == inv.args.end() ? nullptr : &*it;
}

std::string arg_error(const Invocation& inv, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(short_name(inv.command)) +
         "`: " + std::string(reason);
}

std::expected<std::string, std::string> arg_text(const Invocation& inv, std::string_view key) {
  const auto* v = find_arg(inv, key);
  if (!v) return std::unexpected(missing(inv, key));
  if (!v->is_string())
    return std::unexpected(arg_error(inv, key, "invalid type: " + unexpected_text(*v) + ", expected a string"));
  return v->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> arg_optional_text(const Invocation& inv, std::string_view key) {
  const auto* v = find_arg(inv, key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string())
    return std::unexpected(arg_error(inv, key, "invalid type: " + unexpected_text(*v) + ", expected a string"));
  return std::optional<std::string>{v->get<std::string>()};
}

std::expected<std::optional<std::uint16_t>, std::string> arg_optional_u16(const Invocation& inv, std::string_view key) {
  const auto* v = find_arg(inv, key);
  if (!v || v->is_null()) return std::optional<std::uint16_t>{};
  auto port = QM_TRY(unsigned_in_range<std::uint16_t>(inv, key, *v, 65535, "u16"));
  return std::optional<std::uint16_t>{port};
}

std::expected<std::uint64_t, std::string> arg_u64(const Invocation& inv, std::string_view key) {
  const auto* v = find_arg(inv, key);
  if (!v) return std::unexpected(missing(inv, key));
  return unsigned_in_range<std::uint64_t>(inv, key, *v, UINT64_MAX, "u64");
}

std::expected<std::string, std::string> arg_non_empty_text(const Invocation& inv, std::string_view key) {
  const auto* v = find_arg(inv, key);
  if (!v) return std::unexpected(missing(inv, key));
  if (!v->is_string() || v->get_ref<const std::string&>().empty())
    return std::unexpected(arg_error(inv, key, "expected a non-empty string"));
  return v->get<std::string>();
}

std::expected<std::int64_t, std::string> arg_i64(const Invocation& inv, std::string_view key) {
  const auto* v = find_arg(inv, key);
  if (!v) return std::unexpected(missing(inv, key));
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return std::unexpected(arg_error(inv, key, "expected an integer"));
  if (!v->is_number_integer()) return std::unexpected(arg_error(inv, key, "expected an integer"));
  return v->get<std::int64_t>();
}

}  // namespace qm::platform
