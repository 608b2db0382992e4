// The tray icon: an AppIndicator (StatusNotifierItem) with a flat menu, or a
// GtkStatusIcon where no StatusNotifier host is on the session bus.
#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>
#include <filesystem>

#include "platform/folders.h"
#include "platform/gtk/shell_state.h"

namespace qm::platform::gtk {

// make_tray fills either indicator or status_icon, never both. The entry holds a sunk reference to
// menu. items maps each item id to its widget for set_tray_item_text.
struct TrayEntry {
  std::string id;
  GtkWidget* menu = nullptr;
  std::map<std::string, GtkWidget*> items;
  AppIndicator* indicator = nullptr;
  GtkStatusIcon* status_icon = nullptr;
  std::function<void(const std::string&)> on_menu;
  std::function<void(TrayIconEvent)> on_icon;
};

namespace {

// Signal data names a tray and item by id, and the handlers look the tray up in st.trays on each
// signal instead of holding a TrayEntry pointer.
struct ItemRef {
  ShellState* st;
  std::string tray_id;
  std::string item_id;
};

struct TrayRef {
  ShellState* st;
  std::string tray_id;
};

std::shared_ptr<TrayEntry> find_tray(ShellState& st, std::string_view id) {
  auto it = st.trays.find(id);
  return it == st.trays.end() ? nullptr : it->second;
}

// Exceptions are caught here because they must not unwind through GTK's C signal emission. The
// handler is copied out before the call, so it stays alive even if the entry's member changes
// meanwhile.
void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* ref = static_cast<ItemRef*>(data);
  auto tray = find_tray(*ref->st, ref->tray_id);
  if (!tray || !tray->on_menu) return;
  auto handler = tray->on_menu;
  try {
    handler(ref->item_id);
  } catch (...) {
    std::fprintf(stderr, "shell: tray menu handler failed\n");
  }
}

void deliver_icon_event(ShellState& st, const std::string& tray_id, TrayIconEvent event) {
  auto tray = find_tray(st, tray_id);
  if (!tray || !tray->on_icon) return;
  auto handler = tray->on_icon;
  try {
    handler(event);
  } catch (...) {
    std::fprintf(stderr, "shell: tray icon handler failed\n");
  }
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

gboolean on_icon_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* ref = static_cast<TrayRef*>(data);
  if (event->type == GDK_2BUTTON_PRESS) {
    deliver_icon_event(*ref->st, ref->tray_id, TrayIconEvent::DoubleClick);
  } else if (event->type == GDK_BUTTON_PRESS) {
    if (event->button == 1) deliver_icon_event(*ref->st, ref->tray_id, TrayIconEvent::LeftDown);
    if (event->button == 3) deliver_icon_event(*ref->st, ref->tray_id, TrayIconEvent::RightDown);
  }
  return TRUE;
}

// A right-button release first delivers RightUp, then pops the menu at the pointer using this
// event. Buttons other than 1 to 3 are ignored.
gboolean on_icon_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* ref = static_cast<TrayRef*>(data);
  switch (event->button) {
    case 1:
      deliver_icon_event(*ref->st, ref->tray_id, TrayIconEvent::LeftUp);
      break;
    case 2:
      deliver_icon_event(*ref->st, ref->tray_id, TrayIconEvent::MiddleUp);
      break;
    case 3: {
      deliver_icon_event(*ref->st, ref->tray_id, TrayIconEvent::RightUp);
      if (auto tray = find_tray(*ref->st, ref->tray_id); tray && tray->menu) {
        gtk_menu_popup_at_pointer(GTK_MENU(tray->menu), reinterpret_cast<GdkEvent*>(event));
      }
      break;
    }
    default:
      break;
  }
  return TRUE;
}

// Each signal gets its own TrayRef, freed by free_ref when that connection is destroyed. The
// status icon takes its own reference to the pixbuf, so make_tray can drop its reference
// afterwards.
GtkStatusIcon* make_status_icon(ShellState& st, const std::string& tray_id, GdkPixbuf* pixbuf) {
  GtkStatusIcon* icon = pixbuf ? gtk_status_icon_new_from_pixbuf(pixbuf) : gtk_status_icon_new();
  auto free_ref = [](gpointer p, GClosure*) { delete static_cast<TrayRef*>(p); };
  g_signal_connect_data(icon, "button-press-event", G_CALLBACK(on_icon_press), new TrayRef{&st, tray_id}, free_ref,
                        static_cast<GConnectFlags>(0));
  g_signal_connect_data(icon, "button-release-event", G_CALLBACK(on_icon_release), new TrayRef{&st, tray_id},
                        free_ref, static_cast<GConnectFlags>(0));
  gtk_status_icon_set_visible(icon, TRUE);
  return icon;
}

G_GNUC_END_IGNORE_DEPRECATIONS

bool status_notifier_host_present() {
  // Asks the bus daemon whether org.kde.StatusNotifierWatcher has an owner, waiting at most 2000
  // ms. No session bus, a timeout or an error all count as absent, which selects the GtkStatusIcon
  // path.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, nullptr);
  gboolean present = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &present);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return present;
}

// Every byte other than an ASCII letter, digit, '-', '_' or '.' becomes '_'. For example, "my
// app/1" becomes "my_app_1".
std::string file_safe(std::string_view text) {
  std::string out;
  for (char c : text) out += (g_ascii_isalnum(c) || c == '-' || c == '_' || c == '.') ? c : '_';
  return out;
}

