/*
 * Implements a Shell entirely in memory, with all mutable state in Impl behind one mutex. Test
 * inputs such as the deliver_* calls, advance_clock and request_exit become closures on a queue,
 * which pump() drains on the thread that last claimed the main role. run() alternates pump() with
 * a condition-variable wait until a run event ends the loop. Window and tray changes are applied
 * under the lock, recorded when keep_records is set, and passed to the on_* callbacks only after
 * the lock is released. Timers sit in a multimap keyed by due time on the shell's own clock.
 */
#include "platform/memory/memory_shell.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "base/try.h"
#include "platform/external_links.h"

namespace qm::platform {

// One subscription made through subscribe. unsubscribe removes an entry only when its id, event
// and window label all match.
struct PageListener {
  std::int64_t id = 0;
  std::string event;
  std::string window_label;
  std::int64_t handler = 0;
};

// Apart from the atomics, every field is read and written only while m is held.
struct MemoryShell::Impl {
  mutable std::mutex m;
  std::condition_variable cv;
  // Main-thread work in posting order; pump() always takes from the front.
  std::deque<std::function<void()>> queue;
  // Atomic because on_main() compares against it from any thread, while pump, start and
  // start_adopted overwrite it.
  std::atomic<std::thread::id> main_thread{std::this_thread::get_id()};
  // Set while a pump drains the queue, so a nested pump() returns at once.
  std::atomic<bool> pumping{false};
  // Written by handle_run_event and read by run_impl to leave its loop and return the code.
  // start_adopted clears it so a later launch does not end immediately.
  bool loop_ended = false;
  int exit_code = 0;

  std::map<std::string, MemoryWindow, std::less<>> windows;
  std::optional<TraySpec> tray;
  // Test switch: while set, set_menu_item_text fails before it looks up the tray or item.
  bool tray_text_fails = false;
  std::optional<Monitor> monitor = Monitor{1920, 1080, 1};

  // These record vectors grow only while keep_records is set; the accessors below return copies of
  // them.
  std::vector<RecordedWindowOp> ops;
  std::vector<RecordedEvent> events;
  std::vector<int> exits;
  std::vector<std::string> urls;
  std::vector<PageListener> page_listeners;
  std::int64_t next_listener_id = 1;

  // Virtual time, starting at 0. Every write goes through std::max, so it never moves backwards.
  std::chrono::milliseconds clock{0};
  std::atomic<bool> real_time{false};
  // In real-time mode, now() is max(clock, time since origin + skew). Example: if follow_real_time
  // is called at clock 300, skew becomes 300, so 50 ms later now() gives 350. A later
  // advance_clock(1000) makes skew 1300, so at 60 ms elapsed now() gives 1360.
  std::chrono::steady_clock::time_point origin;
  std::chrono::milliseconds skew{0};  // advances made while following the wall clock
  struct Timer {
    TimerId id = 0;
    std::function<void()> work;
  };
  // Entries with equal due times stay in insertion order, so timers due at the same moment run in
  // the order they were started.
  std::multimap<std::chrono::milliseconds, Timer> timers;
  // Ids start at 1 and are consumed even when start_timer is given no work.
  TimerId next_timer = 1;

  bool on_main() const { return std::this_thread::get_id() == main_thread.load(); }
  // Under m.
  std::chrono::milliseconds now() {
    // The max keeps times already reached through timers or advance_clock from being undone by a
    // smaller wall-clock reading.
    if (real_time.load()) {
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - origin);
      clock = std::max(clock, elapsed + skew);
    }
    return clock;
  }
};

namespace {

// Text recorded for a "create" op: the AppPage path, otherwise the url of the content read as
// ExternalUrl.
std::string page_or_url(const WindowSpec& spec) {
  if (auto* page = std::get_if<AppPage>(&spec.content)) return page->path;
  return std::get<ExternalUrl>(spec.content).url;
}

}  // namespace

MemoryShell::MemoryShell() : impl_(std::make_unique<Impl>()) {}
MemoryShell::~MemoryShell() = default;

// ---- main thread -------------------------------------------------------

