// What each page may invoke: the shell's own commands only from window
// `main` on a local page (opening a URL only for mail, phone and web
// addresses); the client's commands from any local page; nothing from a
// remote page.
#pragma once

#include <span>
#include <string_view>

namespace qm::shell {

struct ShellGrant {
  std::string_view command;
  std::string_view window_pattern;  // glob, matched against the whole label
  bool local_only;
};

std::span<const ShellGrant> shell_grants();
std::span<const std::string_view> open_url_patterns();  // "mailto:*", "tel:*", "http://*", "https://*"

bool glob_match(std::string_view pattern, std::string_view text);
bool is_client_command(std::string_view command);
bool command_allowed(std::string_view command, std::string_view window_label, bool remote, std::string_view url);

}  // namespace qm::shell