// The indicator takes an icon by theme path and name, so the image goes to a file.
std::expected<std::filesystem::path, std::string> write_icon_file(const ShellState& st, const std::string& tray_id,
                                                                  GdkPixbuf* pixbuf) {
  // XDG_RUNTIME_DIR is used when it names an existing directory, else temp_dir().
  std::filesystem::path dir = env("XDG_RUNTIME_DIR").value_or("");
  std::error_code ec;
  if (dir.empty() || !std::filesystem::is_directory(dir, ec)) dir = temp_dir();
  // For example, identifier "notes" and tray "main" give "notes-main". An empty identifier gives
  // "tray-main".
  std::string name = file_safe(st.shell->config().identifier.empty() ? "tray" : st.shell->config().identifier) + "-" + file_safe(tray_id);
  auto path = dir / (name + ".png");
  auto partial = dir / (name + ".png.part");
  GError* error = nullptr;
  // Writing to ".part" and renaming afterwards means a reader of path never sees a half-written
  // PNG.
  if (!gdk_pixbuf_save(pixbuf, partial.c_str(), "png", &error, nullptr)) {
    std::string text = error ? error->message : "the tray icon could not be written";
    if (error) g_error_free(error);
    std::filesystem::remove(partial, ec);
    return std::unexpected(text);
  }
  std::filesystem::rename(partial, path, ec);
  if (ec) {
    std::filesystem::remove(partial, ec);
    return std::unexpected("the tray icon could not be written: " + ec.message());
  }
  return path;
}

}  // namespace

// The image is chosen in this order. With no RGBA data, the default icon is used, with its own
// extra reference. RGBA data that is malformed is an error. With neither image, it is also an
// error. The menu is built before the backend is picked, and both backends use it.
std::expected<void, std::string> make_tray(ShellState& st, TraySpec spec) {
  if (spec.id.empty()) return std::unexpected(std::string("a tray icon needs an id"));
  if (find_tray(st, spec.id)) return std::unexpected("a tray icon \"" + spec.id + "\" already exists");
  GdkPixbuf* pixbuf = spec.icon.rgba.empty() ? nullptr : pixbuf_from_icon(spec.icon);
  if (!spec.icon.rgba.empty() && !pixbuf) return std::unexpected(std::string("the tray icon image is malformed"));
  if (!pixbuf && st.default_icon) pixbuf = GDK_PIXBUF(g_object_ref(st.default_icon));
  if (!pixbuf) return std::unexpected(std::string("a tray icon needs an image"));

  auto tray = std::make_shared<TrayEntry>();
  tray->id = spec.id;
  tray->on_menu = std::move(spec.on_menu);
  tray->on_icon = std::move(spec.on_icon);
  tray->menu = gtk_menu_new();
  // gtk_menu_new returns a floating reference. Sinking it gives the entry a strong reference,
  // which the error path below can release with g_object_unref.
  g_object_ref_sink(tray->menu);
  std::vector<std::string> item_ids;
  for (const auto& item : spec.items) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate), new ItemRef{&st, spec.id, item.id},
                          [](gpointer p, GClosure*) { delete static_cast<ItemRef*>(p); },
                          static_cast<GConnectFlags>(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), widget);
    // For a repeated item id, both widgets stay in the menu, but the map keeps only the later one.
    // set_tray_item_text then relabels only that later item.
    tray->items[item.id] = widget;
    item_ids.push_back(item.id);
  }
  gtk_widget_show_all(tray->menu);

  if (status_notifier_host_present()) {
    auto icon_file = write_icon_file(st, spec.id, pixbuf);
    if (!icon_file) {
      g_object_unref(pixbuf);
      g_object_unref(tray->menu);
      return std::unexpected(icon_file.error());
    }
    // The indicator gets the file's stem as the icon name and its directory as the theme path. For
    // example, "<dir>/notes-main.png" gives name "notes-main" and path "<dir>".
    std::string icon_name = icon_file->stem().string();
    tray->indicator = app_indicator_new_with_path(spec.id.c_str(), icon_name.c_str(),
                                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                  icon_file->parent_path().c_str());
    app_indicator_set_menu(tray->indicator, GTK_MENU(tray->menu));
    // The host opens the menu on a click; no icon events come from it.
    app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
  } else {
    tray->status_icon = make_status_icon(st, spec.id, pixbuf);
  }
  // Both backends are done with this reference here: the indicator reads the file, and the status
  // icon took its own reference.
  g_object_unref(pixbuf);
  st.trays[spec.id] = tray;
  // tray_items is written under the lock because set_menu_item_text reads it from other threads;
  // trays is main-thread only.
  std::lock_guard lock(st.trays_mutex);
  st.tray_items[spec.id] = std::move(item_ids);
  return {};
}

void set_tray_item_text(ShellState& st, const std::string& tray_id, const std::string& item_id,
                        const std::string& text) {
  // Unknown ids are ignored here; set_menu_item_text already checked them against tray_items
  // before posting.
  auto tray = find_tray(st, tray_id);
  if (!tray) return;
  auto it = tray->items.find(item_id);
  if (it == tray->items.end()) return;
  gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
}

}  // namespace qm::platform::gtk
