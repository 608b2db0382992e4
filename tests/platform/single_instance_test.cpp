/*
 * Exercises acquire_single_instance on the real file system. Each test points XDG_RUNTIME_DIR,
 * TMPDIR and XDG_CACHE_HOME at temporary folders through EnvGuard, then checks which role a launch
 * gets back. A Primary holds a lock. A HandedOver launch has delivered its arguments and working
 * folder to the primary's SecondLaunch callback. A NotAnswered launch has given up on a holder
 * that does not read. Some tests stand in for a running client by hand, taking an exclusive flock
 * on '<id>.sock.lock' and binding a Unix socket at '<id>.sock'. The parameterised suites vary
 * which folders each launch sees, including unusable or planted ones, and still require one
 * primary that later launches reach.
 */
#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/test_support.h"

namespace qm::platform {
namespace {

// Records each hand-over the primary receives. callback() captures this, so a Launches must
// outlive the instance it is given to.
struct Launches {
  std::mutex m;
  // One entry per later launch: the argument list it passed and the working folder it reported.
  std::vector<std::pair<std::vector<std::string>, std::string>> seen;
  SecondLaunch callback() {
    return [this](const std::vector<std::string>& args, const std::string& cwd) {
      // The callback may run off the test's thread while wait_until polls count(), so every touch
      // of seen goes through m.
      std::lock_guard lock(m);
      seen.emplace_back(args, cwd);
    };
  }
  size_t count() {
    std::lock_guard lock(m);
    return seen.size();
  }
};

// A runtime folder as the system makes it: ours, 0700.
void make_private(const std::filesystem::path& dir) {
  // chmod follows create_directories because the mode a new folder gets depends on the umask.
  std::filesystem::create_directories(dir);
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
}

// The client locks in every folder it sees: a test keeps the temporary and
// cache folders to itself too, so tests that run beside it never meet it.
struct OwnFolders {
  test::TempDir root;
  // Member order matters: the guards are destroyed before root, so the variables stop naming
  // root's folders before the folder is removed.
  test::EnvGuard tmp{"TMPDIR", (root / "tmp").string()};
  test::EnvGuard cache{"XDG_CACHE_HOME", (root / "cache").string()};
  // Only the temporary folder is made here; the cache folder is not created by the test.
  OwnFolders() { std::filesystem::create_directories(root / "tmp"); }
};

TEST(SingleInstance, ALaterLaunchHandsItsArgumentsAndFolderToTheFirst) {
  OwnFolders own;
  test::TempDir run;
  make_private(run.path());
  test::EnvGuard xdg("XDG_RUNTIME_DIR", run.path().string());
  Launches launches;
  // With a private XDG_RUNTIME_DIR the socket is expected directly in it, as the stat below
  // checks.
  auto first = acquire_single_instance("com.test.single", {"quillmoth"}, launches.callback());
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->role, InstanceRole::Primary);
  // A primary result carries a lock handle, and resetting it is what releases the instance, as the
  // end of this test shows.
  ASSERT_TRUE(first->lock);
  struct stat st {};
  ASSERT_EQ(::stat((run / "com.test.single.sock").c_str(), &st), 0);
  // Only the permission bits are compared: the socket must be 0600, open to this user alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // No callback and a non-ASCII argument: the argument list must reach the first launch byte for
  // byte.
  auto second = acquire_single_instance("com.test.single", {"quillmoth", "--extra", "中文"}, nullptr);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->role, InstanceRole::HandedOver);
  EXPECT_FALSE(second->lock);
  // The callback may fire after acquire_single_instance returns, so the test polls before reading
  // seen.
  ASSERT_TRUE(test::wait_until([&] { return launches.count() == 1; }));
  EXPECT_EQ(launches.seen[0].first, (std::vector<std::string>{"quillmoth", "--extra", "中文"}));
  // Both launches run in this process, so the folder handed over is this process's own working
  // folder.
  EXPECT_EQ(launches.seen[0].second, std::filesystem::current_path().string());

  // Once the first lets go, the next launch is the primary again.
  first->lock.reset();
  // Even with an empty argument list, a launch after the reset must take the lock again.
  auto third = acquire_single_instance("com.test.single", {}, nullptr);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->role, InstanceRole::Primary);
}

