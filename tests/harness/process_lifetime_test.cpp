// The harness's whole process tree ends with the client, through the real
// start-up (quillmoth-driver, which starts the keeper as the client does),
// also after the keeper was killed from outside once or several times; with
// the trees in namespaces of their own and with the keeper that sweeps them.
#include <dirent.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <thread>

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

// The keeper that holds the harness: its parent, or, with the tree in a
// namespace of its own, the parent of the tree's init.
std::optional<int> keeper_of(int leader) {
  auto up = test::parent_of(leader);
  if (up && comm_of(*up) == "qm-tree") up = test::parent_of(*up);
  return up;
}

enum class Mode { Namespaces, Sweeps };

std::vector<std::pair<std::string, std::string>> driver_env(const test::TempDir& root, const fs::path& data,
                                                            const fs::path& record, Mode mode) {
  std::vector<std::pair<std::string, std::string>> env = {{"XDG_CONFIG_HOME", (root / "config").string()},
                                                           {"XDG_DATA_HOME", (root / "data").string()},
                                                           {"XDG_STATE_HOME", (root / "state").string()},
                                                           {"TMPDIR", root.path().string()},
                                                           {"HOME", (root / "home").string()},
                                                           {"QUILLMOTH_AUTOSTART", "1"},
                                                           {"QEL_DEV_BASE", data.string()},
                                                           {"QM_STANDIN_RECORD", record.string()},
                                                           {"QM_STANDIN_GRANDCHILD", "1"},
                                                           {"QM_STANDIN_DETACHED", "1"}};
  if (mode == Mode::Sweeps) env.emplace_back("QM_TEST_KEEPER_SWEEPS", "1");
  return env;
}

// A client root with the stand-in's data, node and a saved token.
void lay_out_client(const test::TempDir& root, fs::path& resources, fs::path& data) {
  resources = root / "resources";
  fs::create_directories(resources);
  fs::create_symlink(QM_NODE_BIN, resources / "node");
  data = root / "qel-data";
  test::lay_out_standin_data(data);
  test::write_file(root / "config/com.tesk.qelclient/config.json",
                   "{\"token\": \"sk-qm-tree\", \"server\": \"http://127.0.0.1:9/v1\", \"port\": " +
                       std::to_string(test::free_port()) + "}");
}

// The stand-in's leader, its child in its group and its detached child (a
// session of its own), watched from the moment they are known.
struct HarnessProcs {
  int leader = 0;
  std::vector<test::ProcessWatch> watches;
};

