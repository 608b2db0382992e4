// Top-level windows: one webview each, their attributes, close requests and
// the end of the last window.
#include <cstdio>

#include "platform/gtk/shell_state.h"

namespace qm::platform::gtk {

namespace {

// Closure notify for connect_entry: deletes the WindowSignalData that one signal connection owns
// once GTK disconnects that handler.
void free_entry_ref(gpointer data, GClosure*) { delete static_cast<WindowSignalData*>(data); }

// Runs each listener on a snapshot of the list and passes the same event to all of them, so a
// field one listener sets, such as prevent_close, is seen after the loop. A listener that throws
// is logged and the rest still run.
void call_listeners(const std::shared_ptr<WindowEntry>& entry, WindowEvent& event) {
  auto listeners = entry->listeners;  // a listener may add listeners
  for (auto& listener : listeners) {
    if (!listener) continue;
    try {
      listener(event);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "shell: window listener failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "shell: window listener failed\n");
    }
  }
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* ref = static_cast<WindowSignalData*>(data);
  auto entry = ref->entry.lock();
  if (!entry) return FALSE;
  WindowEvent event{.kind = WindowEventKind::CloseRequested};
  call_listeners(entry, event);
  // TRUE stops GTK from destroying the window, so any one listener that set prevent_close keeps it
  // open.
  return event.prevent_close ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* ref = static_cast<WindowSignalData*>(data);
  auto entry = ref->entry.lock();
  // The destroyed flag makes a second destroy signal for the same entry do nothing, and entry
  // being null means the window's entry is already gone.
  if (!entry || entry->destroyed) return;
  ShellState& st = *ref->st;
  // The widget pointers and subscriptions are dropped before the listeners run, so a listener sees
  // an entry with no widgets left.
  entry->window = nullptr;
  entry->webview = nullptr;
  entry->subscriptions.clear();
  bool none_left = false;
  {
    std::lock_guard lock(st.windows_mutex);
    entry->destroyed = true;
    auto it = st.windows.find(entry->label);
    // Erases only while the label still maps to this very entry, so a newer entry under the same
    // label is left in place.
    if (it != st.windows.end() && it->second == entry) st.windows.erase(it);
    none_left = st.windows.empty();
  }
  WindowEvent event{.kind = WindowEventKind::Destroyed};
  call_listeners(entry, event);
  // The last window closing ends the run only while it is Running and no quit was asked for:
  // listeners get ExitRequested, then the loop stops with code 0.
  if (none_left && st.phase.load() == Phase::Running && !st.quit_requested) {
    raise_run_event(st, RunEvent{.kind = RunEventKind::ExitRequested, .code = std::nullopt});
    quit_loop(st, 0);
  }
}

// Without a maximise function the window manager offers no working control.
void on_realize(GtkWidget* widget, gpointer data) {
  auto* ref = static_cast<WindowSignalData*>(data);
  auto entry = ref->entry.lock();
  // Function hints need the GdkWindow, which exists only once the widget is realized; maximizable
  // windows keep the manager's defaults.
  if (!entry || entry->maximizable) return;
  if (GdkWindow* gdk = gtk_widget_get_window(widget)) {
    gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(GDK_FUNC_RESIZE | GDK_FUNC_MOVE | GDK_FUNC_MINIMIZE |
                                                             GDK_FUNC_CLOSE));
  }
}

// A window manager that maximises anyway (keyboard, double click) is undone.
gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
  auto* ref = static_cast<WindowSignalData*>(data);
  auto entry = ref->entry.lock();
  if (!entry || entry->maximizable) return FALSE;
  // Acts only when this event turned maximized on, not on other state changes of a window that
  // stays maximized.
  if ((event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) && (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED)) {
    gtk_window_unmaximize(GTK_WINDOW(widget));
  }
  return FALSE;
}

