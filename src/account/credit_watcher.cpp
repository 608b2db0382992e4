#include "account/credit_watcher.h"

#include <condition_variable>
#include <mutex>

#include "account/credit_check.h"
#include "account/credit_display.h"
#include "core/app.h"

namespace qm::account {

namespace {

std::mutex g_mu;
std::condition_variable g_cv;
bool g_stopped = false;

// False once stopped; else true after the full interval.
bool sleep_interval(std::chrono::milliseconds interval) {
  std::unique_lock lock(g_mu);
  return !g_cv.wait_for(lock, interval, [] { return g_stopped; });
}

bool stopped() {
  std::lock_guard lock(g_mu);
  return g_stopped;
}

}  // namespace

void watch_credit_balance(core::App& app) {
  while (sleep_interval(app.watch_interval)) {
    CreditOutcome outcome;
    try {
      outcome = check_once(app);
    } catch (const std::exception&) {
      // Nothing ends the watcher; an unexpected failure skips this check.
      continue;
    }
    if (stopped()) return;
    watcher_tick(app, outcome.tray_text, outcome.window_title, outcome.level);
  }
}

void stop_credit_watcher() {
  {
    std::lock_guard lock(g_mu);
    g_stopped = true;
  }
  g_cv.notify_all();
}

void rearm_credit_watcher() {
  std::lock_guard lock(g_mu);
  g_stopped = false;
}

}  // namespace qm::account
