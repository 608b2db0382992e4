#include "app/permissions.h"


#include "app/dispatcher.h"
#include "platform/external_links.h"
#include "platform/shell_commands.h"

namespace qm::app {

namespace {

// The one grant: every command of the shell's table, to the window labelled
// `main`. The pattern has no wildcard, so it matches that whole label alone.
constexpr std::string_view kShellGrantWindow = "main";

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  // '*' matches any run of characters, '?' one character; everything else literally.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p, ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool is_client_command(std::string_view command) { return find_client_command(command) != nullptr; }

bool command_allowed(std::string_view command, std::string_view window_label, bool remote, std::string_view url) {
  if (remote) return false;  // every grant is for the client's own pages; none reaches a remote one
  if (is_client_command(command)) return true;  // the dispatcher's table: the client's own, unchecked
  // Other names that are not the shell's pass on, so that the dispatcher
  // answers them as not found rather than as refused.
  if (!command.starts_with("shell:")) return true;
  const platform::ShellCommand* own = platform::find_shell_command(command);
  if (!own || !glob_match(kShellGrantWindow, window_label)) return false;
  // The opener's scope: mail, phone and web addresses, whatever the case of their scheme.
  return own->url_arg.empty() || platform::in_external_scope(url);
}

}  // namespace qm::app
