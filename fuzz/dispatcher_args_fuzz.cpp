// The argument reader on any JSON a page could send: no crash, and every
// accepted value is exactly what the arguments held.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/invocation_args.h"

namespace {

using qm::platform::ArgSpec;
using qm::platform::OrderedJson;
using enum qm::platform::ArgKind;

// One argument as a row declaring only it reads it.
std::expected<OrderedJson, std::string> read_one(const qm::platform::Invocation& inv, ArgSpec spec) {
  // The single spec is wrapped in a one-element span, so a successful result holds exactly one
  // value.
  auto values = qm::platform::read_args(inv, std::span(&spec, 1));
  if (!values) return std::unexpected(values.error());
  return (*values)[0];
}

// Errors name the command by what follows its last '|' ("listen" of
// "shell:event|listen"), as every argument error does.
void check_error(const std::string& error, const std::string& key, const std::string& command) {
  const auto bar = command.rfind('|');
  const std::string name = bar == std::string::npos ? command : command.substr(bar + 1);
  std::string head = "invalid args `" + key + "` for command `" + name + "`: ";
  if (error.rfind(head, 0) != 0) qm::fuzz::fail("error text without its head: " + error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first line names the command; the rest is the arguments.
  std::string input(reinterpret_cast<const char*>(data), size);
  auto nl = input.find('\n');
  qm::platform::Invocation inv;
  // Input with no newline keeps a fixed command name and uses all of it as the arguments.
  inv.command = nl == std::string::npos ? "save_setup" : input.substr(0, nl);
  std::string body = nl == std::string::npos ? input : input.substr(nl + 1);
  // Bad JSON comes back discarded instead of throwing, and such inputs are skipped.
  inv.args = OrderedJson::parse(body, nullptr, false);
  if (inv.args.is_discarded()) return 0;

  // The fixed keys, the empty one included, are tried on every input whether present or not; an
  // object's own keys follow, so a key may be checked twice.
  std::vector<std::string> keys = {"token", "server", "port", "childId", "name", "", "pin"};
  if (inv.args.is_object())
    for (auto it = inv.args.begin(); it != inv.args.end(); ++it) keys.push_back(it.key());

  for (const std::string& key : keys) {
    const OrderedJson* v = nullptr;
    if (inv.args.is_object()) {
      auto it = inv.args.find(key);
      if (it != inv.args.end()) v = &*it;
    }

    // v stays null when the arguments are not an object or lack the key. A required Text may
    // succeed only from a string equal to it, and a refusal must carry the error head and must not
    // happen for a string.
    auto text = read_one(inv, {key, Text});
    if (text) {
      if (!v || !v->is_string() || *v != *text) qm::fuzz::fail("text accepted " + key);
    } else {
      check_error(text.error(), key, inv.command);
      if (v && v->is_string()) qm::fuzz::fail("text refused a string at " + key);
    }

    // A null result is allowed only when the key is absent or holds null; a non-null result must
    // equal a stored string.
    auto opt = read_one(inv, {key, Text, qm::platform::kNone});
    if (opt) {
      if (!opt->is_null() && (!v || !v->is_string() || *v != *opt)) qm::fuzz::fail("optional text " + key);
      if (opt->is_null() && v && !v->is_null()) qm::fuzz::fail("optional text dropped a value at " + key);
    } else {
      check_error(opt.error(), key, inv.command);
    }

    auto port = read_one(inv, {key, U16, qm::platform::kNone});
    if (port) {
      if (!port->is_null()) {
        if (!v || !v->is_number_integer()) qm::fuzz::fail("port from a non-integer at " + key);
        const auto n = port->get<std::uint16_t>();
        // Each JSON integer is compared in its own signedness: a stored 65536 read back as 0, or
        // -1 read back as 65535, fails the check.
        bool same = v->is_number_unsigned() ? v->get<std::uint64_t>() == n
                                            : v->get<std::int64_t>() == static_cast<std::int64_t>(n);
        if (!same) qm::fuzz::fail("port changed its value at " + key);
      }
    } else {
      check_error(port.error(), key, inv.command);
    }

    auto id = read_one(inv, {key, U64});
    if (id) {
      if (!v || !v->is_number_integer()) qm::fuzz::fail("child id from a non-integer at " + key);
      const auto n = id->get<std::uint64_t>();
      // The >= 0 guard stops a negative integer from matching through the cast; without it -1
      // would equal 18446744073709551615.
      bool same = v->is_number_unsigned() ? v->get<std::uint64_t>() == n
                                          : v->get<std::int64_t>() >= 0 &&
                                                static_cast<std::uint64_t>(v->get<std::int64_t>()) == n;
      if (!same) qm::fuzz::fail("child id changed its value at " + key);
    } else {
      check_error(id.error(), key, inv.command);
    }
  }
  return 0;
}
