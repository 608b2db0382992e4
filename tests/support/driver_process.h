// Runs quillmoth-driver as a child with pipes: JSON lines in, JSON lines out.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qm::test {

class DriverProcess {
 public:
  // env: variables set for the driver only (on top of ours). wrapper: a
  // command that runs the driver (its path and arguments follow), e.g. in a
  // namespace of its own; it must exec, not fork, so pid() stays the driver.
  DriverProcess(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env,
                const std::vector<std::string>& wrapper = {});
  ~DriverProcess();

  void send(const nlohmann::ordered_json& line);
  void close_input();
  // Waits (bounded) for an output line that satisfies pred; returns it.
  std::optional<nlohmann::ordered_json> wait_for(const std::function<bool(const nlohmann::ordered_json&)>& pred,
                                                 std::chrono::milliseconds bound = std::chrono::seconds(60));
  std::optional<nlohmann::ordered_json> reply(int id, std::chrono::milliseconds bound = std::chrono::seconds(60));
  std::vector<nlohmann::ordered_json> lines() const;
  // Waits (bounded) for the process to end; its status, or none. Once it
  // has ended, also for the end of its output (bounded: a process it left
  // may hold the pipes), so that stderr_text() then holds all it wrote.
  std::optional<int> wait_exit(std::chrono::milliseconds bound = std::chrono::seconds(60));
  std::string stderr_text() const;
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int in_fd_ = -1;
  std::thread out_reader_, err_reader_;
  mutable std::mutex mu_;
  std::vector<nlohmann::ordered_json> lines_;
  std::string err_;
  std::optional<int> status_;
  int open_pipes_ = 2;  // the readers not yet at the end of their pipe
};

}  // namespace qm::test
