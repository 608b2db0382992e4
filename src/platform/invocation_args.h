// Page arguments, for the shell's own commands and the client's alike: each
// command's row declares its arguments, and one reader checks them and fills
// the defaults before the command's body runs. Every failure reads "invalid
// args `key` for command `name`: reason", name being the command without its
// "shell:group|" prefix; type failures name the value found as the JSON
// reader does.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/shell.h"

namespace qm::platform {

enum class ArgKind {
  Text,  // a string
  U16,   // a non-negative integer up to 65535
  U64,   // a non-negative integer
  // The shell commands' own, terser wording: "expected a non-empty string",
  // "expected an integer".
  NonEmptyText,
  I64,
};

// What stands in a row's default: the argument must be sent.
inline constexpr std::string_view kRequired = "";
// The default of an argument that may be left out: none.
inline constexpr std::string_view kNone = "null";

struct ArgSpec {
  std::string_view name;
  ArgKind kind = ArgKind::Text;
  // The JSON text of the value taken when the page leaves the argument out
  // or sends null; kRequired for none (null is then checked as a value).
  std::string_view default_json = kRequired;
};

// A row's arguments, in the order its body takes them. Fixed room, so that a
// command table stays a constant.
class ArgList {
 public:
  static constexpr std::size_t kRoom = 3;

  constexpr ArgList() = default;
  constexpr ArgList(std::initializer_list<ArgSpec> specs) : size_(specs.size()) {
    if (specs.size() > kRoom) throw "a command takes at most ArgList::kRoom arguments";
    std::copy(specs.begin(), specs.end(), specs_.begin());
  }
  constexpr std::span<const ArgSpec> specs() const { return {specs_.data(), size_}; }

 private:
  std::array<ArgSpec, kRoom> specs_{};
  std::size_t size_ = 0;
};

// The arguments as the row declares them: one value per row entry, in its
// order, each of its kind (numbers as integers), defaults filled in.
using ArgValues = std::vector<OrderedJson>;

// The first argument that is missing or not of its kind gives the error.
std::expected<ArgValues, std::string> read_args(const Invocation& inv, std::span<const ArgSpec> specs);

// The argument, or nullptr when the key is missing (or the arguments are no object).
const OrderedJson* find_arg(const Invocation& inv, std::string_view key);

namespace arg_detail {

template <class T>
struct Param {
  using Base = T;
  static constexpr bool kMayBeNone = false;
};
template <class T>
struct Param<std::optional<T>> {
  using Base = T;
  static constexpr bool kMayBeNone = true;
};

template <class F>
struct Params;
template <class R, class... P>
struct Params<R (*)(P...)> {
  using Types = std::tuple<P...>;
};

template <class T>
constexpr bool holds(ArgKind kind) {
  using enum ArgKind;
  if constexpr (std::is_same_v<T, std::string>) return kind == Text || kind == NonEmptyText;
  if constexpr (std::is_same_v<T, std::uint16_t>) return kind == U16;
  if constexpr (std::is_same_v<T, std::uint64_t>) return kind == U64;
  if constexpr (std::is_same_v<T, std::int64_t>) return kind == I64;
  return false;
}

// A parameter of type T takes the argument: its kind's type, optional where
// the default is none.
template <class T>
constexpr bool fits(const ArgSpec& spec) {
  using P = Param<std::decay_t<T>>;
  return holds<typename P::Base>(spec.kind) && (P::kMayBeNone || spec.default_json != kNone);
}

}  // namespace arg_detail

// A value of read_args as the type a body takes: the kind's own type, or a
// std::optional of it when the default is none.
template <class T>
T arg_as(const OrderedJson& value) {
  using P = arg_detail::Param<T>;
  if constexpr (P::kMayBeNone) {
    if (value.is_null()) return std::nullopt;
    return value.get<typename P::Base>();
  } else {
    return value.get<T>();
  }
}

// Whether F takes, after its first `lead` parameters, exactly the arguments
// of specs: as many, each of its kind, optional where the default is none.
template <auto F, std::size_t lead>
constexpr bool args_fit(std::span<const ArgSpec> specs) {
  using Types = typename arg_detail::Params<decltype(F)>::Types;
  if (std::tuple_size_v<Types> != lead + specs.size()) return false;
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (arg_detail::fits<std::tuple_element_t<lead + I, Types>>(specs[I]) && ...);
  }(std::make_index_sequence<std::tuple_size_v<Types> - lead>{});
}

// F(lead..., the values as its remaining parameters take them).
template <auto F, class... Lead>
decltype(auto) call_with_args(const ArgValues& values, Lead&&... lead) {
  using Types = typename arg_detail::Params<decltype(F)>::Types;
  constexpr std::size_t kLead = sizeof...(Lead);
  return [&]<std::size_t... I>(std::index_sequence<I...>) -> decltype(auto) {
    return F(std::forward<Lead>(lead)..., arg_as<std::decay_t<std::tuple_element_t<kLead + I, Types>>>(values[I])...);
  }(std::make_index_sequence<std::tuple_size_v<Types> - kLead>{});
}

}  // namespace qm::platform
