// The desktop shell the client runs on: windows with webviews, a tray icon,
// events to pages, commands from pages, and the application's run loop.
// Two backends implement it: gtk/ (the real desktop) and memory/ (tests).
// Nothing here knows the client; the client hands in callbacks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm::platform {

// Replies, arguments and event payloads keep the member order they were built
// with; generic values built as nlohmann::json (byte-ordered keys) convert
// into it losslessly.
using OrderedJson = nlohmann::ordered_json;

struct AppPage {
  std::string path;  // e.g. "index.html"; served as "/" + path from the assets
};
struct ExternalUrl {
  std::string url;
};

struct Size {
  double width = 0;
  double height = 0;
};
struct Position {
  double x = 0;
  double y = 0;
};

// Sizes and positions are logical pixels.
struct WindowSpec {
  std::string label;
  std::variant<AppPage, ExternalUrl> content;
  std::string title;
  Size inner_size{800, 600};
  std::optional<Size> min_size;
  std::optional<Position> position;
  bool resizable = true;
  bool maximizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool centered = false;
  bool visible = true;
  bool focused = true;
};

enum class WindowEventKind { CloseRequested, Destroyed, Other };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Other;
  bool prevent_close = false;  // a CloseRequested listener sets it to cancel
};
using WindowListener = std::function<void(WindowEvent&)>;

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct IconImage {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;  // width*height*4 bytes, rows from the top
};

enum class TrayIconEvent { LeftUp, LeftDown, RightUp, RightDown, MiddleUp, DoubleClick, Enter, Move, Leave };

struct TraySpec {
  std::string id;
  IconImage icon;
  std::vector<MenuItem> items;
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(TrayIconEvent)> on_icon;
};

struct Monitor {
  double width = 0;   // physical pixels
  double height = 0;  // physical pixels
  double scale = 1;
};

enum class RunEventKind { Exit, ExitRequested };
struct RunEvent {
  RunEventKind kind = RunEventKind::Exit;
  std::optional<int> code;  // ExitRequested only; none when the last window closed
  // Debug form as the exit log writes it: "Exit", or
  // "ExitRequested { code: Some(0), api: ExitRequestApi(..) }".
  std::string debug_text() const;
};

// Names a timer from its start until it fired or was cancelled; never 0.
using TimerId = std::uint64_t;

using Reply = std::expected<OrderedJson, std::string>;
// One-shot; may be called from any thread.
using Replier = std::function<void(Reply)>;

// A page's promise settles once: the first answer goes through, any later one
// (a body that replied and then threw, say) is dropped. Copies share the guard.
Replier reply_once(Replier reply);

// A call from a page through the script bridge.
struct Invocation {
  std::string command;
  OrderedJson args = OrderedJson::object();
  std::string window_label;
  bool remote = false;  // the page's origin is not the app scheme
  std::string url;      // the webview's current URI
  Replier reply;
};

// Decides whether a page may run a command (shell commands and the client's).
// For a shell command that opens an address (its row's url_arg) the address
// is passed too.
using CommandGuard = std::function<bool(std::string_view command, std::string_view window_label, bool remote,
                                        std::string_view open_url)>;

// Returns the decompressed bytes of an embedded page file, or none (404).
using AssetSource = std::function<std::optional<std::string>(std::string_view key)>;

struct RunConfig {
  std::string identifier;      // names the single-instance lock
  std::string app_name;        // answered to "shell:app|name"
  std::string app_version;     // answered to "shell:app|version"
  WindowSpec main_window;      // made before setup runs
  IconImage default_icon;      // windows without an icon, and the tray
  AssetSource assets;
  CommandGuard guard;
  // Client commands; false = not one of ours (the shell answers not-found).
  std::function<bool(Invocation&)> invoke_handler;
  std::function<std::expected<void, std::string>()> setup;
  std::function<void(const RunEvent&)> on_run_event;
  std::function<void(const std::vector<std::string>& args, const std::string& cwd)> on_second_instance;
};

enum class WindowOp { Show, Hide, Unminimize, Focus, Recall };

// The rules every backend shares live here; a backend supplies only the
// primitives (the *_impl members), so the in-memory shell behaves as the
// desktop one does:
// - run_on_main always queues, also on the main thread: the work runs after
//   the caller's own work, as in any event loop;
// - window operations run on the main thread, in the order they were asked:
//   at once when the caller is there, else queued (create_window waits);
// - a later launch of the client, whichever backend, arrives through
//   deliver_second_launch and reaches RunConfig::on_second_instance on the
//   main thread.
class Shell {
 public:
  virtual ~Shell() = default;