// Waits for the stand-in's record with the bound of a start on a loaded
// machine, and no longer than the client runs.
std::optional<HarnessProcs> wait_harness(const fs::path& record_file, test::DriverProcess& d) {
  test::wait_until([&] { return fs::exists(record_file) || d.wait_exit(std::chrono::milliseconds(0)); },
                   test::kHarnessStartBound);
  auto record = test::wait_for_standin_record(record_file, std::chrono::milliseconds(0));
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

class HarnessTree : public ::testing::TestWithParam<std::tuple<EndCase, Mode>> {};

TEST_P(HarnessTree, NoProcessOfTheHarnessOutlivesTheClient) {
  const auto& [c, mode] = GetParam();
  test::TempDir root;
  fs::path resources, data;
  lay_out_client(root, resources, data);
  const fs::path record = root / "record.json";
  test::DriverProcess d({"--resource-dir", resources.string()}, driver_env(root, data, record, mode));

  auto harness = wait_harness(record, d);
  ASSERT_TRUE(harness);
  std::vector<test::ProcessWatch> every;  // of every harness this client started
  std::vector<int> keepers;
  for (int kill = 0; kill < c.keeper_kills; ++kill) {
    auto keeper = keeper_of(harness->leader);
    ASSERT_TRUE(keeper);
    ASSERT_EQ(comm_of(*keeper), "qm-keeper") << "the harness is below the keeper";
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
                         ::testing::Combine(::testing::Values(EndCase{"ClientKilled", 0, false, true},
                                                              EndCase{"LeaderKilledThenQuit", 0, true, false},
                                                              EndCase{"LeaderKilledThenClientKilled", 0, true, true},
                                                              EndCase{"KeeperKilledThenRestartThenQuit", 1, false, false},
                                                              EndCase{"KeeperKilledTwiceThenRestartThenClientKilled", 2,
                                                                      false, true},
                                                              EndCase{"KeeperKilledThenLeaderKilledThenQuit", 1, true,
                                                                      false}),
                                            ::testing::Values(Mode::Namespaces, Mode::Sweeps)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == Mode::Namespaces ? "InNamespaces" : "Swept");
                         });

// Every running process below pid (pid itself excluded), from /proc.
std::vector<int> descendants_of(int pid) {
  std::map<int, std::vector<int>> children;
  DIR* dir = ::opendir("/proc");
  if (!dir) return {};
  while (dirent* e = ::readdir(dir)) {
    const int p = std::atoi(e->d_name);
    if (p <= 0) continue;
    if (auto up = test::parent_of(p)) children[*up].push_back(p);
  }
  ::closedir(dir);
  std::vector<int> out;
  for (std::vector<int> todo = {pid}; !todo.empty();) {
    const int p = todo.back();
    todo.pop_back();
    for (int c : children[p]) {
      out.push_back(c);
      todo.push_back(c);
    }
  }
  return out;
}

// Running processes whose environment holds entry (the harness passes its
// environment on to everything it starts, wherever that went).
std::vector<int> processes_with_env(const std::string& entry) {
  std::vector<int> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    const int p = std::atoi(e->d_name);
    if (p <= 0 || p == ::getpid() || test::process_gone(p)) continue;
    std::ifstream in("/proc/" + std::to_string(p) + "/environ");
    std::string env((std::istreambuf_iterator<char>(in)), {});
    if (env.find(std::string("\0", 1) + entry + std::string("\0", 1)) != std::string::npos ||
        env.starts_with(entry + std::string("\0", 1)))
      out.push_back(p);
  }
  ::closedir(dir);
  return out;
}

// The client and its keeper killed together or a little apart (a killed
// process group, the out-of-memory killer taking both, a crash of the client
// while its keeper is being replaced): nothing can sweep then, so only the
// kernel can end the tree.
struct TogetherCase {
  const char* name;
  int apart_ms;
  bool keeper_first;
};
void PrintTo(const TogetherCase& c, std::ostream* os) { *os << c.name; }

class HarnessTreeWithItsKeeper : public ::testing::TestWithParam<TogetherCase> {};

TEST_P(HarnessTreeWithItsKeeper, NothingIsLeftWhenTheClientAndTheKeeperAreKilled) {
  const TogetherCase& c = GetParam();
  test::TempDir root;
  fs::path resources, data;
  lay_out_client(root, resources, data);
  const fs::path record = root / "record.json";
  test::DriverProcess d({"--resource-dir", resources.string()}, driver_env(root, data, record, Mode::Namespaces));
  auto harness = wait_harness(record, d);
  ASSERT_TRUE(harness);
  if (d.stderr_text().find("run without a namespace of their own") != std::string::npos)
    GTEST_SKIP() << "this system refuses the namespaces: " << d.stderr_text();
  auto keeper = keeper_of(harness->leader);
  ASSERT_TRUE(keeper);
  ASSERT_EQ(comm_of(*keeper), "qm-keeper");
  std::vector<test::ProcessWatch> every;
  every.emplace_back(*keeper);
  for (int p : descendants_of(*keeper)) every.emplace_back(p);
  ASSERT_GE(every.size(), 4u) << "the keeper, the harness, its child and its detached child at least";

  const int first = c.keeper_first ? *keeper : d.pid(), second = c.keeper_first ? d.pid() : *keeper;
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  if (c.apart_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.apart_ms));
  ASSERT_EQ(::kill(second, SIGKILL), 0);
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(test::all_ended_within(every, kEndBound));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  for (const auto& w : every) EXPECT_TRUE(w.ended()) << "still running: " << w.pid << " " << comm_of(w.pid);
  const std::string mark = "QM_STANDIN_RECORD=" + record.string();
  EXPECT_TRUE(test::wait_until([&] { return processes_with_env(mark).empty(); }, kEndBound))
      << "a process of the harness is left";
  RecordProperty("ended_ms", static_cast<int>(took.count()));
  std::cout << "[ figures  ] " << c.name << ": the tree ended " << took.count() << " ms after the second kill\n";
  ASSERT_TRUE(d.wait_exit());
}

