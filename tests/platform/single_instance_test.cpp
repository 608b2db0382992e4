#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <mutex>

#include <fcntl.h>
#include <sys/file.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/test_support.h"

namespace qm::platform {
namespace {

struct Launches {
  std::mutex m;
  std::vector<std::pair<std::vector<std::string>, std::string>> seen;
  SecondLaunch callback() {
    return [this](const std::vector<std::string>& args, const std::string& cwd) {
      std::lock_guard lock(m);
      seen.emplace_back(args, cwd);
    };
  }
  size_t count() {
    std::lock_guard lock(m);
    return seen.size();
  }
};

TEST(SingleInstance, ALaterLaunchHandsItsArgumentsAndFolderToTheFirst) {
  test::TempDir run;
  test::EnvGuard xdg("XDG_RUNTIME_DIR", run.path().string());
  Launches launches;
  auto first = acquire_single_instance("com.test.single", {"quillmoth"}, launches.callback());
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->role, InstanceRole::Primary);
  ASSERT_TRUE(first->lock);
  struct stat st {};
  ASSERT_EQ(::stat((run / "com.test.single.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = acquire_single_instance("com.test.single", {"quillmoth", "--extra", "中文"}, nullptr);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->role, InstanceRole::HandedOver);
  EXPECT_FALSE(second->lock);
  ASSERT_TRUE(test::wait_until([&] { return launches.count() == 1; }));
  EXPECT_EQ(launches.seen[0].first, (std::vector<std::string>{"quillmoth", "--extra", "中文"}));
  EXPECT_EQ(launches.seen[0].second, std::filesystem::current_path().string());

  // Once the first lets go, the next launch is the primary again.
  first->lock.reset();
  auto third = acquire_single_instance("com.test.single", {}, nullptr);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->role, InstanceRole::Primary);
}

TEST(SingleInstance, AStaleSocketFileInTheTempFolderDoesNotBlock) {
  test::TempDir tmp;
  test::EnvGuard xdg("XDG_RUNTIME_DIR", std::nullopt);
  test::EnvGuard tmpdir("TMPDIR", tmp.path().string());
  auto path = tmp / ("com.test.stale-" + std::to_string(::getuid()) + ".sock");
  // A socket file left by a client that died: bound, never unlinked.
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
  ASSERT_TRUE(std::filesystem::exists(path));

  Launches launches;
  auto got = acquire_single_instance("com.test.stale", {}, launches.callback());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->role, InstanceRole::Primary);
  auto second = acquire_single_instance("com.test.stale", {"again"}, nullptr);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->role, InstanceRole::HandedOver);
  EXPECT_TRUE(test::wait_until([&] { return launches.count() == 1; }));
}

// A client that holds the instance but takes no launch (stopped, or busy):
// its lock is held and its socket accepts, but nobody reads.
TEST(SingleInstance, ALaunchThatTheHolderDoesNotTakeNeverBecomesASecondClient) {
  test::TempDir run;
  test::EnvGuard xdg("XDG_RUNTIME_DIR", run.path().string());
  int held = ::open((run / "com.test.mute.sock.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (run / "com.test.mute.sock").c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  auto second = acquire_single_instance("com.test.mute", {"quillmoth"}, nullptr);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->role, InstanceRole::NotAnswered);
  EXPECT_FALSE(second->lock);
  EXPECT_EQ(second->note, "the running client did not answer");

  // Without its socket the holder is still the client: the launch waits a
  // while for the socket to appear and then gives up the same way.
  ::close(listener);
  std::filesystem::remove(run / "com.test.mute.sock");
  auto third = acquire_single_instance("com.test.mute", {"quillmoth"}, nullptr);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->role, InstanceRole::NotAnswered);
  EXPECT_FALSE(std::filesystem::exists(run / "com.test.mute.sock")) << "no listener of its own";
  ::close(held);
}

}  // namespace
}  // namespace qm::platform