void MemoryShell::pump() {
  // Claiming the main role on every call lets a test drive the shell from whichever thread calls
  // pump().
  impl_->main_thread = std::this_thread::get_id();
  // Nested calls (work that delivers more input) leave the queue to the
  // outer loop, which keeps the order of a real event loop.
  if (impl_->pumping.exchange(true)) return;
  // Each turn first runs due wall-clock timers, then at most one queued item. An empty queue ends
  // the loop only when no timer ran in that turn, since timer work may have queued items or
  // started timers that are already due.
  for (;;) {
    const bool timers_ran = impl_->real_time.load() && run_timers_until(std::nullopt);
    std::function<void()> work;
    {
      std::lock_guard lock(impl_->m);
      if (impl_->queue.empty()) {
        if (timers_ran) continue;
        break;
      }
      work = std::move(impl_->queue.front());
      impl_->queue.pop_front();
    }
    // Failures are logged and swallowed, so one bad item neither stops the rest nor leaves pumping
    // set.
    try {
      work();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "main-thread work failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "main-thread work failed\n");
    }
  }
  impl_->pumping = false;
}

// Checks pred after each pump and otherwise waits for queued work, up to 5 ms at a time and never
// past the deadline. With timeout_ms 0 it pumps once, checks pred once, and returns false if pred
// does not hold.
bool MemoryShell::pump_until(const std::function<bool()>& pred, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    pump();
    if (pred()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::unique_lock lock(impl_->m);
    // The 5 ms cap rechecks predicates that other threads change without posting, and lets
    // real-time timers fall due.
    impl_->cv.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(5)),
                         [&] { return !impl_->queue.empty(); });
  }
}

void MemoryShell::post_impl(std::function<void()> work) {
  // Notified under the lock: once the work has run, the poster is done with
  // the shell, so a test may drop the shell right after it saw the work.
  std::lock_guard lock(impl_->m);
  impl_->queue.push_back(std::move(work));
  // Wakes both run_impl and pump_until, whichever is waiting.
  impl_->cv.notify_all();
}

bool MemoryShell::on_main_thread_impl() const { return impl_->on_main(); }

// Queues an input; when the caller is the main thread and no pump is
// running, it is handled at once.
void MemoryShell::post(std::function<void()> work) {
  post_impl(std::move(work));
  // Off the main thread, or inside a running pump, the item waits for the outer pump loop.
  if (impl_->on_main() && !impl_->pumping) pump();
}

std::expected<void, std::string> MemoryShell::start(RunConfig config) {
  impl_->main_thread = std::this_thread::get_id();
  adopt_config(std::move(config));
  return start_adopted();
}

// A main window is created only when its label is non-empty. A creation failure returns before
// setup runs, and setup's result becomes the result of the launch.
std::expected<void, std::string> MemoryShell::start_adopted() {
  impl_->main_thread = std::this_thread::get_id();
  {
    std::lock_guard lock(impl_->m);
    impl_->loop_ended = false;
  }
  if (!config().main_window.label.empty()) {
    QM_TRY(create_window(config().main_window));
  }
  if (config().setup) return config().setup();
  return {};
}

// A failed launch returns 1 without entering the loop. In real-time mode the wait wakes every 5
// ms, so the next pump can run due timers even when nothing was posted.
int MemoryShell::run_impl() {
  if (auto started = start_adopted(); !started) {
    std::fprintf(stderr, "error while running application: setup failed: %s\n", started.error().c_str());
    return 1;
  }
  for (;;) {
    pump();
    std::unique_lock lock(impl_->m);
    if (impl_->loop_ended) break;
    auto woken = [&] { return !impl_->queue.empty() || impl_->loop_ended; };
    if (impl_->real_time.load()) impl_->cv.wait_for(lock, std::chrono::milliseconds(5), woken);
    else impl_->cv.wait(lock, woken);
    // After waking, the loop leaves only if nothing is queued. Otherwise the next pump runs the
    // queued items, and the check under the lock then ends the loop.
    if (impl_->loop_ended && impl_->queue.empty()) break;
  }
  end_main_loop();
  std::lock_guard lock(impl_->m);
  return impl_->exit_code;
}

// Runs the run-event handler on the main thread; an exit or exit request
// that went through it ends run().
void MemoryShell::handle_run_event(const RunEvent& event) {
  // The handler runs before loop_ended is set, and the code runs for every event kind. An event
  // without a code ends the loop with exit code 0.
  if (config().on_run_event) config().on_run_event(event);
  {
    std::lock_guard lock(impl_->m);
    impl_->loop_ended = true;
    impl_->exit_code = event.code.value_or(0);
  }
  impl_->cv.notify_all();
}

// The code is recorded and on_exit_request is called at once on the calling thread. Only the
// ending of the loop goes through post, so when called on the main thread outside a pump it
// happens before this returns.
void MemoryShell::request_exit(int code) {
  {
    std::lock_guard lock(impl_->m);
    impl_->exits.push_back(code);
  }
  if (on_exit_request) on_exit_request(code);
  post([this, code] {
    handle_run_event(RunEvent{RunEventKind::ExitRequested, code});
  });
}

