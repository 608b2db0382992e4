// Helpers shared by the tests: temporary folders, environment overrides,
// bounded waits on a condition, and an App on the in-memory shell.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app.h"
#include "platform/memory/memory_shell.h"

namespace qm::test {

// A fresh folder below the system temporary folder, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable for its lifetime.
class EnvGuard {
 public:
  EnvGuard(std::string name, std::optional<std::string> value);
  ~EnvGuard();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Polls pred until it holds or the bound passes; true when it held.
// The defaults hold a margin for a loaded two-core machine under a sanitizer.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds bound = std::chrono::seconds(30));
// While set, wait_until called on the thread that set it pumps the shell
// between its checks, as a running event loop turns while a user waits
// (timer-paced work on the shell then moves on). nullptr ends it.
void pump_while_waiting(platform::MemoryShell* shell);

// Runs step on a thread of its own; true when it ended within the bound. A
// step still blocked then is left behind (detached), so the test reports it
// instead of hanging.
bool ends_within(std::function<void()> step, std::chrono::milliseconds bound = std::chrono::seconds(30));

void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);
// Puts a NUL at `at` into the entry name `name` of a zip (its local and
// central records alike): no zip writer takes one in a name.
void put_nul_in_zip_name(const std::filesystem::path& zip, const std::string& name, std::size_t at);

// Things put where a reader expects a regular file: a FIFO without a writer,
// a device, a link to a FIFO, a folder, and a file one byte past a bound.
struct HostileFile {
  const char* title;
  std::function<void(const std::filesystem::path& at, std::size_t bound)> lay_out;
  const char* error;  // the reader's text
};
const std::vector<HostileFile>& hostile_files();

// An App on a MemoryShell whose folders all lie in one TempDir, with the
// build settings pointed at the given loopback addresses.
struct TestApp {
  TempDir root;
  platform::MemoryShell shell;
  std::unique_ptr<core::App> app;
  explicit TestApp(core::BuildSettings settings = {});
};

core::BuildSettings loopback_settings(const std::string& account = "http://127.0.0.1:9",
                                      const std::string& relay = "http://127.0.0.1:9/v1",
                                      const std::string& download = "http://127.0.0.1:9");

}  // namespace qm::test