void apply_attributes(GtkWindow* window, const WindowSpec& spec) {
  gtk_window_set_title(window, spec.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(spec.inner_size.width),
                              static_cast<int>(spec.inner_size.height));
  // A fixed size is kept with equal bounds: GTK's own non-resizable mode
  // would size the window to the webview's natural size instead.
  GdkGeometry geometry{};
  if (!spec.resizable) {
    // Equal minimum and maximum pin the size, e.g. 800x600 gives min 800x600 and max 800x600.
    geometry.min_width = geometry.max_width = static_cast<int>(spec.inner_size.width);
    geometry.min_height = geometry.max_height = static_cast<int>(spec.inner_size.height);
    gtk_window_set_geometry_hints(window, nullptr, &geometry,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  } else if (spec.min_size) {
    geometry.min_width = static_cast<int>(spec.min_size->width);
    geometry.min_height = static_cast<int>(spec.min_size->height);
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(window, spec.decorations);
  gtk_window_set_keep_above(window, spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, spec.skip_taskbar);
  // skip_taskbar also hides the window from the pager.
  gtk_window_set_skip_pager_hint(window, spec.skip_taskbar);
  gtk_window_set_focus_on_map(window, spec.focused);
  // An explicit position wins over centered; with neither set, placement is left to the window
  // manager.
  if (spec.position) {
    gtk_window_move(window, static_cast<int>(spec.position->x), static_cast<int>(spec.position->y));
  } else if (spec.centered) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }
}

}  // namespace

// Each connection gets its own heap WindowSignalData holding the state and a weak entry reference;
// handlers lock it and do nothing once the entry is gone.
gulong connect_entry(gpointer instance, const char* signal, GCallback handler, ShellState& st,
                     const std::shared_ptr<WindowEntry>& entry) {
  return g_signal_connect_data(instance, signal, handler, new WindowSignalData{&st, entry}, free_entry_ref,
                               static_cast<GConnectFlags>(0));
}

std::shared_ptr<WindowEntry> find_window(ShellState& st, std::string_view label) {
  std::lock_guard lock(st.windows_mutex);
  auto it = st.windows.find(label);
  // A destroyed entry counts as absent, so its label reads as free.
  if (it == st.windows.end() || it->second->destroyed) return nullptr;
  return it->second;
}

// Returns a copy built under the lock, so callers walk it without holding windows_mutex.
std::vector<std::shared_ptr<WindowEntry>> all_windows(ShellState& st) {
  std::lock_guard lock(st.windows_mutex);
  std::vector<std::shared_ptr<WindowEntry>> out;
  for (auto& [label, entry] : st.windows) {
    if (!entry->destroyed) out.push_back(entry);
  }
  return out;
}

std::expected<void, std::string> make_window(ShellState& st, const WindowSpec& spec) {
  if (spec.label.empty()) return std::unexpected(std::string("a window needs a label"));
  if (find_window(st, spec.label)) {
    return std::unexpected("a window labelled \"" + spec.label + "\" already exists");
  }
  auto entry = std::make_shared<WindowEntry>();
  entry->label = spec.label;
  entry->maximizable = spec.maximizable;
  if (const auto* external = std::get_if<ExternalUrl>(&spec.content)) {
    entry->app_page = false;
    entry->external_origin = origin_of(external->url);
    entry->home_url = external->url;
    if (entry->external_origin.empty()) return std::unexpected("not a web address: " + external->url);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  entry->window = window;
  apply_attributes(GTK_WINDOW(window), spec);

  WebKitWebView* webview = make_webview(st, entry);
  if (!webview) {
    // The window is destroyed before its signals are connected and before it is registered, so
    // on_destroy never sees it.
    gtk_widget_destroy(window);
    return std::unexpected(std::string("the webview could not be made"));
  }
  entry->webview = webview;
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(webview));

  connect_entry(window, "delete-event", G_CALLBACK(on_delete), st, entry);
  connect_entry(window, "destroy", G_CALLBACK(on_destroy), st, entry);
  connect_entry(window, "realize", G_CALLBACK(on_realize), st, entry);
  connect_entry(window, "window-state-event", G_CALLBACK(on_window_state), st, entry);
  {
    std::lock_guard lock(st.windows_mutex);
    st.windows[spec.label] = entry;
  }

  // An app page's home address is built only here; an external window already set it from its URL.
  if (const auto* page = std::get_if<AppPage>(&spec.content)) entry->home_url = page_uri(*page);
  webkit_web_view_load_uri(webview, entry->home_url.c_str());
  // The webview is shown even for a hidden window, so showing the window later displays it.
  gtk_widget_show(GTK_WIDGET(webview));
  if (spec.visible) {
    gtk_widget_show(window);
    if (spec.focused) gtk_window_present(GTK_WINDOW(window));
  }
  return {};
}

}  // namespace qm::platform::gtk
