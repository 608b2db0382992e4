// What the GTK shell's pieces share. Everything below is touched on the main
// thread only, except where a member says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/external_links.h"
#include "platform/sandbox_probe.h"
#include "platform/shell.h"

namespace qm::platform::gtk {

struct Subscription {
  std::string event;
  std::int64_t handler = 0;  // the page's callback id
};

struct WindowEntry {
  std::string label;
  bool app_page = true;        // AppPage content: the bridge is in its pages
  std::string external_origin;  // ExternalUrl content: scheme://host:port of its first URL
  std::string home_url;         // the address the window was made with
  bool maximizable = true;
  GtkWidget* window = nullptr;
  WebKitWebView* webview = nullptr;
  bool destroyed = false;
  std::vector<WindowListener> listeners;
  std::map<std::int64_t, Subscription> subscriptions;
  std::int64_t next_subscription = 1;
  // Real clicks in this window's webview that no navigation or download has spent.
  GestureState gesture;
  std::optional<std::uint32_t> last_press;  // GDK time of the last button press
};

struct TrayEntry;

enum class Phase { NotStarted, Running, Ended };

struct ShellState {
  Shell* shell = nullptr;  // the GtkShell this is the state of; its config() is what run() was given
  std::thread::id main_thread = std::this_thread::get_id();

  // Read from any thread; written on the main thread.
  std::atomic<Phase> phase{Phase::NotStarted};

  int exit_code = 0;
  bool quit_requested = false;  // the loop is to end (also when asked before it ran)
  bool exit_handled = false;  // an exit run event went out; later ones are not raised

  // The map is guarded so window_exists can answer on any thread; the entries
  // themselves are main-thread only.
  std::mutex windows_mutex;
  std::map<std::string, std::shared_ptr<WindowEntry>, std::less<>> windows;

  WebKitWebContext* web_context = nullptr;
  // Asked for at start on a thread of its own; waited for only before the
  // first web process, when the window is being built.
  std::shared_future<SandboxVerdict> sandbox;
  WebKitUserScript* bridge_script = nullptr;
  GdkPixbuf* default_icon = nullptr;

  // GLib source ids of the timers not yet fired or cancelled (any thread).
  std::mutex timers_mutex;
  std::set<guint> timers;

  // Tray ids and their item ids, so set_menu_item_text can check on any thread.
  std::mutex trays_mutex;
  std::map<std::string, std::vector<std::string>, std::less<>> tray_items;
  std::map<std::string, std::shared_ptr<TrayEntry>, std::less<>> trays;  // main thread only
};

// Signal data naming a window without keeping it alive.
struct WindowSignalData {
  ShellState* st = nullptr;
  std::weak_ptr<WindowEntry> entry;
};
// Connects a handler whose user data is a new WindowSignalData (freed with the connection).
gulong connect_entry(gpointer instance, const char* signal, GCallback handler, ShellState& st,
                     const std::shared_ptr<WindowEntry>& entry);

// main_thread.cpp
bool on_main_thread(const ShellState& st);
// Queues work for the main loop (safe from any thread, also before it runs).
void post_to_main(std::function<void()> work);
// Runs work now when on the main thread, else queues it.
void run_or_post(ShellState& st, std::function<void()> work);
// Runs work on the main loop after delay; the id is the GLib source's. Both
// are safe from any thread.
guint start_main_timer(ShellState& st, std::chrono::milliseconds delay, std::function<void()> work);
void cancel_main_timer(ShellState& st, guint id);
// Ends the loop with a status; run() returns it.
void quit_loop(ShellState& st, int code);
// Raises an exit run event once; returns when the handler returned.
void raise_run_event(ShellState& st, const RunEvent& event);

// windows.cpp
std::expected<void, std::string> make_window(ShellState& st, const WindowSpec& spec);
std::shared_ptr<WindowEntry> find_window(ShellState& st, std::string_view label);
std::vector<std::shared_ptr<WindowEntry>> all_windows(ShellState& st);

// webview.cpp
WebKitWebView* make_webview(ShellState& st, const std::shared_ptr<WindowEntry>& entry);
std::string page_uri(const AppPage& page);
std::string origin_of(std::string_view uri);
bool is_app_uri(std::string_view uri);
// Loads the window's own address again when its page has left the window's site.
void recall_webview(const WindowEntry& entry);

// bridge.cpp
void attach_bridge(ShellState& st, const std::shared_ptr<WindowEntry>& entry, WebKitUserContentManager* manager);
// Forgets a page's subscriptions when it is replaced by a new document.
void watch_page_loads(ShellState& st, const std::shared_ptr<WindowEntry>& entry, WebKitWebView* webview);
void emit_to_pages(ShellState& st, const std::string& event, const std::string& payload_json);
// A subscription of the page in window label (main thread).
std::expected<std::int64_t, std::string> subscribe_page(ShellState& st, std::string_view label, std::string event,
                                                       std::int64_t handler);
void unsubscribe_page(ShellState& st, std::string_view label, std::string_view event, std::int64_t id);

// tray.cpp
std::expected<void, std::string> make_tray(ShellState& st, TraySpec spec);
void set_tray_item_text(ShellState& st, const std::string& tray_id, const std::string& item_id,
                        const std::string& text);

// misc.cpp
GdkPixbuf* pixbuf_from_icon(const IconImage& icon);  // nullptr when the image is malformed
std::string content_type_for(std::string_view path);
// Hands a URI that passes check_external_uri to xdg-open.
std::expected<void, std::string> open_in_system_browser(std::string_view url);
std::optional<Monitor> query_primary_monitor();
std::string to_json_text(const OrderedJson& value);

#ifdef QM_TEST_HOOKS
// test_hook.cpp: the socket named by QM_TEST_HOOK_SOCKET, when set.
void start_test_hook(ShellState& st);
#endif

}  // namespace qm::platform::gtk
