// The harness's whole process tree ends with the client, through the real
// start-up (quillmoth-driver, which starts the keeper as the client does),
// also after the keeper was killed from outside once or several times.
#include <signal.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/driver_process.h"
#include "support/harness_fixture.h"
#include "support/test_support.h"

namespace qm::harness {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The keeper's own bound on ending a tree is 5 s and the client's sweep of a
// dead keeper's trees 10 s; a killed process may wait that long for a CPU on
// a loaded machine.
constexpr auto kEndBound = std::chrono::seconds(15);

// How the client ends, and what happened before.
struct EndCase {
  const char* name;
  int keeper_kills;  // the keeper SIGKILLed this often, the harness restarted after each
  bool leader_killed_first;
  bool client_killed;  // SIGKILL; otherwise the tray item quit
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

std::string comm_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The stand-in's leader, its child in its group and its detached child (a
// session of its own), watched from the moment they are known.
struct HarnessProcs {
  int leader = 0;
  std::vector<test::ProcessWatch> watches;
};

std::optional<HarnessProcs> wait_harness(const fs::path& record_file, const test::DriverProcess& d) {
  auto record = test::wait_for_standin_record(record_file, std::chrono::seconds(60));
  if (!record) {
    ADD_FAILURE() << "no harness started: " << d.stderr_text();
    return std::nullopt;
  }
  if (!(*record)["grandchild_pid"].is_number() || !(*record)["detached_pid"].is_number()) {
    ADD_FAILURE() << "the stand-in made no children";
    return std::nullopt;
  }
  HarnessProcs h;
  h.leader = (*record)["pid"].get<int>();
  for (const char* key : {"pid", "grandchild_pid", "detached_pid"}) {
    h.watches.emplace_back((*record)[key].get<int>());
    if (!h.watches.back().valid() || h.watches.back().ended()) {
      ADD_FAILURE() << key << " is not running";
      return std::nullopt;
    }
  }
  EXPECT_NE(::getsid(h.watches[2].pid), ::getsid(h.leader)) << "the detached child has a session of its own";
  return h;
}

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
  const fs::path record = root / "record.json";
  test::DriverProcess d({"--resource-dir", resources.string()},
                        {{"XDG_CONFIG_HOME", (root / "config").string()},
                         {"XDG_DATA_HOME", (root / "data").string()},
                         {"XDG_STATE_HOME", (root / "state").string()},
                         {"TMPDIR", root.path().string()},
                         {"HOME", (root / "home").string()},
                         {"QUILLMOTH_AUTOSTART", "1"},
                         {"QEL_DEV_BASE", data.string()},
                         {"QM_STANDIN_RECORD", record.string()},
                         {"QM_STANDIN_GRANDCHILD", "1"},
                         {"QM_STANDIN_DETACHED", "1"}});

  auto harness = wait_harness(record, d);
  ASSERT_TRUE(harness);
  std::vector<test::ProcessWatch> every;  // of every harness this client started
  std::vector<int> keepers;
  for (int kill = 0; kill < c.keeper_kills; ++kill) {
    auto keeper = test::parent_of(harness->leader);
    ASSERT_TRUE(keeper);
    ASSERT_EQ(comm_of(*keeper), "qm-keeper") << "the harness is the keeper's child";
    for (int old : keepers) EXPECT_NE(*keeper, old) << "a new keeper runs the new harness";
    keepers.push_back(*keeper);
    test::ProcessWatch keeper_watch(*keeper);
    ASSERT_EQ(::kill(*keeper, SIGKILL), 0);
    ASSERT_TRUE(keeper_watch.ended_within(kEndBound));
    EXPECT_TRUE(test::all_ended_within(harness->watches, kEndBound))
        << "the client ends the trees of a dead keeper at once";
    for (auto& w : harness->watches) every.push_back(std::move(w));

    fs::remove(record);
    d.send({{"menu", "restart"}});
    harness = wait_harness(record, d);
    ASSERT_TRUE(harness);
  }

  if (c.leader_killed_first) {
    ASSERT_EQ(::kill(harness->leader, SIGKILL), 0);
    ASSERT_TRUE(harness->watches[0].ended_within(kEndBound));
    EXPECT_FALSE(harness->watches[1].ended()) << "the harness's own children run on until the client ends them";
  }
  for (auto& w : harness->watches) every.push_back(std::move(w));
  if (c.client_killed) {
    ASSERT_EQ(::kill(d.pid(), SIGKILL), 0);
    ASSERT_TRUE(d.wait_exit());
  } else {
    d.send({{"menu", "quit"}});
    ASSERT_EQ(d.wait_exit(), 0) << d.stderr_text();
  }
  EXPECT_TRUE(test::all_ended_within(every, kEndBound));
  for (const auto& w : every) EXPECT_TRUE(w.ended()) << "still running: " << w.pid;
}

INSTANTIATE_TEST_SUITE_P(Roads, HarnessTree,
                         ::testing::Values(EndCase{"ClientKilled", 0, false, true},
                                           EndCase{"LeaderKilledThenQuit", 0, true, false},
                                           EndCase{"LeaderKilledThenClientKilled", 0, true, true},
                                           EndCase{"KeeperKilledThenRestartThenQuit", 1, false, false},
                                           EndCase{"KeeperKilledTwiceThenRestartThenClientKilled", 2, false, true},
                                           EndCase{"KeeperKilledThenLeaderKilledThenQuit", 1, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm::harness