TEST(SingleInstance, AStaleSocketFileInTheTempFolderDoesNotBlock) {
  test::TempDir tmp;
  // With the runtime variable unset, the per-user folder under TMPDIR, named with the effective
  // uid, is where the launch looks; the test makes it private first.
  test::EnvGuard xdg("XDG_RUNTIME_DIR", std::nullopt);
  test::EnvGuard tmpdir("TMPDIR", tmp.path().string());
  test::EnvGuard cache("XDG_CACHE_HOME", (tmp / "cache").string());
  const auto own = tmp / ("quillmoth-" + std::to_string(::geteuid()));
  make_private(own);
  auto path = own / "com.test.stale.sock";
  // A socket file left by a client that died: bound, never unlinked.
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // bind creates the socket file. Closing without unlink leaves a file that nothing listens on, so
  // a connect to it is refused.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
  ASSERT_TRUE(std::filesystem::exists(path));

  Launches launches;
  auto got = acquire_single_instance("com.test.stale", {}, launches.callback());
  ASSERT_TRUE(got) << got.error();
  // The file alone must not count as a running client: this launch becomes primary, and the next
  // one still reaches it through the socket.
  EXPECT_EQ(got->role, InstanceRole::Primary);
  auto second = acquire_single_instance("com.test.stale", {"again"}, nullptr);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->role, InstanceRole::HandedOver);
  EXPECT_TRUE(test::wait_until([&] { return launches.count() == 1; }));
}

// A client that holds the instance but takes no launch (stopped, or busy):
// its lock is held and its socket accepts, but nobody reads.
TEST(SingleInstance, ALaunchThatTheHolderDoesNotTakeNeverBecomesASecondClient) {
  OwnFolders own;
  test::TempDir run;
  make_private(run.path());
  test::EnvGuard xdg("XDG_RUNTIME_DIR", run.path().string());
  // The lock file is held by the test, not by the library, so every launch below sees a live
  // holder it cannot replace.
  int held = ::open((run / "com.test.mute.sock.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (run / "com.test.mute.sock").c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening but never accepting: connects land in the backlog and nothing is ever read from
  // them.
  ASSERT_EQ(::listen(listener, 4), 0);

  auto second = acquire_single_instance("com.test.mute", {"quillmoth"}, nullptr);
  ASSERT_TRUE(second) << second.error();
  // NotAnswered comes back as a success, not an error, and without a lock, so the caller is
  // neither primary nor handed over.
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
  // A launch that does not own the lock must not bind a socket of its own at the holder's path.
  EXPECT_FALSE(std::filesystem::exists(run / "com.test.mute.sock")) << "no listener of its own";
  ::close(held);
}

}  // namespace
}  // namespace qm::platform

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

// A uid other than the test's; chown to it needs root rights.
constexpr uid_t kOtherUser = 65534;

// A listening socket at path whose queue is full and never taken: what a
// stopped client's socket looks like to later launches.
struct StoppedListener {
  int fd = -1;
  std::vector<int> queued;
  explicit StoppedListener(const fs::path& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Backlog 0 keeps the queue as short as the kernel allows; the loop below then fills what room
    // remains.
    EXPECT_EQ(::listen(fd, 0), 0);
    // Fill the queue so that a blocking connect would wait for ever.
    for (int i = 0; i < 4; ++i) {
      // Non-blocking, so a connect into a full queue fails at once instead of waiting, and that
      // first failure ends the loop.
      int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(c);
        break;
      }
      // The queued client ends stay open, since closing them would free their places in the queue.
      queued.push_back(c);
    }
  }
  ~StoppedListener() {
    for (int c : queued) ::close(c);
    ::close(fd);
  }
};