void MemoryShell::deliver_run_event(RunEvent event) {
  post([this, event] { handle_run_event(event); });
}

// ---- windows -------------------------------------------------------------

std::expected<void, std::string> MemoryShell::create_window_impl(const WindowSpec& spec) {
  // The op is built before locking, so page_or_url runs without holding m.
  RecordedWindowOp op{spec.label, "create", page_or_url(spec), spec};
  {
    std::lock_guard lock(impl_->m);
    // A duplicate label fails without recording anything and without calling on_window_op.
    if (impl_->windows.contains(spec.label))
      return std::unexpected("a window with the label `" + spec.label + "` already exists");
    MemoryWindow w;
    w.spec = spec;
    // visible and title are copies that later show, hide and title ops change, while spec keeps
    // the values the window was created with.
    w.visible = spec.visible;
    w.title = spec.title;
    impl_->windows.emplace(spec.label, std::move(w));
    if (keep_records) impl_->ops.push_back(op);
  }
  if (on_window_op) on_window_op(op);
  return {};
}

bool MemoryShell::window_exists_impl(std::string_view label) {
  std::lock_guard lock(impl_->m);
  return impl_->windows.find(label) != impl_->windows.end();
}

// Applies change to an existing window and records op; nothing for a
// missing window.
void MemoryShell::record_op(const std::string& label, const char* name, std::string text,
                            const std::function<void(MemoryWindow&)>& change) {
  RecordedWindowOp op{label, name, std::move(text), std::nullopt};
  {
    std::lock_guard lock(impl_->m);
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) return;
    // change runs under m, so it must not call back into the shell.
    change(it->second);
    if (keep_records) impl_->ops.push_back(op);
  }
  // Called after the lock is released, so the callback may call into the shell.
  if (on_window_op) on_window_op(op);
}

void MemoryShell::window_op_impl(const std::string& label, WindowOp op) {
  // Focus and Recall change no window state; they leave only a record.
  switch (op) {
    case WindowOp::Show: return record_op(label, "show", "", [](MemoryWindow& w) { w.visible = true; });
    case WindowOp::Hide: return record_op(label, "hide", "", [](MemoryWindow& w) { w.visible = false; });
    case WindowOp::Unminimize: return record_op(label, "unminimize", "", [](MemoryWindow& w) { w.minimized = false; });
    case WindowOp::Focus: return record_op(label, "focus", "", [](MemoryWindow&) {});
    case WindowOp::Recall: return record_op(label, "recall", "", [](MemoryWindow&) {});
  }
}

void MemoryShell::set_window_title_impl(const std::string& label, const std::string& title) {
  record_op(label, "title", title, [&title](MemoryWindow& w) { w.title = title; });
}

// A listener added for an unknown label is silently dropped.
void MemoryShell::add_window_listener_impl(const std::string& label, WindowListener listener) {
  std::lock_guard lock(impl_->m);
  auto it = impl_->windows.find(label);
  if (it != impl_->windows.end()) it->second.listeners.push_back(std::move(listener));
}

// Listeners are copied out so they can be called without the lock. They all share one close event,
// so any one of them can veto the close by setting prevent_close.
void MemoryShell::deliver_close(const std::string& label) {
  post([this, label] {
    std::vector<WindowListener> listeners;
    {
      std::lock_guard lock(impl_->m);
      auto it = impl_->windows.find(label);
      if (it == impl_->windows.end()) return;
      listeners = it->second.listeners;
    }
    WindowEvent close{WindowEventKind::CloseRequested, false};
    for (auto& l : listeners) l(close);
    if (close.prevent_close) return;

    RecordedWindowOp op{label, "close", "", std::nullopt};
    bool last = false;
    {
      std::lock_guard lock(impl_->m);
      // A zero count means a listener, or work run in between, already removed the window; nothing
      // is recorded then.
      if (impl_->windows.erase(label) == 0) return;
      if (keep_records) impl_->ops.push_back(op);
      last = impl_->windows.empty();
    }
    if (on_window_op) on_window_op(op);
    WindowEvent destroyed{WindowEventKind::Destroyed, false};
    // Destroyed goes to the same copied listeners even though the window is already gone from the
    // map.
    for (auto& l : listeners) l(destroyed);
    // A desktop shell asks to exit, without a code, when its last window is gone.
    if (last) handle_run_event(RunEvent{RunEventKind::ExitRequested, std::nullopt});
  });
}

// ---- tray ----------------------------------------------------------------

