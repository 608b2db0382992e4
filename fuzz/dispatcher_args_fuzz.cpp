// The dispatcher's argument helpers on any JSON a page could send: no crash,
// and every accepted value is exactly what the arguments held.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/invocation_args.h"

namespace {

using qm::platform::OrderedJson;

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
  inv.command = nl == std::string::npos ? "save_setup" : input.substr(0, nl);
  std::string body = nl == std::string::npos ? input : input.substr(nl + 1);
  inv.args = OrderedJson::parse(body, nullptr, false);
  if (inv.args.is_discarded()) return 0;

  std::vector<std::string> keys = {"token", "server", "port", "childId", "name", "", "pin"};
  if (inv.args.is_object())
    for (auto it = inv.args.begin(); it != inv.args.end(); ++it) keys.push_back(it.key());

  for (const std::string& key : keys) {
    const OrderedJson* v = nullptr;
    if (inv.args.is_object()) {
      auto it = inv.args.find(key);
      if (it != inv.args.end()) v = &*it;
    }

    auto text = qm::platform::arg_text(inv, key);
    if (text) {
      if (!v || !v->is_string() || v->get<std::string>() != *text) qm::fuzz::fail("arg_text accepted " + key);
    } else {
      check_error(text.error(), key, inv.command);
      if (v && v->is_string()) qm::fuzz::fail("arg_text refused a string at " + key);
    }

    auto opt = qm::platform::arg_optional_text(inv, key);
    if (opt) {
      if (*opt && (!v || !v->is_string() || v->get<std::string>() != **opt)) qm::fuzz::fail("optional text " + key);
      if (!*opt && v && !v->is_null()) qm::fuzz::fail("optional text dropped a value at " + key);
    } else {
      check_error(opt.error(), key, inv.command);
    }

    auto port = qm::platform::arg_optional_u16(inv, key);
    if (port) {
      if (*port) {
        if (!v || !v->is_number_integer()) qm::fuzz::fail("port from a non-integer at " + key);
        bool same = v->is_number_unsigned() ? v->get<std::uint64_t>() == **port
                                            : v->get<std::int64_t>() == static_cast<std::int64_t>(**port);
        if (!same) qm::fuzz::fail("port changed its value at " + key);
      }
    } else {
      check_error(port.error(), key, inv.command);
    }

    auto id = qm::platform::arg_u64(inv, key);
    if (id) {
      if (!v || !v->is_number_integer()) qm::fuzz::fail("child id from a non-integer at " + key);
      bool same = v->is_number_unsigned() ? v->get<std::uint64_t>() == *id
                                          : v->get<std::int64_t>() >= 0 &&
                                                static_cast<std::uint64_t>(v->get<std::int64_t>()) == *id;
      if (!same) qm::fuzz::fail("child id changed its value at " + key);
    } else {
      check_error(id.error(), key, inv.command);
    }
  }
  return 0;
}
