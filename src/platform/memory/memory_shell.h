// In-memory shell: records every window operation, title, tray text, emitted
// event and exit request, and lets a test deliver menu clicks, tray clicks,
// close requests, invocations and run events. Work handed to the main thread
// runs on the thread that drives run() (or pump()).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace qm::platform {

struct RecordedWindowOp {
  std::string label;
  // "create" | "show" | "hide" | "unminimize" | "focus" | "title" | "recall" | "close";
  // recorded only for windows that exist.
  std::string op;
  std::string text;  // create: page path or URL; title: the title
  std::optional<WindowSpec> spec;  // create only
};

struct RecordedEvent {
  std::string event;
  OrderedJson payload;
};

struct MemoryWindow {
  WindowSpec spec;
  bool visible = false;
  bool minimized = false;
  std::string title;
  std::vector<WindowListener> listeners;
};

class MemoryShell : public Shell {
 public:
  MemoryShell();
  ~MemoryShell() override;

  std::expected<void, std::string> create_tray(TraySpec spec) override;
  std::expected<void, std::string> set_menu_item_text(std::string_view tray_id, std::string_view item_id,
                                                      std::string_view text) override;
  void emit(std::string_view event, const OrderedJson& payload) override;
  std::expected<std::int64_t, std::string> subscribe(std::string_view window_label, std::string event,
                                                     std::int64_t handler) override;
  void unsubscribe(std::string_view window_label, std::string_view event, std::int64_t id) override;
  // On the shell's own clock, which starts at 0 and moves only by advance_clock
  // (and with the wall clock once follow_real_time was called).
  TimerId start_timer(std::chrono::milliseconds delay, std::function<void()> work) override;
  void cancel_timer(TimerId id) override;
  void request_exit(int code) override;
  std::optional<Monitor> primary_monitor() override;
  std::expected<void, std::string> open_url(std::string_view url) override;

  // Driving without run(): start() makes window main and calls setup on this
  // thread; pump() runs queued main-thread work; the deliver_* calls queue an
  // input and run it on the main thread. The main thread is the one that last
  // called start(), run() or pump() (at first, the constructing one); called
  // there outside of queued work, deliver_* and request_exit take effect
  // before they return. Work handed over with run_on_main, a second launch
  // and window operations from other threads wait for the next pump, as
  // they wait for the next turn of a real event loop.
  std::expected<void, std::string> start(RunConfig config);
  void pump();
  // Waits (bounded) until pred holds, pumping main-thread work meanwhile.
  bool pump_until(const std::function<bool()>& pred, int timeout_ms = 10000);

  void deliver_menu(const std::string& item_id);
  void deliver_tray(TrayIconEvent event);
  void deliver_close(const std::string& label);  // close request; closes unless a listener cancels
  void deliver_run_event(RunEvent event);
  // Routes the call as every backend does (route_invocation); the reply
  // arrives through inv.reply (possibly later, from another thread).
  void deliver_invoke(Invocation inv);
  // Moves the clock on, running the timers that fall due on the way on the
  // main thread, like any other input.
  void advance_clock(std::chrono::milliseconds by);
  std::chrono::milliseconds clock() const;
  // From now on the clock also follows steady_clock, and due timers run on
  // the main thread whenever it pumps or runs, as in a real event loop.
  // For drivers and tests that wait on work paced by timers without
  // stepping the clock; advance_clock still moves it on further.
  void follow_real_time();
  // Due times of the timers not yet run, earliest first.
  std::vector<std::chrono::milliseconds> pending_timers() const;

  // Test controls and records (all thread-safe copies).
  void set_primary_monitor(std::optional<Monitor> monitor);
  void set_tray_text_fails(bool fails);
  std::vector<RecordedWindowOp> window_ops() const;
  std::vector<RecordedEvent> events() const;
  std::vector<int> exit_requests() const;
  std::vector<std::string> opened_urls() const;
  std::optional<MemoryWindow> window(const std::string& label) const;
  std::optional<std::string> tray_item_text(const std::string& item_id) const;
  std::vector<MenuItem> tray_items() const;
  // Subscriptions made through "shell:event|listen": id and event name.
  std::vector<std::pair<std::int64_t, std::string>> page_listeners() const;
  // A streaming driver turns this off: it writes each window operation and
  // event out as it happens, and over a long run the kept copies would grow
  // without end.
  bool keep_records = true;
  // Called (under no lock) after each record, for streaming drivers.
  std::function<void(const RecordedWindowOp&)> on_window_op;
  std::function<void(const RecordedEvent&)> on_event;
  std::function<void(const std::string& item_id, const std::string& text)> on_tray_text;
  std::function<void(int code)> on_exit_request;

 protected:
  int run_impl() override;
  void post_impl(std::function<void()> work) override;
  bool on_main_thread_impl() const override;
  bool loop_ready_impl() const override { return true; }
  std::expected<void, std::string> create_window_impl(const WindowSpec& spec) override;
  bool window_exists_impl(std::string_view label) override;
  void window_op_impl(const std::string& label, WindowOp op) override;
  void set_window_title_impl(const std::string& label, const std::string& title) override;
  void add_window_listener_impl(const std::string& label, WindowListener listener) override;

 private:
  struct Impl;
  std::expected<void, std::string> start_adopted();
  void post(std::function<void()> work);
  // Runs the timers due by target (or by now, with the wall clock) in order;
  // true if any ran.
  bool run_timers_until(std::optional<std::chrono::milliseconds> target);
  void handle_run_event(const RunEvent& event);
  void record_op(const std::string& label, const char* name, std::string text,
                 const std::function<void(MemoryWindow&)>& change);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::platform