TEST(SingleInstance, TwentyLaunchesBesideAStoppedClientEachEndWithinTheHandOverBound) {
  OwnFolders own;
  test::TempDir run;
  make_private(run.path());
  test::EnvGuard xdg("XDG_RUNTIME_DIR", run.path().string());
  int held = ::open((run / "com.test.stopped.sock.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // The lock is held before the listener exists, so no launch can find the instance free in
  // between.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  StoppedListener stopped(run / "com.test.stopped.sock");

  struct Outcomes {
    std::mutex m;
    std::vector<InstanceRole> roles;
  };
  // Shared with detached threads, so a launch that hangs cannot hang the test.
  auto outcomes = std::make_shared<Outcomes>();
  for (int i = 0; i < 20; ++i) {
    std::thread([outcomes] {
      auto r = acquire_single_instance("com.test.stopped", {"quillmoth"}, nullptr);
      std::lock_guard lock(outcomes->m);
      // A launch that returned an error is recorded as Primary, so it fails the check below just
      // as a real primary would.
      outcomes->roles.push_back(r ? r->role : InstanceRole::Primary);
    }).detach();
  }
  // 5 s is the hand-over's own bound; the rest is a margin for a busy machine.
  ASSERT_TRUE(test::wait_until(
      [&] {
        std::lock_guard lock(outcomes->m);
        return outcomes->roles.size() == 20;
      },
      std::chrono::seconds(12)))
      << "a launch beside the stopped client never ended";
  std::lock_guard lock(outcomes->m);
  // All 20 must give up as NotAnswered: none may take the instance while the lock is held
  // elsewhere.
  for (auto role : outcomes->roles) EXPECT_EQ(role, InstanceRole::NotAnswered);
  ::close(held);
}

// Runtime folders that cannot be used, and names planted by another user in
// a shared temporary folder: still exactly one client.
struct PlaceCase {
  const char* name;
  // Returns the value for XDG_RUNTIME_DIR, or nullopt to leave it unset; it gets the temporary
  // root so it can make folders there.
  std::function<std::optional<std::string>(const fs::path& root)> runtime;  // XDG_RUNTIME_DIR
  // May be null, meaning nothing is planted before the launches.
  std::function<void(const fs::path& own_temp)> plant;  // in the shared temporary folder
};
// Lets gtest name a case in its output instead of dumping its bytes.
void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

class SingleInstanceWithoutARuntimeFolder : public ::testing::TestWithParam<PlaceCase> {};

// Another user's folder at our name, holding the lock and a listener that
// takes nothing: neither may stop the start or let a second client run.
void plant_other_users_client(const fs::path& own_temp) {
  fs::create_directories(own_temp);
  for (const char* id : {"com.test.place"}) {
    test::write_file(own_temp / (std::string(id) + ".sock.lock"), "");
  }
  ASSERT_EQ(::chown(own_temp.c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(::chmod(own_temp.c_str(), 0700), 0);
}

TEST_P(SingleInstanceWithoutARuntimeFolder, StillGivesOneClient) {
  test::TempDir root;
  const fs::path shared = root / "shared-tmp";
  fs::create_directories(shared);
  // 01777 is world-writable with the sticky bit, like a shared temporary folder where other users
  // can create names.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const fs::path own_temp = shared / ("quillmoth-" + std::to_string(::geteuid()));
  test::EnvGuard xdg("XDG_RUNTIME_DIR", GetParam().runtime(root.path()));
  test::EnvGuard tmpdir("TMPDIR", shared.string());
  test::EnvGuard cache("XDG_CACHE_HOME", (root / "cache").string());
  int held = -1;
  std::unique_ptr<StoppedListener> planted;
  if (GetParam().plant) {
    GetParam().plant(own_temp);
    // Only a real folder can hold the planted lock and listener; for a planted link or file, the
    // name itself is what stands in the way.
    if (fs::is_directory(own_temp) && !fs::is_symlink(own_temp)) {
      held = ::open((own_temp / "com.test.place.sock.lock").c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
      planted = std::make_unique<StoppedListener>(own_temp / "com.test.place.sock");
    }
  }

  Launches launches;
  auto first = acquire_single_instance("com.test.place", {"quillmoth"}, launches.callback());
  ASSERT_TRUE(first) << first.error();
  // Whatever sits at the per-user temporary name must not stop the start, so the library has to
  // place its lock somewhere those files are not.
  EXPECT_EQ(first->role, InstanceRole::Primary) << "nobody else's files stop the start";
  auto second = acquire_single_instance("com.test.place", {"quillmoth", "again"}, nullptr);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->role, InstanceRole::HandedOver);
  EXPECT_TRUE(test::wait_until([&] { return launches.count() == 1; }));
  if (held >= 0) ::close(held);
}

// Seven cases: four unusable runtime folders with nothing planted, and three with the runtime
// variable unset and something planted at the per-user temporary name.
INSTANTIATE_TEST_SUITE_P(
    Cases, SingleInstanceWithoutARuntimeFolder,
    ::testing::Values(
        PlaceCase{"Unset", [](const fs::path&) { return std::nullopt; }, nullptr},
        PlaceCase{"Missing", [](const fs::path& r) { return (r / "no-such-run").string(); }, nullptr},
        PlaceCase{"OfAnotherUser",
                  [](const fs::path& r) {
                    fs::create_directories(r / "run");
                    EXPECT_EQ(::chmod((r / "run").c_str(), 0700), 0);
                    // chown to kOtherUser needs root; EXPECT rather than ASSERT lets the case go
                    // on either way.
                    EXPECT_EQ(::chown((r / "run").c_str(), kOtherUser, kOtherUser), 0);
                    return (r / "run").string();
                  },
                  nullptr},
        PlaceCase{"OpenToOthers",
                  [](const fs::path& r) {
                    fs::create_directories(r / "run");
                    // The runtime folder is writable by every user.
                    EXPECT_EQ(::chmod((r / "run").c_str(), 0777), 0);
                    return (r / "run").string();
                  },
                  nullptr},
        PlaceCase{"UnsetWithAnotherUsersClientPlanted", [](const fs::path&) { return std::nullopt; },
                  plant_other_users_client},
        PlaceCase{"UnsetWithALinkPlanted", [](const fs::path&) { return std::nullopt; },
                  [](const fs::path& own) {
                    fs::create_directories(own.parent_path() / "elsewhere");
                    // The per-user name becomes a link to a folder beside it, as a planted link
                    // would be.
                    fs::create_directory_symlink(own.parent_path() / "elsewhere", own);
                  }},
        PlaceCase{"UnsetWithAFilePlanted", [](const fs::path&) { return std::nullopt; },
                  [](const fs::path& own) { test::write_file(own, ""); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Runtime, temporary and cache all point at a plain file, so no folder is usable and the call must
// fail rather than run unguarded as the client.
TEST(SingleInstance, WithNoPrivateFolderAnywhereNoLaunchRunsAsTheClient) {
  test::TempDir root;
  test::write_file(root / "not-a-folder", "");
  test::EnvGuard xdg("XDG_RUNTIME_DIR", (root / "not-a-folder").string());
  test::EnvGuard tmpdir("TMPDIR", (root / "not-a-folder").string());
  test::EnvGuard cache("XDG_CACHE_HOME", (root / "not-a-folder").string());
  auto got = acquire_single_instance("com.test.nowhere", {}, nullptr);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("no private folder for the single-instance lock")) << got.error();
}

// What one launch sees of the folders the lock may live in.
struct Sight {
  std::optional<std::string> runtime;  // XDG_RUNTIME_DIR below the root; none: unset
  std::string tmp;                     // TMPDIR below the root
  std::string cache;                   // XDG_CACHE_HOME below the root
};

struct MeetCase {
  const char* name;
  Sight first;
  Sight second;
  bool needs_root = false;      // a folder of another user
  const char* made_between{};   // a runtime folder that another program makes after the first launch
};
void PrintTo(const MeetCase& c, std::ostream* os) { *os << c.name; }

class SingleInstanceAcrossLaunchesThatSeeDifferentFolders : public ::testing::TestWithParam<MeetCase> {};

// Sets all three variables for one launch relative to root, for as long as the guard lives.
struct SightGuard {
  test::EnvGuard run, tmp, cache;
  SightGuard(const fs::path& root, const Sight& s)
      : run("XDG_RUNTIME_DIR", s.runtime ? std::optional((root / *s.runtime).string()) : std::nullopt),
        tmp("TMPDIR", (root / s.tmp).string()),
        cache("XDG_CACHE_HOME", (root / s.cache).string()) {}
};

TEST_P(SingleInstanceAcrossLaunchesThatSeeDifferentFolders, TheLaterLaunchFindsTheFirstClient) {
  const MeetCase& c = GetParam();
  // Cases that need another user's folder can only make it with root, so without root they are
  // skipped.
  if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "a folder of another owner needs root to make";
  test::TempDir root;
  // The named folders exist before either launch. Others a case refers to, such as run-late or
  // cache, are not made here.
  for (const char* d : {"run", "run2", "tmp-a", "tmp-b"}) make_private(root / d);
  fs::create_directories(root / "open");
  ASSERT_EQ(::chmod((root / "open").c_str(), 0777), 0);
  test::write_file(root / "a-file", "");
  // 'other' is made only under root, which is also the only time a needs_root case runs.
  if (::geteuid() == 0) {
    make_private(root / "other");
    ASSERT_EQ(::chown((root / "other").c_str(), kOtherUser, kOtherUser), 0);
  }

  Launches launches;
  // Declared outside the block so the result, and the lock it holds, outlive the first launch's
  // environment.
  std::expected<InstanceResult, std::string> first = std::unexpected(std::string());
  {
    SightGuard sight(root.path(), c.first);
    first = acquire_single_instance("com.test.meet", {"quillmoth"}, launches.callback());
  }
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->role, InstanceRole::Primary);
  // For run-late the runtime folder appears only now, so both launches name the same folder but
  // only the second finds it usable.
  if (c.made_between) make_private(root / c.made_between);

  SightGuard sight(root.path(), c.second);
  auto second = acquire_single_instance("com.test.meet", {"quillmoth", "again"}, nullptr);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->role, InstanceRole::HandedOver) << "a second client runs";
  EXPECT_TRUE(test::wait_until([&] { return launches.count() == 1; }));

  // Once the first ends, nothing it held keeps the next launch out.
  first->lock.reset();
  auto third = acquire_single_instance("com.test.meet", {"quillmoth"}, nullptr);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->role, InstanceRole::Primary);
}

// Each case pairs what the first and the second launch see. Even where they share only some of the
// three folders, the second must still find the first.
INSTANTIATE_TEST_SUITE_P(
    Cases, SingleInstanceAcrossLaunchesThatSeeDifferentFolders,
    ::testing::Values(
        MeetCase{"RuntimeFolderMissingThenMadeByAnotherProgram", {"run-late", "tmp-a", "cache"},
                 {"run-late", "tmp-a", "cache"}, false, "run-late"},
        MeetCase{"UnsetThenPrivate", {std::nullopt, "tmp-a", "cache"}, {"run", "tmp-a", "cache"}},
        MeetCase{"PrivateThenUnset", {"run", "tmp-a", "cache"}, {std::nullopt, "tmp-a", "cache"}},
        MeetCase{"AnotherUsersThenPrivate", {"other", "tmp-a", "cache"}, {"run", "tmp-a", "cache"}, true},
        MeetCase{"PrivateThenAnotherUsers", {"run", "tmp-a", "cache"}, {"other", "tmp-a", "cache"}, true},
        MeetCase{"OpenToOthersThenPrivate", {"open", "tmp-a", "cache"}, {"run", "tmp-a", "cache"}},
        MeetCase{"PrivateThenOpenToOthers", {"run", "tmp-a", "cache"}, {"open", "tmp-a", "cache"}},
        MeetCase{"AFileThenPrivate", {"a-file", "tmp-a", "cache"}, {"run", "tmp-a", "cache"}},
        MeetCase{"TwoPrivateRuntimeFolders", {"run", "tmp-a", "cache"}, {"run2", "tmp-a", "cache"}},
        MeetCase{"OtherRuntimeAndTemporaryFoldersSameCache", {"run", "tmp-a", "cache"}, {"run2", "tmp-b", "cache"}},
        MeetCase{"UnsetRuntimeOtherCacheSameTemporaryFolder", {"run", "tmp-a", "cache"},
                 {std::nullopt, "tmp-a", "cache-b"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm::platform
