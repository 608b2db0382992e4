// Carrying work to the GTK main loop, and ending it.
#include <algorithm>
#include <cstdio>

#include "platform/gtk/shell_state.h"

namespace qm::platform::gtk {

namespace {

gboolean run_posted(gpointer data) {
  auto* work = static_cast<std::function<void()>*>(data);
  try {
    (*work)();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "shell: main-thread work failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "shell: main-thread work failed\n");
  }
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

bool on_main_thread(const ShellState& st) { return std::this_thread::get_id() == st.main_thread; }

void post_to_main(std::function<void()> work) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)), free_posted);
}

namespace {

struct Timer {
  ShellState* st;
  guint id = 0;
  std::function<void()> work;
};

gboolean fire_timer(gpointer data) {
  auto* timer = static_cast<Timer*>(data);
  {
    // Also waits until start_main_timer has noted the id.
    std::lock_guard lock(timer->st->timers_mutex);
    if (timer->st->timers.erase(timer->id) == 0) return G_SOURCE_REMOVE;  // cancelled
  }
  return run_posted(&timer->work);
}

void free_timer(gpointer data) { delete static_cast<Timer*>(data); }

}  // namespace

guint start_main_timer(ShellState& st, std::chrono::milliseconds delay, std::function<void()> work) {
  auto ms = std::clamp<std::chrono::milliseconds::rep>(delay.count(), 0, G_MAXUINT);
  auto* timer = new Timer{&st, 0, std::move(work)};
  std::lock_guard lock(st.timers_mutex);
  timer->id = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms), fire_timer, timer, free_timer);
  st.timers.insert(timer->id);
  return timer->id;
}

void cancel_main_timer(ShellState& st, guint id) {
  // Under the lock: a source still in the set has not fired, so it still
  // exists and removing it is safe; the loop does not hold its own lock
  // while a callback waits for this one.
  std::lock_guard lock(st.timers_mutex);
  if (st.timers.erase(id) == 0) return;
  g_source_remove(id);
}

void run_or_post(ShellState& st, std::function<void()> work) {
  // Before run() GTK is not initialised yet, so even the main thread queues.
  if (on_main_thread(st) && st.phase.load() != Phase::NotStarted) {
    work();
  } else {
    post_to_main(std::move(work));
  }
}

void quit_loop(ShellState& st, int code) {
  st.exit_code = code;
  st.quit_requested = true;
  if (gtk_main_level() > 0) gtk_main_quit();
}

void raise_run_event(ShellState& st, const RunEvent& event) {
  if (st.exit_handled) return;
  st.exit_handled = true;
  const auto& handler = st.shell->config().on_run_event;
  if (!handler) return;
  try {
    handler(event);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "shell: run-event handler failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "shell: run-event handler failed\n");
  }
}

}  // namespace qm::platform::gtk
