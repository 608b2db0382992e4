#include "platform/sandbox_probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/test_support.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

fs::path script(const test::TempDir& root, const std::string& name, const std::string& body) {
  fs::path path = root / name;
  test::write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST(ProbeWebSandbox, SaysWhyTheSandboxCannotStart) {
  test::TempDir root;
  fs::path proxy = script(root, "proxy", "exit 0\n");
  // Runs what follows "--", as bubblewrap does where it may make namespaces.
  fs::path working = script(root, "bwrap-ok", "while [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\"\n");
  fs::path refused = script(root, "bwrap-refused", "echo 'bwrap: No permissions to create new namespace' >&2; exit 1\n");
  fs::path killed = script(root, "bwrap-killed", "kill -9 $$\n");
  struct Case {
    const char* what;
    fs::path bubblewrap;
    fs::path proxy;
    const char* error_part;  // nullptr: the sandbox can start
  } cases[] = {
      {"bubblewrap makes its namespaces", working, proxy, nullptr},
      {"bubblewrap may not make namespaces", refused, proxy, "cannot make the namespaces (status 1)"},
      {"bubblewrap is killed", killed, proxy, "ended by signal 9"},
      {"no bubblewrap", root / "none", proxy, "none"},
      {"no D-Bus proxy", working, root / "no-proxy", "no-proxy"},
  };
  for (const auto& c : cases) {
    auto probed = probe_web_sandbox(c.bubblewrap, c.proxy);
    if (!c.error_part) {
      EXPECT_TRUE(probed) << c.what << ": " << probed.error();
      continue;
    }
    ASSERT_FALSE(probed) << c.what;
    EXPECT_NE(probed.error().find(c.error_part), std::string::npos) << c.what << ": " << probed.error();
  }
}

}  // namespace
}  // namespace qm::platform
