// The shell's own commands, one row each, answered before the client's
// handler. Permission checks take their names from here.
#pragma once

#include <span>
#include <string_view>

#include "platform/invocation_args.h"
#include "platform/shell.h"

namespace qm::platform {

struct ShellCommand {
  std::string_view name;
  // The argument holding an address that the guard checks as well (opening
  // a URL); empty for none.
  std::string_view url_arg;
  // What the page sends; read and checked before run is called.
  ArgList args;
  Reply (*run)(Shell& shell, const Invocation& inv, const ArgValues& args);
};

std::span<const ShellCommand> shell_commands();
// Exact, case-sensitive; nullptr when the name is not one of the shell's.
const ShellCommand* find_shell_command(std::string_view name);

}  // namespace qm::platform
