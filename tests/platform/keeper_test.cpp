/*
 * Tests the keeper in two parts. The first covers the wire format between client and keeper: spawn
 * requests, end-all requests and event messages. The second covers the keeper process itself,
 * started from this test program, which spawns children below itself, possibly inside a PID
 * namespace under a qm-tree init. Output collects a child's stdout lines and its end, and
 * held_by_keeper checks where a process sits. Tests kill, stop or delay the keeper to show that
 * its trees end with it, that a replacement is started and waited for, and that the client reaps
 * what is handed to it.
 */
#include "platform/process/keeper.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/process/keeper_wire.h"
#include "platform/process/process.h"
#include "support/harness_fixture.h"
#include "support/test_support.h"

namespace qm::platform {
namespace {

namespace wire = keeper_wire;

Launch sample() {
  // Includes a non-ASCII argument, an empty argument and an empty env value, each of which must
  // survive the round trip.
  return {"/bin/sh", {"sh", "-c", "echo 中文", ""}, {"A=1", "EMPTY="}, "/tmp"};
}

TEST(KeeperWire, ASpawnRequestComesBackAsTheSameLaunch) {
  auto bytes = wire::encode_spawn(sample());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(wire::request_kind(*bytes), wire::Kind::Spawn);
  auto back = wire::decode_spawn(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->path, "/bin/sh");
  EXPECT_EQ(back->argv, (std::vector<std::string>{"sh", "-c", "echo 中文", ""}));
  EXPECT_EQ(back->env, (std::vector<std::string>{"A=1", "EMPTY="}));
  EXPECT_EQ(back->cwd, "/tmp");
}

TEST(KeeperWire, TheLayoutIsAHeaderOfThreeWordsThenNulEndedStrings) {
  // Three header words in host byte order give the kind (1 for spawn), the argv count and the env
  // count. Then come path, cwd, argv and env, each ended by NUL: 3 + 1 + 2 + 4 = 10 bytes here,
  // with the empty cwd taking a single NUL.
  auto bytes = wire::encode_spawn({"/p", {"a"}, {"E=1"}, ""});
  ASSERT_TRUE(bytes);
  const std::uint32_t header[3] = {1, 1, 1};
  std::string want(reinterpret_cast<const char*>(header), sizeof header);
  want += std::string("/p\0\0a\0E=1\0", 10);
  EXPECT_EQ(*bytes, want);
}

// Datagrams the keeper must refuse, each made from a good one.
struct BadRequest {
  const char* name;
  std::function<std::string(std::string)> spoil;
};
// Lets gtest print each parameter by its name.
void PrintTo(const BadRequest& c, std::ostream* os) { *os << c.name; }

class KeeperWireRefuses : public ::testing::TestWithParam<BadRequest> {};

TEST_P(KeeperWireRefuses, AMalformedSpawnRequest) {
  auto good = wire::encode_spawn(sample());
  ASSERT_TRUE(good);
  EXPECT_EQ(wire::decode_spawn(GetParam().spoil(*good)), std::unexpected(EINVAL));
}

// Overwrites the header word at index at (counted in 4-byte words), in host byte order.
void set_word(std::string& s, int at, std::uint32_t v) { std::memcpy(s.data() + at * 4, &v, 4); }

INSTANTIATE_TEST_SUITE_P(
    Cases, KeeperWireRefuses,
    ::testing::Values(
        BadRequest{"ShorterThanAHeader", [](std::string s) { return s.substr(0, 11); }},
        BadRequest{"AnotherKind", [](std::string s) { set_word(s, 0, 2); return s; }},
        BadRequest{"NoArgvZero", [](std::string s) { set_word(s, 1, 0); set_word(s, 2, 6); return s; }},
        BadRequest{"OneStringMissing", [](std::string s) { set_word(s, 2, 3); return s; }},
        BadRequest{"OneStringTooMany", [](std::string s) { set_word(s, 2, 1); return s; }},
        BadRequest{"CountsBeyondTheData", [](std::string s) { set_word(s, 1, 0xffffffffu); return s; }},
        BadRequest{"LastStringNotEnded", [](std::string s) { s.pop_back(); return s; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeeperWire, AStringWithANulOrARequestTooLargeIsNotSent) {
  // A string with an inner NUL cannot be framed, which gives EINVAL. One string of kMaxRequest
  // bytes plus the rest of the request exceeds the limit, which gives E2BIG.
  EXPECT_EQ(wire::encode_spawn({"/bin/sh", {"sh", std::string("a\0b", 3)}, {}, ""}), std::unexpected(EINVAL));
  EXPECT_EQ(wire::encode_spawn({"/bin/sh", {"sh", std::string(wire::kMaxRequest, 'x')}, {}, ""}),
            std::unexpected(E2BIG));
  EXPECT_EQ(wire::request_kind(wire::encode_end_all()), wire::Kind::EndAll);
}

TEST(KeeperWire, MessagesComeBackAndUnknownOnesAreRefused) {
  // A message carries a note and two int32 fields: here, an exit by signal and the signal number.
  const wire::Message m{wire::Note::Exited, static_cast<std::int32_t>(wire::ExitBy::Signal), SIGKILL};
  const auto bytes = wire::encode(m);
  auto back = wire::decode(std::string_view(bytes.data(), bytes.size()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->note, m.note);
  EXPECT_EQ(back->a, m.a);
  EXPECT_EQ(back->b, m.b);
  // A message one byte short, or one whose note byte is set to 99, is refused.
  EXPECT_FALSE(wire::decode(std::string_view(bytes.data(), bytes.size() - 1)));
  auto unknown = bytes;
  unknown[0] = 99;
  EXPECT_FALSE(wire::decode(std::string_view(unknown.data(), unknown.size())));
}

// The keeper program itself: this test program started in keeper mode.
struct Output {
  std::mutex m;
  std::vector<std::string> lines;
  bool terminated = false;
  // Events arrive on another thread, so every access to lines and terminated takes m.
  std::function<void(const ChildEvent&)> receiver() {
    return [this](const ChildEvent& e) {
      std::lock_guard lock(m);
      if (e.kind == ChildEventKind::Stdout) lines.push_back(e.data);
      if (e.kind == ChildEventKind::Terminated) terminated = true;
    };
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(m);
    return lines;
  }
  bool ended() {
    std::lock_guard lock(m);
    return terminated;
  }
};

// Reads the process name from /proc; the result is empty once the process is gone.
std::string comm_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Generous bound for ends and restarts, which may include starting a new keeper.
constexpr auto kEndBound = std::chrono::seconds(15);

// Where the keeper puts the trees it holds: itself, or the init of the
// tree's namespace, the keeper's child.
bool held_by_keeper(int pid) {
  auto keeper = keeper::current_pid();
  auto up = test::parent_of(pid);
  // If either pid cannot be looked up, the process or the keeper is gone, so it is not held.
  if (!keeper || !up) return false;
  if (*keeper::contained()) return comm_of(*up) == "qm-tree" && test::parent_of(*up) == *keeper;
  return *up == *keeper;
}

std::string link_of(const std::string& path) {
  std::error_code ec;
  // Returns an empty path when the link cannot be read.
  return std::filesystem::read_symlink(path, ec).string();
}

// A child that says it is up, then waits until it is ended.
SpawnSpec sleeper() { return {"/bin/sh", {"-c", "echo up; exec sleep 1000"}, {}, {}}; }

class Keeper : public ::testing::Test {
 protected:
  // Each test starts with a keeper running.
  void SetUp() override { ASSERT_TRUE(start_keeper()); }
  // A child whose first line is the pid of a sleeper in a session of its own.
  std::unique_ptr<ChildProcess> spawn_with_detached(const std::string& then, Output& out) {
    // $! is the pid of the backgrounded sleep, which setsid moves into a session of its own; it is
    // echoed as the first stdout line. then runs afterwards: "wait" keeps the shell alive, while
    // "exit 0" ends it at once.
    auto child = spawn_child({"/bin/sh", {"-c", "setsid sleep 1000 & echo $!; " + then}, {}, {}}, out.receiver());
    EXPECT_TRUE(child) << (child ? "" : child.error());
    if (!child) return nullptr;
    // Returns only after that pid line has arrived, so callers can read front().
    EXPECT_TRUE(test::wait_until([&] { return !out.snapshot().empty(); }));
    return std::move(*child);
  }
};

TEST_F(Keeper, SpawnsEveryChildBelowItself) {
  Output out;
  auto child = spawn_child(sleeper(), out.receiver());
  ASSERT_TRUE(child) << child.error();
  auto keeper = keeper::current_pid();
  ASSERT_TRUE(keeper);
  EXPECT_TRUE(held_by_keeper((*child)->pid()));
  // The keeper runs under the name qm-keeper, as read from /proc.
  EXPECT_EQ(comm_of(*keeper), "qm-keeper");
  EXPECT_NE(::getpgid(*keeper), ::getpgrp()) << "terminal signals are the client's";
}

TEST_F(Keeper, AContainedTreeRunsInAPidNamespaceOfItsOwnAsTheSameUserWithTheSameFilesAndNetwork) {
  Output out;
  // $$ is the shell's pid as seen inside its own namespace, followed by its uid and gid.
  auto child = spawn_child({"/bin/sh", {"-c", "echo $$ $(id -u) $(id -g); exec sleep 1000"}, {}, {}}, out.receiver());
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(test::wait_until([&] { return !out.snapshot().empty(); }));
  // Skipped when the keeper holds no namespaces, but only after the child has shown that it runs.
  if (!*keeper::contained()) GTEST_SKIP() << "the keeper holds no namespaces here";
  const std::string self = "/proc/self/ns/", other = "/proc/" + std::to_string((*child)->pid()) + "/ns/";
  // Only the pid namespace differs; net and mnt links must match this process's own.
  EXPECT_NE(link_of(other + "pid"), link_of(self + "pid"));
  EXPECT_EQ(link_of(other + "net"), link_of(self + "net"));
  EXPECT_EQ(link_of(other + "mnt"), link_of(self + "mnt"));
  EXPECT_EQ(out.snapshot().front(), "2 " + std::to_string(::getuid()) + " " + std::to_string(::getgid()))
      << "the first process of its namespace after the init, as this user";
}

TEST_F(Keeper, KillEndsADescendantInASessionOfItsOwn) {
  Output out;
  // The sleeper left the shell's session, so ending it proves that kill reaches the whole tree
  // rather than a session or process group.
  auto child = spawn_with_detached("wait", out);
  ASSERT_TRUE(child);
  test::ProcessWatch detached(test::host_pid(std::stoi(out.snapshot().front())));
  ASSERT_TRUE(detached.valid() && !detached.ended());
  ASSERT_TRUE(child->kill());
  EXPECT_TRUE(detached.ended_within(kEndBound));
}

TEST_F(Keeper, AnOrphanReparentedToTheKeeperOrItsInitIsEndedWithItsTree) {
  Output out;
  // The shell ends at once; its sleeper is reparented to the keeper.
  auto child = spawn_with_detached("exit 0", out);
  ASSERT_TRUE(child);
  test::ProcessWatch orphan(test::host_pid(std::stoi(out.snapshot().front())));
  ASSERT_TRUE(test::wait_until([&] { return out.ended(); }));
  // The orphan must be reparented and still alive before kill, so that kill proves the tree
  // reaches reparented processes too.
  ASSERT_TRUE(test::wait_until([&] { return held_by_keeper(orphan.pid); }));
  ASSERT_FALSE(orphan.ended());
  ASSERT_TRUE(child->kill());
  EXPECT_TRUE(orphan.ended_within(kEndBound));
}

// After SIGKILL to the keeper, the leader, the detached sleeper and the child's end event must
// follow, and deaths() must grow by one. The dead keeper must be reaped by this process, and the
// next spawn must start a new keeper that holds its child.
TEST_F(Keeper, AKilledKeeperIsReplacedAndItsTreesAreEndedAtOnce) {
  Output out;
  auto child = spawn_with_detached("wait", out);
  ASSERT_TRUE(child);
  test::ProcessWatch leader(child->pid());
  test::ProcessWatch detached(test::host_pid(std::stoi(out.snapshot().front())));
  const int deaths = keeper::deaths();
  auto first = keeper::current_pid();
  ASSERT_TRUE(first);
  test::ProcessWatch first_watch(*first);
  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  EXPECT_TRUE(first_watch.ended_within(kEndBound));
  EXPECT_TRUE(leader.ended_within(kEndBound));
  EXPECT_TRUE(detached.ended_within(kEndBound)) << "the client ends what the dead keeper left";
  EXPECT_TRUE(test::wait_until([&] { return out.ended(); }, kEndBound));
  EXPECT_TRUE(test::wait_until([&] { return keeper::deaths() == deaths + 1; }, kEndBound));
  // A reaped keeper's pid no longer has this process as parent; an unreaped zombie still would.
  EXPECT_NE(test::parent_of(*first), std::optional<int>(::getpid())) << "reaped, not left a zombie of ours";
  // kill on a tree that has already ended still reports success.
  EXPECT_TRUE(child->kill());

  Output again;
  auto next = spawn_child(sleeper(), again.receiver());
  ASSERT_TRUE(next) << next.error();
  auto second = keeper::current_pid();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_TRUE(held_by_keeper((*next)->pid()));
}

// A keeper is the whole program started again, which takes seconds on a
// loaded machine before it says it is ready: it is waited for, not given up.
TEST_F(Keeper, AReplacementSlowToStartIsWaitedFor) {
  Output out;
  auto child = spawn_child(sleeper(), out.receiver());
  ASSERT_TRUE(child) << child.error();
  auto first = keeper::current_pid();
  ASSERT_TRUE(first);
  test::ProcessWatch first_watch(*first);
  const int deaths = keeper::deaths();
  ::setenv("QM_TEST_KEEPER_START_DELAY_MS", "3500", 1);
  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  EXPECT_TRUE(first_watch.ended_within(kEndBound));
  EXPECT_TRUE(test::wait_until([&] { return keeper::deaths() == deaths + 1; }, kEndBound));
  EXPECT_TRUE(test::wait_until([&] { return out.ended(); }, kEndBound));
  Output again;
  auto next = spawn_child(sleeper(), again.receiver());
  ::unsetenv("QM_TEST_KEEPER_START_DELAY_MS");
  ASSERT_TRUE(next) << next.error();
  EXPECT_NE(keeper::current_pid(), first);
  EXPECT_TRUE(held_by_keeper((*next)->pid())) << "run by a new keeper, not without one";
  EXPECT_TRUE((*next)->kill());
}

// A keeper that does not answer (a debugger, a frozen cgroup) must not hold
// up the client: it is killed and replaced, and its trees go with it.
TEST_F(Keeper, AStoppedKeeperIsKilledAndReplacedWhenTheClientEndsATree) {
  Output out;
  auto child = spawn_with_detached("wait", out);
  ASSERT_TRUE(child);
  test::ProcessWatch detached(test::host_pid(std::stoi(out.snapshot().front())));
  auto stopped = keeper::current_pid();
  ASSERT_TRUE(stopped);
  test::ProcessWatch stopped_watch(*stopped);
  ASSERT_EQ(::kill(*stopped, SIGSTOP), 0);
  EXPECT_TRUE(child->kill()) << "ended, by the keeper's end";
  EXPECT_TRUE(stopped_watch.ended_within(kEndBound));
  EXPECT_TRUE(detached.ended_within(kEndBound));

  Output again;
  auto next = spawn_child(sleeper(), again.receiver());
  ASSERT_TRUE(next) << next.error();
  EXPECT_NE(keeper::current_pid(), stopped);
  EXPECT_TRUE(held_by_keeper((*next)->pid()));
}

TEST_F(Keeper, TheLeadersEndIsSeenWhileTheKeeperIsStopped) {
  Output out;
  auto child = spawn_child(sleeper(), out.receiver());
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(test::wait_until([&] { return !out.snapshot().empty(); }));
  auto keeper = keeper::current_pid();
  ASSERT_TRUE(keeper);
  ASSERT_EQ(::kill(*keeper, SIGSTOP), 0);
  // With the keeper stopped, the leader's SIGKILL must still be reported as the child's end, so
  // that report does not wait on the keeper.
  ASSERT_EQ(::kill((*child)->pid(), SIGKILL), 0);
  EXPECT_TRUE(test::wait_until([&] { return out.ended(); }, kEndBound));
  ::kill(*keeper, SIGCONT);
}

TEST_F(Keeper, AProcessHandedToTheClientIsReapedOnceItEnds) {
  test::TempDir dir;
  const std::string file = (dir / "pid").string();
  // The shell's child outlives the shell and is handed to us, the subreaper.
  ASSERT_EQ(std::system(("/bin/sh -c 'sleep 0.2 & echo $! > " + file + "'").c_str()), 0);
  const int pid = std::stoi(test::read_file(file));
  // The /proc entry disappears only once the ended process is reaped; a zombie keeps it, and 20
  // seconds bounds the wait.
  EXPECT_TRUE(test::wait_until([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); },
                               std::chrono::seconds(20)))
      << "left a zombie of ours";
}

}  // namespace
}  // namespace qm::platform
