// A harness port inside the kernel's own range of source ports: the client's
// readiness probes must never take that port for themselves, or the harness
// cannot listen on it. Run through the real start-up (quillmoth-driver) in a
// network namespace whose range holds the harness port and one more, so that
// about every other outgoing connection there would start from that port.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/driver_process.h"
#include "support/harness_fixture.h"
#include "support/test_support.h"

namespace qm::harness {
namespace {

namespace fs = std::filesystem;

constexpr int kPort = 41234;

TEST(HarnessPortInTheKernelsOwnRange, IsNeverTakenByAProbeAndTheStartGetsReady) {
  for (const char* tool : {"/usr/bin/unshare", "/usr/sbin/ip"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing";
  if (std::system("/usr/bin/unshare --net /bin/true 2>/dev/null") != 0) GTEST_SKIP() << "no network namespaces here";

  test::TempDir root;
  const fs::path resources = root / "resources";
  fs::create_directories(resources);
  fs::create_symlink(QM_NODE_BIN, resources / "node");
  const fs::path data = root / "qel-data";
  test::lay_out_standin_data(data);
  const fs::path logs = root / "state/com.tesk.qelclient/logs";
  fs::create_directories(logs);
  test::write_file(root / "config/com.tesk.qelclient/config.json",
                   "{\"token\": \"sk-qm-range\", \"server\": \"http://127.0.0.1:9/v1\", \"port\": " +
                       std::to_string(kPort) + "}");
  const std::string setup = "/usr/sbin/ip link set lo up && echo '" + std::to_string(kPort) + " " +
                            std::to_string(kPort + 1) + "' > /proc/sys/net/ipv4/ip_local_port_range && exec \"$0\" \"$@\"";
  test::DriverProcess d({"--resource-dir", resources.string()},
                        {{"XDG_CONFIG_HOME", (root / "config").string()},
                         {"XDG_DATA_HOME", (root / "data").string()},
                         {"XDG_STATE_HOME", (root / "state").string()},
                         {"TMPDIR", root.path().string()},
                         {"HOME", (root / "home").string()},
                         {"QUILLMOTH_AUTOSTART", "1"},
                         {"QEL_DEV_BASE", data.string()},
                         {"QM_STANDIN_DELAY_MS", "0"}},
                        {"/usr/bin/unshare", "--net", "/bin/sh", "-c", setup});

  auto window = d.wait_for([](const auto& l) { return l.value("window", "") == "qel" && l.value("op", "") == "create"; },
                           std::chrono::seconds(60));
  const std::string log = test::read_file(logs / "qel-server.log");
  EXPECT_TRUE(window) << "the start never got ready; harness log:\n" << log << d.stderr_text();
  EXPECT_NE(log.find("standin: listening on http://127.0.0.1:" + std::to_string(kPort)), std::string::npos) << log;
  EXPECT_EQ(log.find("listen failed"), std::string::npos) << log;
  d.send({{"menu", "quit"}});
  EXPECT_EQ(d.wait_exit(), 0) << d.stderr_text();
}

}  // namespace
}  // namespace qm::harness
