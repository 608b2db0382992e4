// Child processes: spawned in a process group of their own, their output
// delivered line by line, ended as a whole tree. With the keeper started
// (platform/keeper.h) the keeper spawns them, and the tree is their group plus
// every descendant that left it; without one, they are spawned from here and
// the tree is their group. The leader is reaped only when its tree is ended,
// also when it ended on its own first.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm::platform {

class JobScope;

struct SpawnSpec {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  std::vector<std::pair<std::string, std::string>> env_add;  // set on top of ours
  // Counts the child's background job (its output and its end); nothing is
  // spawned once it is closed. Without one the job is counted nowhere.
  JobScope* jobs = nullptr;
};

enum class ChildEventKind { Stdout, Stderr, Error, Terminated };

struct ChildEvent {
  ChildEventKind kind = ChildEventKind::Stdout;
  std::string data;              // one line without its line end (Stdout/Stderr), or the error text
  std::optional<int> code;       // Terminated: exit code
  std::optional<int> signal;     // Terminated: signal number
};

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual int pid() const = 0;
  // Ends the whole tree (SIGKILL) and reaps the leader; a no-op once done.
  // Letting go of the handle does the same.
  virtual std::expected<void, std::string> kill() = 0;
};

// The receiver is called on a background job of the child, in order; the
// last event is Terminated, delivered once the leader has ended.
std::expected<std::unique_ptr<ChildProcess>, std::string> spawn_child(const SpawnSpec& spec,
                                                                      std::function<void(const ChildEvent&)> receiver);

// Ends the tree of every child not yet ended. For the moments before the
// client ends itself with _exit (normal exits run it too).
void kill_all_children();

// The folder of the running executable.
std::filesystem::path executable_dir();

}  // namespace qm::platform
