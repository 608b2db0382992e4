/*
 * Implements the shared test helpers: a randomly named temporary folder, an environment override
 * undone on destruction, bounded polling waits, and a table of things that are not regular files.
 * It also provides raw file reads and writes, and a TestApp whose folders all lie in one TempDir.
 * wait_until can pump a MemoryShell between checks when the calling thread registered it with
 * pump_while_waiting. That registration lives in a process-wide static.
 */
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace qm::test {

namespace fs = std::filesystem;

// Retries with fresh random names until create_directory succeeds, so a name already taken is
// skipped. canonical resolves a linked temporary folder, so paths built from it match resolved
// paths.
TempDir::TempDir() {
  std::random_device rd;
  auto base = fs::temp_directory_path();
  for (;;) {
    auto candidate = base / ("qm-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      path_ = fs::canonical(candidate);
      return;
    }
  }
}

// Gives the owner full rights back first, so remove_all can enter folders a test made unreadable;
// errors are ignored.
TempDir::~TempDir() {
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

// Remembers the earlier value, or its absence, for the destructor to put back.
EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

EnvGuard::~EnvGuard() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

namespace {
// Registration for pump_while_waiting: the shell and the thread that set it. Both are atomics
// because other threads read them in wait_until.
struct WaitPump {
  std::atomic<platform::MemoryShell*> shell{nullptr};
  std::atomic<std::thread::id> thread;
};
WaitPump& wait_pump() {
  static WaitPump pump;
  return pump;
}
}  // namespace

void pump_while_waiting(platform::MemoryShell* shell) {
  wait_pump().thread = std::this_thread::get_id();
  wait_pump().shell = shell;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  // The shell is pumped only when the caller is the thread that registered it, so a wait on any
  // other thread never drives the shell.
  platform::MemoryShell* shell =
      wait_pump().thread.load() == std::this_thread::get_id() ? wait_pump().shell.load() : nullptr;
  while (!pred()) {
    // Checks once more at the deadline, so a condition that became true during the last sleep
    // still counts.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    if (shell) shell->pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool ends_within(std::function<void()> step, std::chrono::milliseconds bound) {
  // done is shared so the detached thread can still set it after this call has returned on a
  // timeout.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([step = std::move(step), done] {
    step();
    done->store(true);
  }).detach();
  return wait_until([&] { return done->load(); }, bound);
}

// Each entry lays out a thing at a path, given the reader's size bound, and names the error text
// the reader is expected to give.
const std::vector<HostileFile>& hostile_files() {
  static const std::vector<HostileFile> files = {
      {"a FIFO without a writer",
       [](const fs::path& at, std::size_t) {
         fs::create_directories(at.parent_path());
         if (::mkfifo(at.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
       },
       "not a regular file"},
      {"a device (a link to /dev/zero)",
       [](const fs::path& at, std::size_t) {
         fs::create_directories(at.parent_path());
         fs::create_symlink("/dev/zero", at);
       },
       "not a regular file"},
      {"a link to a FIFO",
       [](const fs::path& at, std::size_t) {
         fs::create_directories(at.parent_path());
         // The FIFO goes beside the link, under the link's name with ".fifo-of-" in front, so it
         // stays inside the same test folder.
         fs::path fifo = at.parent_path() / (".fifo-of-" + at.filename().string());
         if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
         fs::create_symlink(fifo, at);
       },
       "not a regular file"},
      {"a folder", [](const fs::path& at, std::size_t) { fs::create_directories(at / "inside"); },
       "Is a directory (os error 21)"},
      {"a file one byte past the bound",
       [](const fs::path& at, std::size_t bound) {
         fs::create_directories(at.parent_path());
         write_file(at, "");
         // resize_file pads the empty file with zero bytes up to bound + 1.
         fs::resize_file(at, bound + 1);
       },
       "File too large (os error 27)"},
  };
  return files;
}

void write_file(const fs::path& path, const std::string& bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put_nul_in_zip_name(const fs::path& zip, const std::string& name, std::size_t at) {
  std::string bytes = read_file(zip);
  int found = 0;
  // Overwrites byte `at` of every occurrence of name; for "a/b.txt" with at 1, the name becomes
  // "a", a NUL, then "b.txt". If the count is not 2, the assertion returns before the file is
  // written.
  for (auto pos = bytes.find(name); pos != std::string::npos; pos = bytes.find(name, pos + name.size())) {
    bytes[pos + at] = '\0';
    ++found;
  }
  ASSERT_EQ(found, 2) << "the name should be in one local and one central record";
  write_file(zip, bytes);
}

core::BuildSettings loopback_settings(const std::string& account, const std::string& relay,
                                      const std::string& download) {
  return core::BuildSettings{account, relay, download, ""};
}

TestApp::TestApp(core::BuildSettings settings) {
  // An empty account address means no settings were given; the loopback defaults all point at port
  // 9 on 127.0.0.1.
  if (settings.account_base_url.empty()) settings = loopback_settings();
  platform::Folders f;
  f.config_dir = root / "config";
  f.data_dir = root / "data";
  f.log_dir = root / "state/logs";
  f.resource_dir = root / "resources";
  f.temp_dir = root / "tmp";
  // Only the resource and temporary folders are created here.
  fs::create_directories(f.resource_dir);
  fs::create_directories(f.temp_dir);
  app = std::make_unique<core::App>(shell, std::move(settings), std::move(f));
}

}  // namespace qm::test
