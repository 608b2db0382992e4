// What each page may invoke: the shell's own commands only from window
// `main` on a local page (opening a URL only for mail, phone and web
// addresses); the client's commands from any local page; nothing from a
// remote page.
#pragma once

#include <string_view>

namespace qm::app {

bool glob_match(std::string_view pattern, std::string_view text);
bool is_client_command(std::string_view command);
bool command_allowed(std::string_view command, std::string_view window_label, bool remote, std::string_view url);

}  // namespace qm::app
