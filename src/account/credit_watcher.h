#pragma once

namespace qm::core {
struct App;
}

namespace qm::account {

// Starts the watcher on the shell's timer: the wait of app.watch_interval,
// then a check as one of the App's jobs whose outcome is shown on the main
// thread, then the next wait, again and again until the exit is decided
// (core::decide_exit cancels the pending wait and refuses new jobs). It
// keeps no thread of its own; its checks drain with the App's jobs.
void watch_credit_balance(qm::core::App& app);

}  // namespace qm::account
