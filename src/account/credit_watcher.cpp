#include "account/credit_watcher.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "account/credit_check.h"
#include "account/credit_display.h"
#include "core/app.h"
#include "platform/tasks.h"

namespace qm::account {

namespace {

struct InFlight {
  std::mutex mu;
  std::condition_variable ended;
  int checks = 0;
};

InFlight& in_flight() {
  static InFlight* counts = new InFlight();  // outlives every blocking job
  return *counts;
}

void check(core::App& app);

// Main thread. The next wait starts only now that the check has ended, so a
// slow service never piles checks up.
void show_and_wait_again(core::App& app, const std::optional<CreditOutcome>& outcome) {
  std::lock_guard lock(app.exit_decided.mu);
  if (app.exit_decided.value) return;
  if (outcome) watcher_tick(app, outcome->tray_text, outcome->window_title, outcome->level);
  app.shell.start_timer(app.watch_interval, [&app] { check(app); });
}

// Main thread, from the timer: the requests block, so they go to the
// blocking pool, and only the outcome comes back here.
void check(core::App& app) {
  {
    std::lock_guard lock(app.exit_decided.mu);
    if (app.exit_decided.value) return;
  }
  {
    std::lock_guard lock(in_flight().mu);
    ++in_flight().checks;
  }
  platform::spawn_blocking_raw([&app] {
    std::optional<CreditOutcome> outcome;
    try {
      outcome = check_once(app);
    } catch (...) {
      // Nothing ends the watcher; an unexpected failure skips this outcome.
    }
    app.shell.run_on_main([&app, outcome = std::move(outcome)] { show_and_wait_again(app, outcome); });
    std::lock_guard lock(in_flight().mu);
    if (--in_flight().checks == 0) in_flight().ended.notify_all();
  });
}

}  // namespace

void watch_credit_balance(core::App& app) {
  app.shell.start_timer(app.watch_interval, [&app] { check(app); });
}

bool wait_for_credit_checks(std::chrono::milliseconds bound) {
  std::unique_lock lock(in_flight().mu);
  return in_flight().ended.wait_for(lock, bound, [] { return in_flight().checks == 0; });
}

}  // namespace qm::account
