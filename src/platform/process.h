// Child processes: spawned in a process group of their own, their output
// delivered line by line, killed as a whole group. No child outlives the
// client: children get a parent-death signal tied to a spawner thread that
// lives as long as the process.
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

struct SpawnSpec {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  std::vector<std::pair<std::string, std::string>> env_add;  // set on top of ours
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
  // Kills the whole process group (SIGKILL) and reaps it.
  virtual std::expected<void, std::string> kill() = 0;
};

// The receiver is called on a reader thread of the child, in order; the last
// event is Terminated.
std::expected<std::unique_ptr<ChildProcess>, std::string> spawn_child(const SpawnSpec& spec,
                                                                      std::function<void(const ChildEvent&)> receiver);

// Kills the process group of every child still alive; for the way out.
void kill_all_children();

// Kills the process group of every child not yet reaped. For the moments
// before the client ends itself with _exit (normal exits run it too).
void kill_all_children();

// The folder of the running executable.
std::filesystem::path executable_dir();

}  // namespace qm::platform
