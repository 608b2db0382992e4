/*
 * Writes small shell scripts into a temporary folder and passes their paths as the bubblewrap and
 * proxy programs, then checks what probe_web_sandbox and web_sandbox_verdict make of them. The
 * probe reports why the sandbox cannot start, including a runtime folder from XDG_RUNTIME_DIR that
 * is missing, not a folder, or someone else's. The verdict tests show the result kept per boot in
 * a 0600 file in the runtime folder, refusals included, and not kept where others can write.
 * EnvGuard sets or clears each variable for the scope of a test.
 */
#include "platform/sandbox_probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "support/test_support.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

// Owner-only read, write and execute lets the script run without others touching it.
fs::path script(const test::TempDir& root, const std::string& name, const std::string& body) {
  fs::path path = root / name;
  test::write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// Runs what follows "--", as bubblewrap does where it may make namespaces,
// and answers "--version" as bubblewrap does; each run leaves a line in runs.
fs::path working_bubblewrap(const test::TempDir& root) {
  // Each call appends its arguments to runs. A probe calls this with options, then "--", then its
  // own path and --version, so one probe writes two lines: the outer call and the inner --version
  // call it execs.
  return script(root, "bwrap-ok",
                "echo \"$*\" >> '" + (root / "runs").string() +
                    "'\n[ \"$1\" = --version ] && exit 0\n"
                    "while [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\"\n");
}

// The refused script prints the namespace error and exits 1. The killed one sends itself signal 9.
// For a missing program the error must name the missing path.
TEST(ProbeWebSandbox, SaysWhyTheSandboxCannotStart) {
  test::TempDir root;
  fs::create_directories(root / "run");
  ::chmod((root / "run").c_str(), 0700);
  test::EnvGuard run("XDG_RUNTIME_DIR", (root / "run").string());
  fs::path proxy = script(root, "proxy", "exit 0\n");
  fs::path working = working_bubblewrap(root);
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
    auto probed = probe_web_sandbox({c.bubblewrap, c.proxy});
    if (!c.error_part) {
      EXPECT_TRUE(probed) << c.what << ": " << probed.error();
      continue;
    }
    ASSERT_FALSE(probed) << c.what;
    EXPECT_NE(probed.error().find(c.error_part), std::string::npos) << c.what << ": " << probed.error();
  }
}

// WebKit makes folders in the runtime folder and binds some of its paths into
// the sandbox; where it cannot, it ends the whole client.
TEST(ProbeWebSandbox, TurnsTheSandboxOffForARuntimeFolderWebKitCannotUse) {
  // Private, unset and world-writable runtime folders all let the sandbox start; a missing folder,
  // a file or another owner's folder give exact errors. chown to uid 65534 needs root, so without
  // root that case just clears the variable and expects success.
  test::TempDir root;
  fs::path proxy = script(root, "proxy", "exit 0\n");
  fs::path working = working_bubblewrap(root);
  test::write_file(root / "a-file", "");
  fs::create_directories(root / "open");
  ::chmod((root / "open").c_str(), 0777);
  fs::create_directories(root / "private");
  ::chmod((root / "private").c_str(), 0700);
  const bool root_user = ::geteuid() == 0;
  if (root_user) {
    fs::create_directories(root / "other");
    ASSERT_EQ(::chown((root / "other").c_str(), 65534, 65534), 0);
  }
  struct Case {
    const char* what;
    std::optional<std::string> runtime;
    std::string error;  // empty: the sandbox can start
  } cases[] = {
      {"a private runtime folder", (root / "private").string(), ""},
      {"no runtime folder set", std::nullopt, ""},
      {"a runtime folder open to others", (root / "open").string(), ""},
      {"a missing runtime folder", (root / "missing").string(),
       "the runtime folder " + (root / "missing").string() + ": No such file or directory (os error 2)"},
      {"a runtime folder that is a file", (root / "a-file").string(),
       "the runtime folder " + (root / "a-file").string() + " is not a folder"},
      {"another user's runtime folder", root_user ? std::optional((root / "other").string()) : std::nullopt,
       root_user ? "the runtime folder " + (root / "other").string() + " belongs to user 65534" : ""},
  };
  for (const auto& c : cases) {
    test::EnvGuard run("XDG_RUNTIME_DIR", c.runtime);
    auto probed = probe_web_sandbox({working, proxy});
    if (c.error.empty()) {
      EXPECT_TRUE(probed) << c.what << ": " << probed.error();
    } else {
      ASSERT_FALSE(probed) << c.what;
      EXPECT_EQ(probed.error(), c.error) << c.what;
    }
  }
}

