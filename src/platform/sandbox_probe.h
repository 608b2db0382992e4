// Whether WebKit's web process sandbox can start here. WebKit runs its web
// processes through bubblewrap (and D-Bus through xdg-dbus-proxy) and gives up
// the whole client when that fails, so the shell asks first: bubblewrap is
// refused where it may not make namespaces (user namespaces switched off, or
// a container without the rights to make them).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace qm::platform {

// The helpers where WebKitGTK looks for them (fixed when WebKit is built).
inline constexpr const char* kBubblewrap = "/usr/bin/bwrap";
inline constexpr const char* kDbusProxy = "/usr/bin/xdg-dbus-proxy";

// Runs bubblewrap once with the namespaces WebKit asks it for (process,
// host name, IPC and network) around "true"; the error says why it cannot.
std::expected<void, std::string> probe_web_sandbox(const std::filesystem::path& bubblewrap = kBubblewrap,
                                                   const std::filesystem::path& dbus_proxy = kDbusProxy);

}  // namespace qm::platform