  // Runs the event loop; returns the exit code once on_run_event let it end
  // (the client normally ends the process from on_run_event itself).
  int run(RunConfig config);
  // What run() was given; read it on the main thread.
  const RunConfig& config() const { return config_; }

  void run_on_main(std::function<void()> work);

  // Window operations may be called from any thread; failures are ignored by
  // callers, so they report nothing. create_window waits for the main thread
  // and fails when its loop is gone.
  std::expected<void, std::string> create_window(const WindowSpec& spec);
  bool window_exists(std::string_view label) { return window_exists_impl(label); }
  void show_window(std::string_view label) { window_op(label, WindowOp::Show); }
  void hide_window(std::string_view label) { window_op(label, WindowOp::Hide); }
  void unminimize_window(std::string_view label) { window_op(label, WindowOp::Unminimize); }
  void focus_window(std::string_view label) { window_op(label, WindowOp::Focus); }
  // Loads the window's own address again when its page has left the site it
  // was made for (an outside page, about:blank); a page of that site stays.
  void recall_window(std::string_view label) { window_op(label, WindowOp::Recall); }
  void set_window_title(std::string_view label, std::string_view title);
  void add_window_listener(std::string_view label, WindowListener listener);

  // A later launch of the client, handed over by the single-instance lock
  // (any thread); on_second_instance gets it on the main thread.
  void deliver_second_launch(std::vector<std::string> args, std::string cwd);

  virtual std::expected<void, std::string> create_tray(TraySpec spec) = 0;
  virtual std::expected<void, std::string> set_menu_item_text(std::string_view tray_id, std::string_view item_id,
                                                              std::string_view text) = 0;

  // To every page listening for the event.
  virtual void emit(std::string_view event, const OrderedJson& payload) = 0;
  // A page's subscription to an event, made in the invoking window; the id is
  // what the page unsubscribes with. Only the shell's own commands call these.
  virtual std::expected<std::int64_t, std::string> subscribe(std::string_view window_label, std::string event,
                                                             std::int64_t handler) = 0;
  virtual void unsubscribe(std::string_view window_label, std::string_view event, std::int64_t id) = 0;
  // Runs work once on the main thread after delay, from the event loop's own
  // clock (the memory backend's clock moves only when a test advances it).
  // Safe from any thread.
  virtual TimerId start_timer(std::chrono::milliseconds delay, std::function<void()> work) = 0;
  // A timer not yet fired never fires; one that fired or is unknown: nothing.
  // Safe from any thread.
  virtual void cancel_timer(TimerId id) = 0;
  virtual void request_exit(int code) = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;

 protected:
  // Sets what config() answers, for a backend that starts without run().
  void adopt_config(RunConfig config) { config_ = std::move(config); }
  // Runs work on the main thread and waits for its result; fails when the
  // loop has ended (or ends) before the work ran, or cannot run it yet.
  std::expected<void, std::string> run_on_main_and_wait(std::function<std::expected<void, std::string>()> work);
  // The loop runs no more work: waits for it fail from now on.
  void end_main_loop();

  // The event loop, with config() set.
  virtual int run_impl() = 0;
  // Queues work for the main loop; safe from any thread, also before it runs.
  virtual void post_impl(std::function<void()> work) = 0;
  virtual bool on_main_thread_impl() const = 0;
  // The main loop can apply window work now (a toolkit may need its start first).
  virtual bool loop_ready_impl() const = 0;
  // Main thread only, except window_exists_impl (any thread).
  virtual std::expected<void, std::string> create_window_impl(const WindowSpec& spec) = 0;
  virtual bool window_exists_impl(std::string_view label) = 0;
  virtual void window_op_impl(const std::string& label, WindowOp op) = 0;
  virtual void set_window_title_impl(const std::string& label, const std::string& title) = 0;
  virtual void add_window_listener_impl(const std::string& label, WindowListener listener) = 0;

 private:
  // At once on a ready main thread, else queued.
  void on_main(std::function<void()> work);
  void window_op(std::string_view label, WindowOp op);

  RunConfig config_;
  std::mutex wait_mu_;
  std::condition_variable wait_cv_;
  bool loop_ended_ = false;
};

// Routes one call from a page, on the main thread, the same way in every
// backend: the guard, then the shell's own commands, then the client's
// handler, then "not found". inv.reply is answered exactly once.
void route_invocation(Shell& shell, Invocation inv);

}  // namespace qm::platform
