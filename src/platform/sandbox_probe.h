// Whether WebKit's web process sandbox can start here. WebKit runs its web
// processes through bubblewrap (and D-Bus through xdg-dbus-proxy) and gives up
// the whole client when that fails, so the shell asks first: bubblewrap is
// refused where it may not make namespaces (user namespaces switched off, or
// a container without the rights to make them), and WebKit binds folders of
// the runtime folder into the sandbox, so a runtime folder that is missing, a
// file or another user's ends it too.
#pragma once

#include <expected>
#include <filesystem>
#include <future>
#include <string>

namespace qm::platform {

// The helpers where WebKitGTK looks for them (fixed when WebKit is built).
inline constexpr const char* kBubblewrap = "/usr/bin/bwrap";
inline constexpr const char* kDbusProxy = "/usr/bin/xdg-dbus-proxy";

using SandboxVerdict = std::expected<void, std::string>;  // the error says why the sandbox cannot start

struct SandboxProbe {
  std::filesystem::path bubblewrap = kBubblewrap;
  std::filesystem::path dbus_proxy = kDbusProxy;
  // Names this boot: a verdict kept in the runtime folder holds until the
  // next boot (or until anything it depends on changes).
  std::filesystem::path boot_id = "/proc/sys/kernel/random/boot_id";
};

// Checks the runtime folder, then runs bubblewrap once with the namespaces
// and a runtime-folder bind as WebKit asks for them, around bubblewrap's own
// "--version" (a program that is there wherever bubblewrap is).
SandboxVerdict probe_web_sandbox(const SandboxProbe& probe = {});

// The verdict kept for this boot in the runtime folder when there is one,
// else a fresh probe, then kept there for the launches after this one.
SandboxVerdict web_sandbox_verdict(const SandboxProbe& probe = {});

// web_sandbox_verdict on a thread of its own, so that the launch goes on
// meanwhile; the result is asked for only before the first web process.
std::shared_future<SandboxVerdict> start_web_sandbox_verdict(const SandboxProbe& probe = {});

}  // namespace qm::platform
