#include "account/credit_watcher.h"

#include <optional>

#include "account/credit_check.h"
#include "account/credit_display.h"
#include "core/app.h"

namespace qm::account {

namespace {

void check(core::App& app);

// Under exit_decided.mu, the exit not decided: the next wait, whose id
// decide_exit cancels.
void wait_again(core::App& app) {
  app.watch_timer = app.shell.start_timer(app.watch_interval, [&app] { check(app); });
}

// Main thread. The next wait starts only now that the check has ended, so a
// slow service never piles checks up.
void show_and_wait_again(core::App& app, const std::optional<CreditOutcome>& outcome) {
  std::lock_guard lock(app.exit_decided.mu);
  // The check was running when the exit was decided: nothing follows it.
  if (app.exit_decided.value) return;
  if (outcome) watcher_tick(app, outcome->tray_text, outcome->window_title, outcome->level);
  wait_again(app);
}

// Main thread, from the timer: the requests block, so they go to the App's
// jobs, and only the outcome comes back here. Once the exit is decided the
// jobs refuse it, and the watcher ends: nobody waits for its outcome.
void check(core::App& app) {
  {
    std::lock_guard lock(app.exit_decided.mu);
    app.watch_timer.reset();
  }
  (void)app.jobs.spawn([&app] {
    std::optional<CreditOutcome> outcome;
    try {
      outcome = check_once(app);
    } catch (...) {
      // Nothing ends the watcher; an unexpected failure skips this outcome.
    }
    app.shell.run_on_main([&app, outcome = std::move(outcome)] { show_and_wait_again(app, outcome); });
  });
}

}  // namespace

void watch_credit_balance(core::App& app) {
  std::lock_guard lock(app.exit_decided.mu);
  if (!app.exit_decided.value) wait_again(app);
}

}  // namespace qm::account
