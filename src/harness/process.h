// Starting, watching, probing and stopping the harness child.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process/process.h"
#include "platform/shell.h"

namespace qm::core {
struct App;
}

namespace qm::harness {

// The one operation that (re)starts the harness.
std::expected<void, std::string> spawn_qel(qm::core::App& app);
// Takes the child out of the state and kills it; never fails.
void kill_child(qm::core::App& app);
// A plain HTTP/1.0 GET / on 127.0.0.1:port answered with the status line
// "HTTP/1.x 200" in its first 64 bytes; never by a connection to itself.
bool probe_qel_port(std::uint16_t port);
// The autostart of the setup hook: runs only when QUILLMOTH_AUTOSTART exists.
void autostart(qm::core::App& app);

// The companions of one start: the child's output job (which calls the
// receiver below) and the readiness wait, both jobs of the App. Each belongs
// to the start that took `generation` from QelState::start_generation and
// changes nothing once a newer start exists.
//
// The child of one start has ended: set by its watcher, read by its
// readiness wait, which then ends (whatever answers on the port after that is
// not this start's harness).
struct ChildEnd {
  std::atomic<bool> ended{false};
  std::mutex mu;                             // guards next_tick against the end
  std::optional<platform::TimerId> next_tick;  // the readiness wait's pending timer
};

// The receiver of the child's events: output lines go to qel-server.log in the
// log folder (only while that folder exists); an end of the child while the
// status is not Ready is reported.
std::function<void(const platform::ChildEvent&)> watch_qel_process(qm::core::App& app, std::uint64_t generation,
                                                                   std::shared_ptr<ChildEnd> end);
// The readiness wait: a first probe at once, then one probe per tick of a
// shell timer, each probe one of the App's jobs, until the port answers, the
// probes run out, the child ends or a newer start exists.
void start_readiness_wait(qm::core::App& app, std::uint16_t port, std::uint64_t generation,
                          std::shared_ptr<ChildEnd> end);
// Shows window `qel` on the harness's address, creating it on first use, and
// hides window `main`.
void open_qel_window(qm::core::App& app, std::uint16_t port);
// The close listener of window `qel`: stops the child and ends the client.
void on_qel_window_close(qm::core::App& app);

// Kills the child and waits (bounded) until no job of the App runs; true
// when none does. For the orderly end of an App that is not the process's
// last word: tests, before their App goes away.
bool stop_harness(qm::core::App& app);

// Waits of a start. Tests shorten them; the client never changes them.
struct StartTiming {
  int probes = 240;
  std::chrono::milliseconds probe_pause{500};
  std::chrono::milliseconds second_stop_pause{500};
};
StartTiming start_timing();
void set_start_timing(const StartTiming& timing);

// Debug renderings for the exit log: Ok(()) / Err("text") with the text
// quoted and escaped.
std::string debug_quoted(std::string_view text);
std::string debug_outcome(const std::expected<void, std::string>& outcome);

}  // namespace qm::harness