std::expected<void, std::string> MemoryShell::create_tray(TraySpec spec) {
  // Only one tray may exist; the error for a second tray names the id of the existing one.
  std::lock_guard lock(impl_->m);
  if (impl_->tray) return std::unexpected("a tray icon with the id `" + impl_->tray->id + "` already exists");
  impl_->tray = std::move(spec);
  return {};
}

// Only the first item with a matching id is updated, and on_tray_text is called only after a
// successful update.
std::expected<void, std::string> MemoryShell::set_menu_item_text(std::string_view tray_id, std::string_view item_id,
                                                                 std::string_view text) {
  {
    std::lock_guard lock(impl_->m);
    if (impl_->tray_text_fails) return std::unexpected(std::string("menu item text could not be set"));
    if (!impl_->tray || impl_->tray->id != tray_id)
      return std::unexpected("tray icon `" + std::string(tray_id) + "` not found");
    auto& items = impl_->tray->items;
    auto it = std::find_if(items.begin(), items.end(), [&](const MenuItem& i) { return i.id == item_id; });
    if (it == items.end()) return std::unexpected("menu item `" + std::string(item_id) + "` not found");
    it->text = std::string(text);
  }
  if (on_tray_text) on_tray_text(std::string(item_id), std::string(text));
  return {};
}

void MemoryShell::deliver_menu(const std::string& item_id) {
  // The handler is read when the work runs, not when the click is delivered. With no tray, or no
  // on_menu handler, the click does nothing.
  post([this, item_id] {
    std::function<void(const std::string&)> handler;
    {
      std::lock_guard lock(impl_->m);
      if (impl_->tray) handler = impl_->tray->on_menu;
    }
    if (handler) handler(item_id);
  });
}

void MemoryShell::deliver_tray(TrayIconEvent event) {
  // Same pattern as deliver_menu: the handler is copied under the lock and called outside it.
  post([this, event] {
    std::function<void(TrayIconEvent)> handler;
    {
      std::lock_guard lock(impl_->m);
      if (impl_->tray) handler = impl_->tray->on_icon;
    }
    if (handler) handler(event);
  });
}

// ---- events, commands -----------------------------------

void MemoryShell::emit(std::string_view event, const OrderedJson& payload) {
  RecordedEvent rec{std::string(event), payload};
  {
    std::lock_guard lock(impl_->m);
    if (keep_records) impl_->events.push_back(rec);
  }
  if (on_event) on_event(rec);
}

void MemoryShell::deliver_invoke(Invocation inv) {
  // The config is written by start() on the main thread, where this runs.
  post([this, inv = std::move(inv)]() mutable { route_invocation(*this, std::move(inv)); });
}

// Never fails here. Ids increase from 1 and are not reused, even after unsubscribe.
std::expected<std::int64_t, std::string> MemoryShell::subscribe(std::string_view window_label, std::string event,
                                                                std::int64_t handler) {
  std::lock_guard lock(impl_->m);
  std::int64_t id = impl_->next_listener_id++;
  impl_->page_listeners.push_back({id, std::move(event), std::string(window_label), handler});
  return id;
}

void MemoryShell::unsubscribe(std::string_view window_label, std::string_view event, std::int64_t id) {
  std::lock_guard lock(impl_->m);
  std::erase_if(impl_->page_listeners, [&](const PageListener& l) {
    return l.id == id && l.event == event && l.window_label == window_label;
  });
}

// ---- timers ----------------------------------------------------------------

TimerId MemoryShell::start_timer(std::chrono::milliseconds delay, std::function<void()> work) {
  std::lock_guard lock(impl_->m);
  const TimerId id = impl_->next_timer++;
  if (!work) return id;
  impl_->timers.emplace(impl_->now() + std::max(delay, std::chrono::milliseconds(0)), Impl::Timer{id, std::move(work)});
  return id;
}

// An unknown id, or the id of a timer that already ran, removes nothing.
void MemoryShell::cancel_timer(TimerId id) {
  std::lock_guard lock(impl_->m);
  std::erase_if(impl_->timers, [id](const auto& entry) { return entry.second.id == id; });
}

void MemoryShell::advance_clock(std::chrono::milliseconds by) {
  // The target is computed when the work runs, not when it is posted. Example: at clock 0 with
  // timers at 100 and 300, advancing by 200 runs the first timer at clock 100 and leaves the clock
  // at 200. The second timer stays pending.
  post([this, by] {
    std::chrono::milliseconds target;
    {
      std::lock_guard lock(impl_->m);
      target = impl_->now() + by;
      // Adding the step to skew keeps the advance in effect once the clock follows steady_clock.
      impl_->skew += by;
    }
    run_timers_until(target);
    std::lock_guard lock(impl_->m);
    impl_->clock = std::max(impl_->clock, target);
  });
}

