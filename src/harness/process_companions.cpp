// The two companions of a start: the watcher of the child's events and the
// readiness wait, both jobs of the App. Both belong to one start (its generation) and fall silent
// once a newer start exists, so a restart's stopped child cannot report
// itself over the new start.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/fd_io.h"
#include "base/text.h"
#include "core/app.h"
#include "harness/process.h"

namespace qm::harness {

namespace fs = std::filesystem;

namespace {

struct TimingSlot {
  std::mutex mu;
  StartTiming value;
};

TimingSlot& timing_slot() {
  static TimingSlot* slot = new TimingSlot;
  return *slot;
}

bool superseded(const core::QelState& state, std::uint64_t generation) {
  return state.start_generation.load() != generation;
}

// The folder is never created: while it is missing, the line is lost.
void append_output_line(const core::App& app, std::string_view bytes) {
  const fs::path file = app.folders.log_dir.empty() ? fs::path("qel-server.log") : app.folders.log_dir / "qel-server.log";
  std::string line = base::lossy_utf8(bytes);
  line += '\n';
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)base::write_all(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

StartTiming start_timing() {
  std::lock_guard lock(timing_slot().mu);
  return timing_slot().value;
}

void set_start_timing(const StartTiming& t) {
  std::lock_guard lock(timing_slot().mu);
  timing_slot().value = t;
}

std::function<void(const platform::ChildEvent&)> watch_qel_process(core::App& app, std::uint64_t generation,
                                                                   std::shared_ptr<ChildEnd> end) {
  return [&app, generation, end](const platform::ChildEvent& event) {
    switch (event.kind) {
      case platform::ChildEventKind::Stdout:
      case platform::ChildEventKind::Stderr:
        append_output_line(app, event.data);
        break;
      case platform::ChildEventKind::Error:
        break;
      case platform::ChildEventKind::Terminated: {
        {
          std::lock_guard lock(app.state.status.mu);
          if (!superseded(app.state, generation) && app.state.status.value.kind != core::RunStatus::Kind::Ready) {
            app.state.status.value = core::RunStatus::error("QEL 进程意外退出");
          }
          end->ended = true;
        }
        // The wait is over: its pending tick never fires, and none follows.
        std::optional<platform::TimerId> tick;
        {
          std::lock_guard lock(end->mu);
          tick = std::exchange(end->next_tick, std::nullopt);
        }
        if (tick) app.shell.cancel_timer(*tick);
        break;
      }
    }
  };
}

namespace {

struct ReadinessWait {
  core::App& app;
  std::uint16_t port;
  std::uint64_t generation;
  std::shared_ptr<ChildEnd> end;
  int probes_left;
  std::chrono::milliseconds pause;
};

void probe_once(const std::shared_ptr<ReadinessWait>& wait);

// Refused only once the exit is decided: nobody waits for the start then.
void post_probe(const std::shared_ptr<ReadinessWait>& wait) {
  (void)wait->app.jobs.spawn([wait] { probe_once(wait); });
}

void schedule_tick(const std::shared_ptr<ReadinessWait>& wait) {
  std::lock_guard lock(wait->end->mu);
  // Checked under the lock the child's end takes: a tick started after it
  // would never be cancelled.
  if (wait->end->ended.load()) return;
  wait->end->next_tick = wait->app.shell.start_timer(wait->pause, [wait] {
    {
      std::lock_guard lock(wait->end->mu);
      wait->end->next_tick.reset();
    }
    post_probe(wait);
  });
}

void probe_once(const std::shared_ptr<ReadinessWait>& wait) {
  core::App& app = wait->app;
  // Once this start's child has ended, an answer on the port comes from some
  // other process: the wait is over, and the watcher has told the status.
  auto over = [&] { return superseded(app.state, wait->generation) || wait->end->ended.load(); };
  if (over()) return;
  if (probe_qel_port(wait->port)) {
    bool current = false;
    {
      std::lock_guard lock(app.state.status.mu);
      current = !over();
      if (current) app.state.status.value = core::RunStatus::ready();
    }
    if (current) open_qel_window(app, wait->port);
    return;
  }
  if (--wait->probes_left > 0) {
    schedule_tick(wait);
    return;
  }
  std::lock_guard lock(app.state.status.mu);
  if (!over()) app.state.status.value = core::RunStatus::error("启动超时");
}

}  // namespace

void start_readiness_wait(core::App& app, std::uint16_t port, std::uint64_t generation,
                          std::shared_ptr<ChildEnd> end) {
  const StartTiming t = start_timing();
  if (t.probes <= 0) return;
  post_probe(std::make_shared<ReadinessWait>(
      ReadinessWait{app, port, generation, std::move(end), t.probes, t.probe_pause}));
}

bool stop_harness(core::App& app) {
  // The child's end cancels its readiness wait's tick, and its output job ends with it.
  kill_child(app);
  return app.jobs.drain(std::chrono::seconds(30));
}

}  // namespace qm::harness