// With PATH pointing at a missing folder, only a call by full path can work, and runs shows the
// inner call as "-- <path> --version".
TEST(ProbeWebSandbox, RunsBubblewrapsOwnProgramByItsPathWhateverThePath) {
  test::TempDir root;
  fs::path proxy = script(root, "proxy", "exit 0\n");
  fs::path working = working_bubblewrap(root);
  test::EnvGuard run("XDG_RUNTIME_DIR", std::nullopt);
  test::EnvGuard path("PATH", (root / "empty").string());
  auto probed = probe_web_sandbox({working, proxy});
  ASSERT_TRUE(probed) << probed.error();
  const std::string runs = test::read_file(root / "runs");
  EXPECT_NE(runs.find("-- " + working.string() + " --version\n"), std::string::npos) << runs;
}

// Three calls leave two lines in runs, so one probe. Rewriting the boot file forces a new probe (4
// lines). Two calls with the refusing helper run it once and return the same error. Once the run
// folder is 0777, nothing is saved and each call probes again: 4 + 2 + 2 = 8 lines.
TEST(WebSandboxVerdict, IsKeptInTheRuntimeFolderForTheRestOfTheBoot) {
  test::TempDir root;
  fs::create_directories(root / "run");
  ::chmod((root / "run").c_str(), 0700);
  test::EnvGuard run("XDG_RUNTIME_DIR", (root / "run").string());
  fs::path proxy = script(root, "proxy", "exit 0\n");
  fs::path working = working_bubblewrap(root);
  fs::path refused = script(root, "bwrap-refused", "echo run >> '" + (root / "refusals").string() + "'; exit 1\n");
  test::write_file(root / "boot", "first-boot\n");
  auto runs = [&](const char* file) {
    // Counts lines written by a script, or 0 if it never ran.
    if (!fs::exists(root / file)) return 0;
    const std::string text = test::read_file(root / file);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  };

  const SandboxProbe ok{working, proxy, root / "boot"};
  for (int i = 0; i < 3; ++i) {
    auto v = web_sandbox_verdict(ok);
    EXPECT_TRUE(v) << v.error();
  }
  EXPECT_EQ(runs("runs"), 2) << "one probe (bubblewrap and the program it runs) for three launches";
  struct stat st {};
  ASSERT_EQ(::stat((root / "run/quillmoth-web-sandbox").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  test::write_file(root / "boot", "second-boot\n");
  EXPECT_TRUE(web_sandbox_verdict(ok));
  EXPECT_EQ(runs("runs"), 4) << "a new boot asks again";

  // A refusal is kept with its reason; other helpers are asked again.
  const SandboxProbe no{refused, proxy, root / "boot"};
  auto first = web_sandbox_verdict(no);
  auto second = web_sandbox_verdict(no);
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), first.error());
  EXPECT_EQ(runs("refusals"), 1);

  // Nothing is kept where others could plant a verdict.
  ::chmod((root / "run").c_str(), 0777);
  fs::remove(root / "run/quillmoth-web-sandbox");
  EXPECT_TRUE(web_sandbox_verdict(ok));
  EXPECT_TRUE(web_sandbox_verdict(ok));
  EXPECT_EQ(runs("runs"), 8);
  EXPECT_FALSE(fs::exists(root / "run/quillmoth-web-sandbox"));
}

// The held script waits up to 6000 sleeps of 0.01s for the go file. A zero-length wait timing out
// shows start_web_sandbox_verdict returned before the probe ended. The script then exits 0, which
// the verdict reports as success.
TEST(WebSandboxVerdict, ComesFromAThreadOfItsOwn) {
  test::TempDir root;
  test::EnvGuard run("XDG_RUNTIME_DIR", std::nullopt);
  fs::path proxy = script(root, "proxy", "exit 0\n");
  // Holds until the test lets it go: the start returns meanwhile.
  fs::path held = script(root, "bwrap-held",
                         "i=0; while [ ! -e '" + (root / "go").string() + "' ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done\n");
  auto verdict = start_web_sandbox_verdict({held, proxy, root / "boot"});
  EXPECT_EQ(verdict.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  test::write_file(root / "go", "");
  ASSERT_EQ(verdict.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(verdict.get());
}

}  // namespace
}  // namespace qm::platform