// Apart: the pause between the two kills, which the kill order shows.
INSTANTIATE_TEST_SUITE_P(Kills, HarnessTreeWithItsKeeper,
                         ::testing::Values(TogetherCase{"Together", 0, true},
                                           TogetherCase{"ClientFiveMsAfterTheKeeper", 5, true},
                                           TogetherCase{"ClientThirtyMsAfterTheKeeper", 30, true},
                                           TogetherCase{"ClientThreeHundredMsAfterTheKeeper", 300, true},
                                           TogetherCase{"KeeperFiveMsAfterTheClient", 5, false},
                                           TogetherCase{"KeeperThirtyMsAfterTheClient", 30, false},
                                           TogetherCase{"KeeperThreeHundredMsAfterTheClient", 300, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm::harness

namespace qm::harness {
namespace {

// A keeper that does not answer (a debugger, a frozen cgroup) holds up no
// road: quit hides the windows before anything else, the keeper is killed
// after its bound, and the client ends with the whole tree.
class HarnessTreeWithAStoppedKeeper : public ::testing::TestWithParam<Mode> {};

TEST_P(HarnessTreeWithAStoppedKeeper, QuitHidesTheWindowsAndEndsTheClientAndTheTree) {
  test::TempDir root;
  fs::path resources, data;
  lay_out_client(root, resources, data);
  const fs::path record = root / "record.json";
  test::DriverProcess d({"--resource-dir", resources.string()}, driver_env(root, data, record, GetParam()));
  auto harness = wait_harness(record, d);
  ASSERT_TRUE(harness);
  ASSERT_TRUE(d.wait_for([](const Json& l) { return l.value("window", "") == "qel" && l.value("op", "") == "create"; },
                         test::kHarnessStartBound));
  auto keeper = keeper_of(harness->leader);
  ASSERT_TRUE(keeper);
  std::vector<test::ProcessWatch> every;
  every.emplace_back(*keeper);
  for (int p : descendants_of(*keeper)) every.emplace_back(p);
  ASSERT_EQ(::kill(*keeper, SIGSTOP), 0);

  const std::size_t before = d.lines().size();
  const auto asked = std::chrono::steady_clock::now();
  d.send({{"menu", "quit"}});
  // Before, quit waited 14-35 s on a stopped keeper; now the keeper's 2 s bound and the 2 s drain at most.
  ASSERT_EQ(d.wait_exit(std::chrono::seconds(12)), 0) << d.stderr_text();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  std::cout << "[ figures  ] quit with the keeper stopped ended after " << took.count() << " ms\n";
  const auto lines = d.lines();
  std::set<std::string> hidden;
  for (std::size_t i = before; i < lines.size(); ++i)
    if (lines[i].value("op", "") == "hide") hidden.insert(lines[i].value("window", ""));
  EXPECT_EQ(hidden, (std::set<std::string>{"main", "qel"}));
  EXPECT_TRUE(test::all_ended_within(every, kEndBound));
  for (const auto& w : every) EXPECT_TRUE(w.ended()) << "still running: " << w.pid;
}

INSTANTIATE_TEST_SUITE_P(Modes, HarnessTreeWithAStoppedKeeper, ::testing::Values(Mode::Namespaces, Mode::Sweeps),
                         [](const auto& info) { return info.param == Mode::Namespaces ? "InNamespaces" : "Swept"; });

}  // namespace
}  // namespace qm::harness
