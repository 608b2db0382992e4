// Small helpers of the GTK shell: icons, content types, the system browser,
// the primary monitor, JSON text.
#include <array>
#include <cstring>

#include "base/ascii.h"
#include "base/try.h"
#include "platform/external_links.h"
#include "platform/gtk/shell_state.h"

namespace qm::platform::gtk {

// GdkPixbuf may pad each row up to its rowstride, so the packed RGBA rows are copied one by one.
// For example, a 3×2 icon needs exactly 24 bytes: row_bytes is 12, and row y lands at y*stride.
// The caller owns the returned reference.
GdkPixbuf* pixbuf_from_icon(const IconImage& icon) {
  if (icon.width <= 0 || icon.height <= 0) return nullptr;
  // This is computed in size_t so that width*4*height cannot overflow int before the size check.
  auto row_bytes = static_cast<std::size_t>(icon.width) * 4;
  if (icon.rgba.size() != row_bytes * static_cast<std::size_t>(icon.height)) return nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height);
  if (!pixbuf) return nullptr;
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < icon.height; ++y) {
    std::memcpy(pixels + static_cast<std::size_t>(y) * stride, icon.rgba.data() + y * row_bytes, row_bytes);
  }
  return pixbuf;
}

// The path is lowercased and matched by suffix in table order, and the first hit wins. For
// example, "Photo.JPEG" gives "image/jpeg". Names with no listed extension, including ones with
// none at all, get "application/octet-stream".
std::string content_type_for(std::string_view path) {
  struct Type {
    const char* extension;
    const char* type;
  };
  static constexpr std::array<Type, 20> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".map", "application/json; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
  }};
  std::string name = base::lower_ascii(path);
  for (const auto& t : kTypes) {
    if (name.ends_with(t.extension)) return t.type;
  }
  return "application/octet-stream";
}

std::expected<void, std::string> open_in_system_browser(std::string_view url) {
  // A checked URI starts with its scheme, so xdg-open can never read it as an option.
  QM_TRY(check_external_uri(url));
  std::string target(url);
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), target.data(), nullptr};
  GError* error = nullptr;
  GPid pid = 0;
  // DO_NOT_REAP_CHILD keeps the pid valid for the child watch below. SEARCH_PATH lets "xdg-open"
  // be found by name.
  if (!g_spawn_async(nullptr, argv, nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                     nullptr, nullptr, &pid, &error)) {
    std::string text = error ? error->message : "xdg-open could not be started";
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  // Reaped here rather than through GLib's intermediate child: the client is
  // a child subreaper, so xdg-open would be handed to it and stay a zombie.
  g_child_watch_add(pid, [](GPid p, gint, gpointer) { g_spawn_close_pid(p); }, nullptr);
  return {};
}

// The size is reported in device pixels, as the logical geometry times the integer scale. For
// example, 1920×1080 at scale 2 gives 3840×2160 with scale 2. A scale below 1 is treated as 1.
std::optional<Monitor> query_primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) return std::nullopt;
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry);
  int scale = gdk_monitor_get_scale_factor(monitor);
  if (scale < 1) scale = 1;
  return Monitor{.width = static_cast<double>(geometry.width) * scale,
                 .height = static_cast<double>(geometry.height) * scale,
                 .scale = static_cast<double>(scale)};
}

// Compact output without indentation or ASCII escaping. Invalid UTF-8 in strings is replaced
// instead of making dump throw.
std::string to_json_text(const OrderedJson& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace qm::platform::gtk
