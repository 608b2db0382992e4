#pragma once

#include <chrono>

namespace qm::core {
struct App;
}

namespace qm::account {

// Starts the watcher on the shell's timer: the wait of app.watch_interval,
// then a check on the blocking pool whose outcome is shown on the main
// thread, then the next wait, again and again until the exit is decided
// (core::decide_exit). It keeps no thread of its own.
void watch_credit_balance(qm::core::App& app);

// Waits (bounded) until no check is in flight; true when none is. A check
// uses its App and shell, so tests end them before tearing those down.
bool wait_for_credit_checks(std::chrono::milliseconds bound);

}  // namespace qm::account
