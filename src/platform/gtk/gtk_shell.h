// The real desktop shell: GTK 3 windows with WebKitGTK webviews, the app
// pages on the "qm" scheme, a script bridge in those pages, and a tray icon
// (AppIndicator, or a GtkStatusIcon where no StatusNotifier host runs).
#pragma once

#include <memory>

#include "platform/shell.h"

namespace qm::platform {

namespace gtk {
struct ShellState;
}

class GtkShell : public Shell {
 public:
  GtkShell();
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  std::expected<void, std::string> create_tray(TraySpec spec) override;
  std::expected<void, std::string> set_menu_item_text(std::string_view tray_id, std::string_view item_id,
                                                      std::string_view text) override;
  void emit(std::string_view event, const OrderedJson& payload) override;
  std::expected<std::int64_t, std::string> subscribe(std::string_view window_label, std::string event,
                                                     std::int64_t handler) override;
  void unsubscribe(std::string_view window_label, std::string_view event, std::int64_t id) override;
  // A GLib timeout on the main loop; the id is its source id.
  TimerId start_timer(std::chrono::milliseconds delay, std::function<void()> work) override;
  void cancel_timer(TimerId id) override;
  void request_exit(int code) override;
  std::optional<Monitor> primary_monitor() override;
  std::expected<void, std::string> open_url(std::string_view url) override;

 protected:
  int run_impl() override;
  void post_impl(std::function<void()> work) override;
  bool on_main_thread_impl() const override;
  // Before run() GTK is not initialised yet, so even the main thread queues.
  bool loop_ready_impl() const override;
  std::expected<void, std::string> create_window_impl(const WindowSpec& spec) override;
  bool window_exists_impl(std::string_view label) override;
  void window_op_impl(const std::string& label, WindowOp op) override;
  void set_window_title_impl(const std::string& label, const std::string& title) override;
  void add_window_listener_impl(const std::string& label, WindowListener listener) override;

 private:
  std::unique_ptr<gtk::ShellState> state_;
};

}  // namespace qm::platform
