#include "shell/permissions.h"

#include <algorithm>
#include <array>

#include "shell/dispatcher.h"

namespace qm::shell {

namespace {

struct ShellGrant {
  std::string_view command;
  std::string_view window_pattern;  // glob, matched against the whole label
};

constexpr std::array kShellGrants{
    ShellGrant{"shell:event|listen", "main"},
    ShellGrant{"shell:event|unlisten", "main"},
    ShellGrant{"shell:opener|open_url", "main"},
    ShellGrant{"shell:app|name", "main"},
    ShellGrant{"shell:app|version", "main"},
};

constexpr std::array<std::string_view, 4> kOpenUrlPatterns{"mailto:*", "tel:*", "http://*", "https://*"};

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
  if (remote) return false;  // no grant reaches a remote page, and the client has no manifest for one
  if (is_client_command(command)) return true;  // the dispatcher's table: the client's own, unchecked
  // Other names that are not the shell's pass on, so that the dispatcher
  // answers them as not found rather than as refused.
  if (!command.starts_with("shell:")) return true;
  for (const auto& g : kShellGrants) {
    if (g.command != command) continue;
    if (!glob_match(g.window_pattern, window_label)) return false;
    if (command == "shell:opener|open_url")
      return std::any_of(kOpenUrlPatterns.begin(), kOpenUrlPatterns.end(),
                         [&](std::string_view p) { return glob_match(p, url); });
    return true;
  }
  return false;
}

}  // namespace qm::shell
