// The stand-in harness (tests/fixtures/harness) run by the real node exactly
// as the client runs the real harness, for tests that start the harness.
//
//   qm::test::TestApp t;
//   qm::test::StandinHarness h(t);          // declare it after the TestApp
//   ASSERT_TRUE(qm::harness::spawn_qel(*t.app));
//   ASSERT_TRUE(qm::test::wait_until([&] { return t.app->state.get_status() == core::RunStatus::ready(); }));
//
// The stand-in serves 200 with a small page on 127.0.0.1 at --port, writes
// lines to stdout and stderr and obeys these variables of its environment,
// which the client passes on unchanged (set them with EnvGuard before the
// start): QM_STANDIN_EXIT_EARLY=1 (exit 3 before listening),
// QM_STANDIN_DELAY_MS=n (answer late), QM_STANDIN_NEVER_ANSWER=1 (accept,
// never reply), QM_STANDIN_GRANDCHILD=1 (start a sleeping child of its own).
// It writes what it was started with to the file named by QM_STANDIN_RECORD:
// {"cmdline":[...], "argv":[...], "execArgv":[...], "cwd":..., "pid":n,
//  "pgid":n, "grandchild_pid":n|null,
//  "env":{"QEL_HOME":..., "NUVET_RELAY_KEY":..., "MODLENS_NO_VARIANTS":...}}.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness/process.h"
#include "support/test_support.h"

namespace qm::test {

// tests/fixtures/harness; its node_modules come from scripts/setup.
std::filesystem::path standin_source_dir();

// A loopback port that nothing listens on right now and that no other test
// process gets until this one ends.
std::uint16_t free_port();

// Makes dir a runtime data folder that runs the stand-in: package.json and
// apps/cli/src/bin.ts copied, node_modules linked to the fixture's (so
// tsx/esm resolves from the working folder).
void lay_out_standin_data(const std::filesystem::path& dir);

// Links node (QM_NODE_BIN) into the App's resource folder, where the client
// looks for it.
void link_node_beside(const core::App& app);

// The stand-in's record once the file exists (bounded wait), else none.
std::optional<nlohmann::json> wait_for_standin_record(const std::filesystem::path& file,
                                                       std::chrono::milliseconds bound = std::chrono::seconds(60));

// This process's lines of the exit log at log, without their "[pid] " prefix.
std::vector<std::string> exit_log_lines(const std::filesystem::path& log);

// A process that no longer runs (no /proc entry, or a zombie).
bool process_gone(int pid);
// No running process is left in the process group.
bool process_group_gone(int pgid);
// The parent of a running process, or none.
std::optional<int> parent_of(int pid);

// A pidfd of one process, taken while it runs, so its end is waited for on
// the kernel's word instead of by polling /proc, and a reused pid cannot
// stand in for it.
class ProcessWatch {
 public:
  explicit ProcessWatch(int pid);
  ~ProcessWatch();
  ProcessWatch(ProcessWatch&& o) noexcept : pid(o.pid), fd_(std::exchange(o.fd_, -1)) {}
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;
  bool valid() const { return fd_ >= 0; }
  bool ended() const { return ended_within(std::chrono::milliseconds(0)); }
  // Waits (bounded) until the process has ended (a zombie counts as ended).
  bool ended_within(std::chrono::milliseconds bound) const;
  int pid;

 private:
  int fd_ = -1;
};
// Waits (bounded, one bound for all) until every watched process has ended.
bool all_ended_within(const std::vector<ProcessWatch>& watches, std::chrono::milliseconds bound);

// Sets the waits of harness starts for its lifetime (e.g. a few short probes
// instead of 240 half-second ones).
class StartTimingGuard {
 public:
  explicit StartTimingGuard(qm::harness::StartTiming timing) : old_(qm::harness::start_timing()) {
    qm::harness::set_start_timing(timing);
  }
  ~StartTimingGuard() { qm::harness::set_start_timing(old_); }
  StartTimingGuard(const StartTimingGuard&) = delete;
  StartTimingGuard& operator=(const StartTimingGuard&) = delete;

 private:
  qm::harness::StartTiming old_;
};

// Everything a start of the stand-in needs, for one TestApp:
//   node in resource_dir, the data folder resource_dir/qel-data, HOME at
//   root/home, TMPDIR at root/tmp (so the exit log lands there), the log
//   folder created, QM_STANDIN_RECORD at record, QEL_DEV_BASE, QEL_DEV_HOME,
//   QUILLMOTH_AUTOSTART and the QM_STANDIN_* switches unset, and config.json
//   saved with the token and a free port.
// The destructor stops the harness and waits for every start's companions,
// so the App can go away after it.
class StandinHarness {
 public:
  // With follow_wall_clock the shell's timers follow the wall clock and run
  // while the test waits; without it they run only on advance_clock.
  explicit StandinHarness(TestApp& t, std::string token = "sk-qm-standin-token", bool follow_wall_clock = true);
  // Stops on another thread while this one pumps the shell: a start's
  // companion may be waiting for the main thread to open window qel.
  // (Inline: the support library does not link the harness layer.)
  ~StandinHarness() {
    std::atomic<bool> stopped{false};
    bool drained = false;
    std::thread stopper([&] {
      drained = qm::harness::stop_harness(*t_.app);
      stopped = true;
    });
    t_.shell.pump_until([&] { return stopped.load(); }, 40000);
    stopper.join();
    pump_while_waiting(nullptr);
    EXPECT_TRUE(drained) << "a job of the App still ran";
  }
  StandinHarness(const StandinHarness&) = delete;
  StandinHarness& operator=(const StandinHarness&) = delete;

  std::uint16_t port = 0;
  std::filesystem::path data_dir;
  std::filesystem::path record;
  std::filesystem::path home;      // HOME
  std::filesystem::path exit_log;  // quillmoth-exit-debug.log below TMPDIR

  std::optional<nlohmann::json> wait_record(std::chrono::milliseconds bound = std::chrono::seconds(60)) const {
    return wait_for_standin_record(record, bound);
  }

 private:
  TestApp& t_;
  std::vector<std::unique_ptr<EnvGuard>> env_;
};

}  // namespace qm::test
