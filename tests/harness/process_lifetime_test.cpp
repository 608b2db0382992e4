// The harness's whole process tree ends with the client, through the real
// start-up (quillmoth-driver, which starts the keeper as the client does).
#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/driver_process.h"
#include "support/harness_fixture.h"
#include "support/test_support.h"

namespace qm::harness {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// How the client ends, and whether the harness leader died before.
struct EndCase {
  const char* name;
  bool leader_killed_first;
  bool client_killed;  // SIGKILL; otherwise the tray item quit
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class HarnessTree : public ::testing::TestWithParam<EndCase> {};

TEST_P(HarnessTree, NoProcessOfTheHarnessOutlivesTheClient) {
  const EndCase& c = GetParam();
  test::TempDir root;
  const fs::path resources = root / "resources";
  fs::create_directories(resources);
  fs::create_symlink(QM_NODE_BIN, resources / "node");
  const fs::path data = root / "qel-data";
  test::lay_out_standin_data(data);
  test::write_file(root / "config/com.tesk.qelclient/config.json",
                   "{\"token\": \"sk-qm-tree\", \"server\": \"http://127.0.0.1:9/v1\", \"port\": " +
                       std::to_string(test::free_port()) + "}");
  test::DriverProcess d({"--resource-dir", resources.string()},
                        {{"XDG_CONFIG_HOME", (root / "config").string()},
                         {"XDG_DATA_HOME", (root / "data").string()},
                         {"XDG_STATE_HOME", (root / "state").string()},
                         {"TMPDIR", root.path().string()},
                         {"HOME", (root / "home").string()},
                         {"QUILLMOTH_AUTOSTART", "1"},
                         {"QEL_DEV_BASE", data.string()},
                         {"QM_STANDIN_RECORD", (root / "record.json").string()},
                         {"QM_STANDIN_GRANDCHILD", "1"},
                         {"QM_STANDIN_DETACHED", "1"}});

  auto record = test::wait_for_standin_record(root / "record.json", std::chrono::seconds(60));
  ASSERT_TRUE(record) << d.stderr_text();
  const int leader = (*record)["pid"].get<int>();
  ASSERT_TRUE((*record)["grandchild_pid"].is_number() && (*record)["detached_pid"].is_number());
  const int in_group = (*record)["grandchild_pid"].get<int>();
  const int detached = (*record)["detached_pid"].get<int>();
  ASSERT_NE(::getsid(detached), ::getsid(leader)) << "the detached child has a session of its own";
  for (int pid : {leader, in_group, detached}) ASSERT_FALSE(test::process_gone(pid)) << pid;

  if (c.leader_killed_first) {
    ASSERT_EQ(::kill(leader, SIGKILL), 0);
    ASSERT_TRUE(test::wait_until([&] { return test::process_gone(leader); }));
    EXPECT_FALSE(test::process_gone(in_group)) << "the harness's own children run on until the client ends them";
  }
  if (c.client_killed) {
    ASSERT_EQ(::kill(d.pid(), SIGKILL), 0);
    ASSERT_TRUE(d.wait_exit());
  } else {
    d.send({{"menu", "quit"}});
    ASSERT_EQ(d.wait_exit(), 0) << d.stderr_text();
  }
  EXPECT_TRUE(test::wait_until(
      [&] { return test::process_gone(leader) && test::process_gone(in_group) && test::process_gone(detached); },
      std::chrono::seconds(3)))
      << "alive: leader " << !test::process_gone(leader) << ", child in its group " << !test::process_gone(in_group)
      << ", detached child " << !test::process_gone(detached);
}

INSTANTIATE_TEST_SUITE_P(Roads, HarnessTree,
                         ::testing::Values(EndCase{"ClientKilled", false, true},
                                           EndCase{"LeaderKilledThenQuit", true, false},
                                           EndCase{"LeaderKilledThenClientKilled", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm::harness
