/*
 * Starts /bin/sh children with spawn_child and checks what reaches their event callback: output
 * lines in order, then one Terminated event with a code or a signal. Events gathers those under a
 * mutex so the test thread can poll with wait_until, and alive reads /proc to tell whether a pid
 * still runs. The tests cover the working folder and added variables, ending whole process groups
 * with kill and kill_all_children, and start failures returned as error values.
 */
#include "platform/process/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <mutex>

#include "support/harness_fixture.h"
#include "support/test_support.h"

namespace qm::platform {
namespace {

// Collects a child's events from its reader thread.
struct Events {
  std::mutex m;
  std::vector<ChildEvent> list;

  // The callback captures this, so the Events must outlive the child whose reader thread calls it.
  std::function<void(const ChildEvent&)> receiver() {
    return [this](const ChildEvent& e) {
      std::lock_guard lock(m);
      list.push_back(e);
    };
  }
  // Returns a copy so callers can look through events while the reader thread keeps appending.
  std::vector<ChildEvent> snapshot() {
    std::lock_guard lock(m);
    return list;
  }
  // Looks only at the last event; the tests expect Terminated to come after every output line.
  bool terminated() {
    auto l = snapshot();
    return !l.empty() && l.back().kind == ChildEventKind::Terminated;
  }
  std::vector<std::string> lines(ChildEventKind kind) {
    std::vector<std::string> out;
    for (const auto& e : snapshot())
      if (e.kind == kind) out.push_back(e.data);
    return out;
  }
};

SpawnSpec sh(const std::string& script) { return {"/bin/sh", {"-c", script}, {}, {}}; }

// A process still running (a zombie counts as gone).
bool alive(int pid) {
  // A stat line reads like "123 (sleep) S ...". The name may itself hold ')', so the last one is
  // taken and the state letter sits two past it. A missing file or state 'Z' counts as gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

// The final text has no trailing newline and is still delivered as a line, control byte kept. Exit
// 7 gives code 7 with no signal.
TEST(SpawnChild, DeliversOutputLinesInOrderThenTheExitCode) {
  Events ev;
  auto child = spawn_child(sh("printf 'one\\ntwo\\n'; printf 'warn\\n' >&2; printf '\\001bytes kept'; exit 7"),
                           ev.receiver());
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(test::wait_until([&] { return ev.terminated(); }));
  EXPECT_EQ(ev.lines(ChildEventKind::Stdout), (std::vector<std::string>{"one", "two", "\001bytes kept"}));
  EXPECT_EQ(ev.lines(ChildEventKind::Stderr), std::vector<std::string>{"warn"});
  auto last = ev.snapshot().back();
  EXPECT_EQ(last.code, 7);
  EXPECT_EQ(last.signal, std::nullopt);
  int terminated = 0;
  for (const auto& e : ev.snapshot()) terminated += e.kind == ChildEventKind::Terminated;
  EXPECT_EQ(terminated, 1);
}

// The added variable overrides the one inherited from the test. cat gets end-of-input at once,
// which is why "end" follows with nothing between.
TEST(SpawnChild, RunsInTheFolderWithAddedVariablesAndNoInput) {
  test::TempDir dir;
  test::EnvGuard ours("QM_PROCESS_TEST_OURS", "kept");
  Events ev;
  SpawnSpec spec = sh("pwd; echo \"$QM_ADDED $QM_PROCESS_TEST_OURS\"; cat; echo end");
  spec.cwd = dir.path();
  spec.env_add = {{"QM_ADDED", "added"}, {"QM_PROCESS_TEST_OURS", "replaced"}};
  auto child = spawn_child(spec, ev.receiver());
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(test::wait_until([&] { return ev.terminated(); }));
  EXPECT_EQ(ev.lines(ChildEventKind::Stdout),
            (std::vector<std::string>{dir.path().string(), "added replaced", "end"}));
}

// The backgrounded sleep's pid is echoed and passed through test::host_pid. Killing the child must
// end that grandchild too, since it shares the child's group. The result is a SIGKILL with no exit
// code, and a second kill still succeeds.
TEST(SpawnChild, KillEndsTheWholeGroupWithSigkill) {
  Events ev;
  auto child = spawn_child(sh("sleep 1000 & echo $!; wait"), ev.receiver());
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(test::wait_until([&] { return !ev.lines(ChildEventKind::Stdout).empty(); }));
  int grandchild = test::host_pid(std::stoi(ev.lines(ChildEventKind::Stdout).front()));
  int pid = (*child)->pid();
  EXPECT_EQ(::getpgid(pid), pid) << "the child leads a group of its own";
  EXPECT_EQ(::getpgid(grandchild), pid);
  EXPECT_TRUE(alive(grandchild));

  ASSERT_TRUE((*child)->kill());
  ASSERT_TRUE(test::wait_until([&] { return ev.terminated(); }));
  EXPECT_EQ(ev.snapshot().back().signal, SIGKILL);
  EXPECT_EQ(ev.snapshot().back().code, std::nullopt);
  EXPECT_TRUE(test::wait_until([&] { return !alive(grandchild); }));
  EXPECT_TRUE((*child)->kill()) << "killing a reaped child is a no-op";
}

// A missing absolute path, a name found on no PATH entry and a missing working folder all give the
// same error text.
TEST(SpawnChild, AProgramThatCannotStartIsAnErrorValue) {
  auto missing = spawn_child({"/nonexistent/qm-program", {}, {}, {}}, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  auto not_on_path = spawn_child({"qm-no-such-program-anywhere", {}, {}, {}}, nullptr);
  ASSERT_FALSE(not_on_path);
  EXPECT_EQ(not_on_path.error(), "No such file or directory (os error 2)");

  auto bad_cwd = spawn_child({"/bin/echo", {"x"}, "/nonexistent/qm-folder", {}}, nullptr);
  ASSERT_FALSE(bad_cwd);
  EXPECT_EQ(bad_cwd.error(), "No such file or directory (os error 2)");
}

// exec replaces each shell with sleep, so both groups stay alive until kill_all_children ends
// them.
TEST(SpawnChild, KillAllChildrenReachesEveryLiveGroup) {
  Events a, b;
  auto one = spawn_child(sh("echo up; exec sleep 1000"), a.receiver());
  auto two = spawn_child(sh("echo up; exec sleep 1000"), b.receiver());
  ASSERT_TRUE(one && two);
  ASSERT_TRUE(test::wait_until([&] { return !a.lines(ChildEventKind::Stdout).empty() &&
                                            !b.lines(ChildEventKind::Stdout).empty(); }));
  kill_all_children();
  EXPECT_TRUE(test::wait_until([&] { return a.terminated() && b.terminated(); }));
  EXPECT_EQ(a.snapshot().back().signal, SIGKILL);
}

// A leader that ended on its own leaves its group behind; every road that
// ends the child still ends that group.
struct OrphanedGroupCase {
  const char* name;
  std::function<void(ChildProcess&)> end;
};
void PrintTo(const OrphanedGroupCase& c, std::ostream* os) { *os << c.name; }

class OrphanedGroup : public ::testing::TestWithParam<OrphanedGroupCase> {};

// The leader exits with 3 while its sleep lives on in the group; each road below must still end
// that sleep, and kill still succeeds afterwards.
TEST_P(OrphanedGroup, IsEndedAfterTheLeaderExitedOnItsOwn) {
  Events ev;
  auto child = spawn_child(sh("sleep 1000 & echo $!; exit 3"), ev.receiver());
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(test::wait_until([&] { return ev.terminated(); }));
  EXPECT_EQ(ev.snapshot().back().code, 3);
  ASSERT_EQ(ev.lines(ChildEventKind::Stdout).size(), 1u);
  const int grandchild = test::host_pid(std::stoi(ev.lines(ChildEventKind::Stdout).front()));
  ASSERT_TRUE(alive(grandchild));

  GetParam().end(**child);
  EXPECT_TRUE(test::wait_until([&] { return !alive(grandchild); }));
  EXPECT_TRUE((*child)->kill());
}

// The name generator labels each case Kill or KillAllChildren in test names.
INSTANTIATE_TEST_SUITE_P(
    Roads, OrphanedGroup,
    ::testing::Values(OrphanedGroupCase{"Kill", [](ChildProcess& c) { ASSERT_TRUE(c.kill()); }},
                      OrphanedGroupCase{"KillAllChildren", [](ChildProcess&) { kill_all_children(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExecutableDir, IsTheFolderOfTheTestProgram) {
  auto dir = executable_dir();
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_TRUE(dir.is_absolute());
}

}  // namespace
}  // namespace qm::platform
