// GtkShell: the run loop and the GTK primitives behind the Shell operations
// (the base class carries them to the main thread, where GTK may be touched).
#include "platform/gtk/gtk_shell.h"

#include <algorithm>

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "platform/gtk/shell_state.h"

namespace qm::platform {

namespace {

// Writes the reason to stderr and flushes every open C stream. It then ends the process with
// status 1 through std::_Exit, so no atexit handlers or static destructors run. Every startup
// failure in run_impl ends here instead of returning.
[[noreturn]] void fail_to_run(const std::string& text) {
  std::fprintf(stderr, "error while running application: %s\n", text.c_str());
  std::fflush(nullptr);
  std::_Exit(1);
}

// GLib calls this from the main loop, not from signal context, so it may touch GTK. It raises the
// Exit run event, which does nothing if an exit event already went out, then ends the loop with
// status 0. Returning G_SOURCE_REMOVE detaches this watch, so later deliveries of the same signal
// are no longer routed here.
gboolean on_exit_signal(gpointer data) {
  auto& st = *static_cast<gtk::ShellState*>(data);
  gtk::raise_run_event(st, RunEvent{.kind = RunEventKind::Exit});
  gtk::quit_loop(st, 0);
  return G_SOURCE_REMOVE;
}

void set_phase(gtk::ShellState& st, gtk::Phase phase) { st.phase = phase; }

}  // namespace

GtkShell::GtkShell() : state_(std::make_unique<gtk::ShellState>()) { state_->shell = this; }

GtkShell::~GtkShell() = default;

// The order of steps matters. The phase becomes Running before the first window and setup, so
// run_or_post calls made from them run inline instead of queueing. GTK must be initialised before
// the icon and window code touches it.
int GtkShell::run_impl() {
  auto& st = *state_;
  // Recorded first, so on_main_thread answers for the thread that calls run(). ShellState
  // otherwise holds the thread that constructed it, which may be a different one.
  st.main_thread = std::this_thread::get_id();
  const RunConfig& config = this->config();
  // Whether the web content may run in WebKit's sandbox, found out while the
  // display and the first window are set up.
  st.sandbox = start_web_sandbox_verdict();
  // gtk_init_check returns false instead of aborting when no display can be opened, so that case
  // becomes a message and exit status 1.
  if (!gtk_init_check(nullptr, nullptr)) fail_to_run("cannot open the display");

  // An empty or malformed default icon gives nullptr here and is skipped; make_tray later falls
  // back to this pixbuf when a tray spec has no image.
  st.default_icon = gtk::pixbuf_from_icon(config.default_icon);
  if (st.default_icon) gtk_window_set_default_icon(st.default_icon);
  // GLib keeps &st as the callback's data for the life of the watch; state_ lives as long as this
  // GtkShell.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, on_exit_signal, &st);

  set_phase(st, gtk::Phase::Running);
#ifdef QM_TEST_HOOKS
  gtk::start_test_hook(st);
#endif
  // The main window exists before setup runs, so setup can already address it by label.
  if (auto made = gtk::make_window(st, config.main_window); !made) fail_to_run(made.error());
  // Exceptions from setup are turned into error text, so thrown and returned failures both end
  // through fail_to_run.
  if (config.setup) {
    std::expected<void, std::string> done;
    try {
      done = config.setup();
    } catch (const std::exception& e) {
      done = std::unexpected(std::string(e.what()));
    } catch (...) {
      done = std::unexpected(std::string("setup failed"));
    }
    if (!done) fail_to_run(done.error());
  }
  // quit_loop only calls gtk_main_quit when a loop is running. If setup or a signal asked to quit
  // earlier, quit_requested is set and the loop is skipped, so run returns the stored exit code at
  // once.
  if (!st.quit_requested) gtk_main();
  // From here on request_exit no longer posts work; it ends the process directly.
  set_phase(st, gtk::Phase::Ended);
  end_main_loop();
  return st.exit_code;
}

void GtkShell::post_impl(std::function<void()> work) { gtk::post_to_main(std::move(work)); }

bool GtkShell::on_main_thread_impl() const { return gtk::on_main_thread(*state_); }

bool GtkShell::loop_ready_impl() const { return state_->phase.load() == gtk::Phase::Running; }

std::expected<void, std::string> GtkShell::create_window_impl(const WindowSpec& spec) {
  return gtk::make_window(*state_, spec);
}

bool GtkShell::window_exists_impl(std::string_view label) { return gtk::find_window(*state_, label) != nullptr; }

void GtkShell::window_op_impl(const std::string& label, WindowOp op) {
  // An unknown label gives nullptr, and every operation on it is ignored.
  auto entry = gtk::find_window(*state_, label);
  if (!entry) return;
  switch (op) {
    case WindowOp::Show: return gtk_widget_show(entry->window);
    case WindowOp::Hide:
      gtk_widget_hide(entry->window);
      // Gone from the screen now, also when the main thread is busy next (a quit ending the harness).
      return gdk_display_flush(gtk_widget_get_display(entry->window));
    case WindowOp::Unminimize: return gtk_window_deiconify(GTK_WINDOW(entry->window));
    case WindowOp::Focus: return gtk_window_present(GTK_WINDOW(entry->window));
    case WindowOp::Recall: return gtk::recall_webview(*entry);
  }
}

void GtkShell::set_window_title_impl(const std::string& label, const std::string& title) {
  if (auto entry = gtk::find_window(*state_, label)) gtk_window_set_title(GTK_WINDOW(entry->window), title.c_str());
}

void GtkShell::add_window_listener_impl(const std::string& label, WindowListener listener) {
  if (auto entry = gtk::find_window(*state_, label)) entry->listeners.push_back(std::move(listener));
}

// The spec is moved once into a shared_ptr, so the closure carries only a pointer and make_tray
// can take the spec by move on the main thread. The result of run_on_main_and_wait is returned as
// is.
std::expected<void, std::string> GtkShell::create_tray(TraySpec spec) {
  auto& st = *state_;
  auto shared = std::make_shared<TraySpec>(std::move(spec));
  return run_on_main_and_wait([&st, shared] { return gtk::make_tray(st, std::move(*shared)); });
}

// The ids are checked on the calling thread under trays_mutex, so an unknown tray or item fails at
// once. For example, tray items {"open","quit"} with item "hide" give "no menu item \"hide\"".
// Only the label change itself goes to the main thread, with owned copies of the three views.
std::expected<void, std::string> GtkShell::set_menu_item_text(std::string_view tray_id, std::string_view item_id,
                                                              std::string_view text) {
  auto& st = *state_;
  {
    std::lock_guard lock(st.trays_mutex);
    auto tray = st.tray_items.find(tray_id);
    if (tray == st.tray_items.end()) return std::unexpected("no tray icon \"" + std::string(tray_id) + "\"");
    if (std::find(tray->second.begin(), tray->second.end(), item_id) == tray->second.end()) {
      return std::unexpected("no menu item \"" + std::string(item_id) + "\"");
    }
  }
  gtk::run_or_post(st, [&st, tray = std::string(tray_id), item = std::string(item_id), text = std::string(text)] {
    gtk::set_tray_item_text(st, tray, item, text);
  });
  return {};
}

void GtkShell::emit(std::string_view event, const OrderedJson& payload) {
  auto& st = *state_;
  // The payload is turned into text here, so the caller's OrderedJson need not outlive a posted
  // task.
  gtk::run_or_post(st, [&st, event = std::string(event), text = gtk::to_json_text(payload)] {
    gtk::emit_to_pages(st, event, text);
  });
}

std::expected<std::int64_t, std::string> GtkShell::subscribe(std::string_view window_label, std::string event,
                                                             std::int64_t handler) {
  return gtk::subscribe_page(*state_, window_label, std::move(event), handler);
}

void GtkShell::unsubscribe(std::string_view window_label, std::string_view event, std::int64_t id) {
  gtk::unsubscribe_page(*state_, window_label, event, id);
}

TimerId GtkShell::start_timer(std::chrono::milliseconds delay, std::function<void()> work) {
  // An empty function becomes a no-op, so a firing timer never calls an empty std::function.
  if (!work) work = [] {};
  return gtk::start_main_timer(*state_, delay, std::move(work));
}

void GtkShell::cancel_timer(TimerId id) {
  // GLib source ids are nonzero guints. Zero and anything above G_MAXUINT cannot come from
  // start_main_timer, so they are ignored rather than truncated into another timer's id.
  if (id != 0 && id <= G_MAXUINT) gtk::cancel_main_timer(*state_, static_cast<guint>(id));
}

// Once the loop has ended nothing will run posted work, so the process exits with the code
// directly. The flush comes first because _Exit skips stdio flushing. Otherwise the ExitRequested
// event and the quit always go through the main queue, even when called on the main thread.
void GtkShell::request_exit(int code) {
  auto& st = *state_;
  if (st.phase.load() == gtk::Phase::Ended) {
    // Nobody is left to answer the request.
    std::fflush(nullptr);
    std::_Exit(code);
  }
  gtk::post_to_main([&st, code] {
    gtk::raise_run_event(st, RunEvent{.kind = RunEventKind::ExitRequested, .code = code});
    gtk::quit_loop(st, code);
  });
}

std::optional<Monitor> GtkShell::primary_monitor() {
  // The slot is shared between the closure and this caller. The closure always succeeds, so
  // nullopt comes from run_on_main_and_wait failing or from query_primary_monitor finding no
  // display or primary monitor.
  auto result = std::make_shared<std::optional<Monitor>>();
  auto done = run_on_main_and_wait([result]() -> std::expected<void, std::string> {
    *result = gtk::query_primary_monitor();
    return {};
  });
  if (!done) return std::nullopt;
  return *result;
}

std::expected<void, std::string> GtkShell::open_url(std::string_view url) {
  return gtk::open_in_system_browser(url);
}

}  // namespace qm::platform
