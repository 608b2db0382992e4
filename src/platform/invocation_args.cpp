/*
 * Checks a page call's JSON arguments against a row's ArgSpecs before the command's body runs.
 * read_args walks the specs in order, looks each key up with find_arg, fills a missing or null
 * optional argument from the spec's default JSON text, and passes present values to checked, which
 * turns numbers into the kind's integer form. The first failing spec ends the read with a message
 * from arg_error, which names the key and the command's text after its last bar. unexpected_text
 * describes a value of the wrong type.
 */
#include "platform/invocation_args.h"

#include <utility>

#include "base/float_text.h"
#include "base/try.h"

namespace qm::platform {

namespace {

// "listen" of "shell:event|listen"; a client command's name as it is.
std::string_view short_name(std::string_view command) {
  // rfind takes the last bar, so "a|b|c" gives "c".
  auto bar = command.rfind('|');
  return bar == std::string_view::npos ? command : command.substr(bar + 1);
}

std::string arg_error(const Invocation& inv, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(short_name(inv.command)) +
         "`: " + std::string(reason);
}

// For open_url without url the text reads "invalid args `url` for command `open_url`: command
// open_url missing required key url".
std::string missing(const Invocation& inv, std::string_view key) {
  return arg_error(inv, key,
                   "command " + std::string(short_name(inv.command)) + " missing required key " + std::string(key));
}

std::string unexpected_text(const OrderedJson& v) {
  switch (v.type()) {
    // dump keeps the JSON quotes, so the string abc is shown as string "abc".
    case OrderedJson::value_t::string: return "string " + v.dump();
    case OrderedJson::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case OrderedJson::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case OrderedJson::value_t::number_float: return "floating point `" + base::float_display(v.get<double>()) + "`";
    case OrderedJson::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case OrderedJson::value_t::null: return "null";
    case OrderedJson::value_t::object: return "map";
    case OrderedJson::value_t::array: return "sequence";
    default: return "unexpected value";
  }
}

// Signed and unsigned JSON integers both pass when they fall within 0..max, and the result is
// stored unsigned; -1 or 70000 for U16 give "invalid value: integer `-1`, expected u16" and the
// like, while floats get the invalid type wording.
std::expected<OrderedJson, std::string> unsigned_in_range(const Invocation& inv, std::string_view key,
                                                         const OrderedJson& v, std::uint64_t max, const char* expected) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max)
      return std::unexpected(arg_error(inv, key, "invalid value: integer `" + std::to_string(n) + "`, expected " + expected));
    return OrderedJson(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return OrderedJson(static_cast<std::uint64_t>(n));
    return std::unexpected(arg_error(inv, key, "invalid value: integer `" + std::to_string(n) + "`, expected " + expected));
  }
  return std::unexpected(arg_error(inv, key, "invalid type: " + unexpected_text(v) + ", expected " + expected));
}

// The value as its kind, or the kind's error.
std::expected<OrderedJson, std::string> checked(const Invocation& inv, const ArgSpec& spec, const OrderedJson& v) {
  switch (spec.kind) {
    case ArgKind::Text:
      if (!v.is_string())
        return std::unexpected(arg_error(inv, spec.name, "invalid type: " + unexpected_text(v) + ", expected a string"));
      return v;
    case ArgKind::U16: return unsigned_in_range(inv, spec.name, v, 65535, "u16");
    case ArgKind::U64: return unsigned_in_range(inv, spec.name, v, UINT64_MAX, "u64");
    case ArgKind::NonEmptyText:
      // Both a wrong type and an empty string get this one message.
      if (!v.is_string() || v.get_ref<const std::string&>().empty())
        return std::unexpected(arg_error(inv, spec.name, "expected a non-empty string"));
      return v;
    case ArgKind::I64:
      // The JSON reader's integer test also accepts unsigned values, so those above INT64_MAX are
      // refused here before the int64 read.
      if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return std::unexpected(arg_error(inv, spec.name, "expected an integer"));
      if (!v.is_number_integer()) return std::unexpected(arg_error(inv, spec.name, "expected an integer"));
      return OrderedJson(v.get<std::int64_t>());
  }
  std::unreachable();
}

}  // namespace

const OrderedJson* find_arg(const Invocation& inv, std::string_view key) {
  // When args is not an object every lookup fails, so each required argument is then reported
  // missing.
  if (!inv.args.is_object()) return nullptr;
  auto it = inv.args.find(std::string(key));
  return it == inv.args.end() ? nullptr : &*it;
}

std::expected<ArgValues, std::string> read_args(const Invocation& inv, std::span<const ArgSpec> specs) {
  ArgValues values;
  values.reserve(specs.size());
  for (const ArgSpec& spec : specs) {
    const OrderedJson* v = find_arg(inv, spec.name);
    const bool required = spec.default_json == kRequired;
    // A null sent for a required argument is checked as a value, so for Text it gives "invalid
    // type: null, expected a string".
    if (!required && (!v || v->is_null())) {
      values.push_back(OrderedJson::parse(spec.default_json.begin(), spec.default_json.end()));
    } else if (!v) {
      return std::unexpected(missing(inv, spec.name));
    } else {
      // The first failing spec returns its error, and the specs after it are not read.
      values.push_back(QM_TRY(checked(inv, spec, *v)));
    }
  }
  return values;
}

}  // namespace qm::platform