// A second call does nothing. Setting skew to the current clock makes real time continue from the
// virtual time already reached, not from 0.
void MemoryShell::follow_real_time() {
  std::lock_guard lock(impl_->m);
  if (impl_->real_time.load()) return;
  impl_->origin = std::chrono::steady_clock::now();
  impl_->skew = impl_->clock;
  impl_->real_time = true;
}

bool MemoryShell::run_timers_until(std::optional<std::chrono::milliseconds> target) {
  // Due timers run in the order of their times (equal times: in the order
  // they were started), each with the clock at its own time; a timer that
  // one of them starts runs in this turn too when it falls due in it.
  bool ran = false;
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(impl_->m);
      // A fixed target is used as given. Without one, now() is read again each turn, so timers
      // that fall due while earlier ones run are also run.
      const auto until = target ? *target : impl_->now();
      auto next = impl_->timers.begin();
      if (next == impl_->timers.end() || next->first > until) return ran;
      // The clock moves to this timer's own due time before its work runs. clock() inside the work
      // reads that time, and timers it starts are scheduled from it.
      impl_->clock = std::max(impl_->clock, next->first);
      work = std::move(next->second.work);
      // The entry is erased before the work runs, so the work cannot run twice and cancelling its
      // own id inside the work is harmless.
      impl_->timers.erase(next);
    }
    ran = true;
    try {
      work();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "timer work failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "timer work failed\n");
    }
  }
}

std::chrono::milliseconds MemoryShell::clock() const {
  std::lock_guard lock(impl_->m);
  // now() may advance the stored clock in real-time mode; this const method can do so because the
  // state is reached through impl_.
  return impl_->now();
}

std::vector<std::chrono::milliseconds> MemoryShell::pending_timers() const {
  std::lock_guard lock(impl_->m);
  std::vector<std::chrono::milliseconds> out;
  // Listed in multimap order: earliest first, with ties in the order the timers were started.
  for (const auto& [due, work] : impl_->timers) out.push_back(due);
  return out;
}

// ---- the rest --------------------------------------------------------------

std::optional<Monitor> MemoryShell::primary_monitor() {
  std::lock_guard lock(impl_->m);
  return impl_->monitor;
}

std::expected<void, std::string> MemoryShell::open_url(std::string_view url) {
  // Nothing is opened; the URL is only checked with check_external_uri and then recorded.
  QM_TRY(check_external_uri(url));
  std::lock_guard lock(impl_->m);
  impl_->urls.emplace_back(url);
  return {};
}

void MemoryShell::set_primary_monitor(std::optional<Monitor> monitor) {
  std::lock_guard lock(impl_->m);
  impl_->monitor = monitor;
}

void MemoryShell::set_tray_text_fails(bool fails) {
  std::lock_guard lock(impl_->m);
  impl_->tray_text_fails = fails;
}

std::vector<RecordedWindowOp> MemoryShell::window_ops() const {
  std::lock_guard lock(impl_->m);
  return impl_->ops;
}

std::vector<RecordedEvent> MemoryShell::events() const {
  std::lock_guard lock(impl_->m);
  return impl_->events;
}

std::vector<int> MemoryShell::exit_requests() const {
  std::lock_guard lock(impl_->m);
  return impl_->exits;
}

std::vector<std::string> MemoryShell::opened_urls() const {
  std::lock_guard lock(impl_->m);
  return impl_->urls;
}

std::optional<MemoryWindow> MemoryShell::window(const std::string& label) const {
  std::lock_guard lock(impl_->m);
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return std::nullopt;
  // Returns a copy of the whole window, including its listeners.
  return it->second;
}

std::optional<std::string> MemoryShell::tray_item_text(const std::string& item_id) const {
  std::lock_guard lock(impl_->m);
  // nullopt means either that there is no tray or that no item has this id.
  if (!impl_->tray) return std::nullopt;
  for (const auto& i : impl_->tray->items)
    if (i.id == item_id) return i.text;
  return std::nullopt;
}

std::vector<MenuItem> MemoryShell::tray_items() const {
  std::lock_guard lock(impl_->m);
  if (!impl_->tray) return {};
  return impl_->tray->items;
}

std::vector<std::pair<std::int64_t, std::string>> MemoryShell::page_listeners() const {
  std::lock_guard lock(impl_->m);
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (const auto& l : impl_->page_listeners) out.emplace_back(l.id, l.event);
  return out;
}

}  // namespace qm::platform
