#pragma once

namespace qm::core {
struct App;
}

namespace qm::account {

// Runs until the process ends (or stop_credit_watcher): the sleep of
// app.watch_interval, then a check, again and again.
void watch_credit_balance(qm::core::App& app);
// Wakes the sleeping watcher and lets it end; for shutdown and tests.
void stop_credit_watcher();
// Clears an earlier stop so a later watch_credit_balance runs; for tests.
void rearm_credit_watcher();

}  // namespace qm::account
