// The web context (persistent storage, the "qm" scheme serving the embedded
// assets) and each window's webview with its navigation policy.
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "platform/download_files.h"
#include "platform/external_links.h"
#include "platform/folders.h"
#include "platform/sandbox_probe.h"
#include "platform/gtk/shell_state.h"

namespace qm::platform::gtk {

namespace {

constexpr const char* kScheme = "qm";
constexpr const char* kAppHost = "app";

void finish_with(WebKitURISchemeRequest* request, int status, const char* reason, std::string body,
                 const std::string& content_type) {
  auto size = static_cast<gint64>(body.size());
  auto* heap = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(heap->data(), heap->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void serve_app_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* st = static_cast<ShellState*>(data);
  std::optional<std::string> body;
  std::string key;
  if (GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr)) {
    const char* host = g_uri_get_host(uri);
    const char* path = g_uri_get_path(uri);
    if (host && g_ascii_strcasecmp(host, kAppHost) == 0 && path && path[0] == '/') key = path;
    g_uri_unref(uri);
  }
  if (!key.empty() && st->shell->config().assets) {
    try {
      body = st->shell->config().assets(key);
    } catch (...) {
      body.reset();
    }
  }
  if (!body) {
    finish_with(request, 404, "Not Found", "not found", "text/plain; charset=utf-8");
    return;
  }
  finish_with(request, 200, "OK", std::move(*body), content_type_for(key));
}

std::string data_folder(const ShellState& st, const char* leaf) {
  auto folders = resolve_folders(st.shell->config().identifier, std::filesystem::path());
  if (!folders) return {};
  return (folders->data_dir / leaf).string();
}

// The clock the windows' credits are kept on. Test builds may move it on (a
// number of ms in the file QM_TEST_GESTURE_CLOCK_SKEW names), so a long wait
// after a press needs no long test.
GestureClock gesture_now() {
  auto now = std::chrono::duration_cast<GestureClock>(std::chrono::microseconds(g_get_monotonic_time()));
#ifdef QM_TEST_HOOKS
  if (const char* skew_file = g_getenv("QM_TEST_GESTURE_CLOCK_SKEW")) {
    gchar* text = nullptr;
    if (g_file_get_contents(skew_file, &text, nullptr, nullptr)) {
      now += GestureClock(g_ascii_strtoll(text, nullptr, 10));
      g_free(text);
    }
  }
#endif
  return now;
}

// Whether an address is of the site the window was made for.
bool on_own_site(const WindowEntry& entry, const char* uri) {
  if (!uri) return false;
  if (entry.app_page) return is_app_uri(uri);
  std::string_view text(uri);
  if (text.starts_with("blob:")) text.remove_prefix(5);  // blob:<origin>/<id>
  return origin_of(text) == entry.external_origin;
}

// Whether a navigation of this window stays inside it.
bool stays_inside(const WindowEntry& entry, const char* uri) {
  if (!uri) return false;
  if (entry.app_page) return is_app_uri(uri);
  std::string_view text(uri);
  return text == "about:blank" || text == "about:srcdoc" || on_own_site(entry, uri);
}

// A launch the user's click earned; the address is still checked.
void send_to_browser(const char* uri) {
  if (!uri || !check_external_uri(uri)) return;
  if (auto opened = open_in_system_browser(uri); !opened) {
    std::fprintf(stderr, "shell: could not open %s: %s\n", uri, opened.error().c_str());
  }
}

// Schemes whose loads get a response decision, where main frame and sub
// frames can be told apart.
bool decided_at_response(const char* uri) {
  gchar* scheme = uri ? g_uri_parse_scheme(uri) : nullptr;
  if (!scheme) return false;
  bool web = g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0 ||
             g_ascii_strcasecmp(scheme, "data") == 0 || g_ascii_strcasecmp(scheme, "blob") == 0;
  g_free(scheme);
  return web;
}

// What WebKit would download rather than show: an attachment, or a type it
// cannot show.
bool is_download(WebKitResponsePolicyDecision* response) {
  if (!webkit_response_policy_decision_is_mime_type_supported(response)) return true;
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(webkit_response_policy_decision_get_response(response));
  char* disposition = nullptr;
  bool attachment = headers && soup_message_headers_get_content_disposition(headers, &disposition, nullptr) &&
                    g_ascii_strcasecmp(disposition, "attachment") == 0;
  g_free(disposition);
  return attachment;
}

// A page's own site stays in its window. Leaving it is decided at the
// navigation, before any request goes out: a real click's navigation goes to
// the system's handler once; the rest is stopped or, where WebKit cannot yet
// tell a frame from the top frame (it says so only for redirects, and in the
// response decision), left to the response decision, which stops a top frame.
// Frames inside the harness's page may show what they like; frames inside an
// app page may not leave the app.
gboolean on_decide_policy(WebKitWebView* webview, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* ref = static_cast<WindowSignalData*>(data);
  auto entry = ref->entry.lock();
  if (!entry) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (stays_inside(*entry, uri)) {
      // Shown as WebKit would; a download is marked as the answer of the
      // press's navigation now, since WebKit may end the load before it
      // reports the download (which download-started then decides).
      if (!is_download(response)) return FALSE;
      note_download_answer(entry->gesture, gesture_now());
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    bool top = webkit_response_policy_decision_is_main_frame_main_resource(response);
    if (!top && !entry->app_page) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  bool redirect = webkit_navigation_action_is_redirect(action);
  const char* shown = webkit_web_view_get_uri(webview);
  Navigation nav{.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
                 .redirect = redirect,
                 .user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE,
                 .top_frame_redirect = redirect && uri && shown && g_strcmp0(uri, shown) == 0,
                 .stays_inside = stays_inside(*entry, uri),
                 .decided_at_response = decided_at_response(uri),
                 .link_activation =
                     webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED};
  switch (decide_navigation(nav, entry->gesture, gesture_now())) {
    case NavigationVerdict::Load:
      webkit_policy_decision_use(decision);
      break;
    case NavigationVerdict::Ignore:
      webkit_policy_decision_ignore(decision);
      break;
    case NavigationVerdict::Launch:
      webkit_policy_decision_ignore(decision);
      send_to_browser(uri);
      break;
  }
  return TRUE;
}

// Real input only: a page can neither make these events nor reach this
// process; WebKit hands the event to the page after this handler.
gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  if (event->type != GDK_BUTTON_PRESS || event->send_event) return FALSE;
  auto entry = static_cast<WindowSignalData*>(data)->entry.lock();
  if (!entry) return FALSE;
  gint double_click_ms = 400;
  g_object_get(gtk_widget_get_settings(widget), "gtk-double-click-time", &double_click_ms, nullptr);
  if (is_new_click(entry->last_press, event->time, static_cast<std::uint32_t>(double_click_ms))) {
    note_click(entry->gesture, gesture_now());
  }
  entry->last_press = event->time;
  return FALSE;
}

bool is_enter(const GdkEventKey* event) {
  return event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter || event->keyval == GDK_KEY_ISO_Enter;
}

// Enter, which follows a focused link; every other key ends the presses
// before it, since what the page does next is that key's.
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  if (event->send_event) return FALSE;
  if (auto entry = static_cast<WindowSignalData*>(data)->entry.lock()) note_key_press(entry->gesture, is_enter(event), gesture_now());
  return FALSE;
}

gboolean on_key_release(GtkWidget*, GdkEventKey* event, gpointer data) {
  if (event->send_event) return FALSE;
  if (auto entry = static_cast<WindowSignalData*>(data)->entry.lock()) note_key_release(entry->gesture, is_enter(event));
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
  if (auto entry = static_cast<WindowSignalData*>(data)->entry.lock()) note_focus_lost(entry->gesture);
  return FALSE;
}

// A press belongs to the document it was made in.
void on_page_committed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  if (auto entry = static_cast<WindowSignalData*>(data)->entry.lock()) entry->gesture.credits.clear();
}

// The top frame's load is over, also when no page came of it (a 204 answer,
// a stop): nothing of it can redirect out or turn into a download later.
void on_loading_changed(WebKitWebView* webview, GParamSpec*, gpointer data) {
  if (webkit_web_view_is_loading(webview)) return;
  if (auto entry = static_cast<WindowSignalData*>(data)->entry.lock()) end_navigations(entry->gesture);
}

// An address outside the window's site never takes the page's place, not even
// as an error page: the page the window showed stays.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*, gpointer data) {
  auto entry = static_cast<WindowSignalData*>(data)->entry.lock();
  return entry && !stays_inside(*entry, failing_uri);
}

std::filesystem::path download_folder() {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  return dir && *dir ? std::filesystem::path(dir) : std::filesystem::path(g_get_home_dir());
}

// A fresh file of its own for every download: a download that fails or is
// cancelled may take its destination with it, and overwriting is allowed, so
// the destination is never a file that was there before.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  auto file = create_fresh_file(download_folder(), suggested ? suggested : "");
  if (!file) {
    std::fprintf(stderr, "shell: a download was not saved: %s\n", file.error().c_str());
    webkit_download_cancel(download);
    return TRUE;
  }
  gchar* uri = g_filename_to_uri(file->c_str(), nullptr, nullptr);
  if (!uri) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, TRUE);  // the empty file just made is ours
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

// Only a download that the user's click started in one of our windows goes on.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto& st = *static_cast<ShellState*>(data);
  WebKitWebView* view = webkit_download_get_web_view(download);
  std::shared_ptr<WindowEntry> owner;
  for (const auto& entry : all_windows(st)) {
    if (view && entry->webview == view) owner = entry;
  }
  if (!owner || !spend_for_download(owner->gesture, gesture_now())) {
    webkit_download_cancel(download);
    return;
  }
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

// Must run before the first web process starts.
void enable_sandbox(ShellState& st, WebKitWebContext* context) {
  if (auto usable = st.sandbox.valid() ? st.sandbox.get() : web_sandbox_verdict(); !usable) {
    std::fprintf(stderr, "shell: web content runs without a sandbox here: %s\n", usable.error().c_str());
    return;
  }
  webkit_web_context_set_sandbox_enabled(context, TRUE);
}

WebKitWebContext* ensure_web_context(ShellState& st) {
  if (st.web_context) return st.web_context;
  std::string data_dir = data_folder(st, "webview");
  WebKitWebsiteDataManager* manager =
      data_dir.empty() ? webkit_website_data_manager_new_ephemeral()
                       : webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                         "base-cache-directory", (data_dir + "/cache").c_str(),
                                                         nullptr);
  st.web_context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(st.web_context, kScheme, serve_app_request, &st, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(st.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  enable_sandbox(st, st.web_context);
  g_signal_connect(st.web_context, "download-started", G_CALLBACK(on_download_started), &st);
  return st.web_context;
}

}  // namespace

std::string page_uri(const AppPage& page) {
  std::string path = page.path;
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  return std::string(kScheme) + "://" + kAppHost + "/" + path;
}

bool is_app_uri(std::string_view uri) {
  std::string prefix = std::string(kScheme) + "://" + kAppHost + "/";
  if (uri.size() < prefix.size()) return false;
  return g_ascii_strncasecmp(uri.data(), prefix.c_str(), prefix.size()) == 0;
}

std::string origin_of(std::string_view uri_text) {
  std::string copy(uri_text);
  GUri* uri = g_uri_parse(copy.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return {};
  std::string out;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  if (scheme && host && *host) {
    int port = g_uri_get_port(uri);
    gchar* lower_scheme = g_ascii_strdown(scheme, -1);
    gchar* lower_host = g_ascii_strdown(host, -1);
    if (port < 0) {
      if (g_str_equal(lower_scheme, "http")) port = 80;
      if (g_str_equal(lower_scheme, "https")) port = 443;
    }
    out = std::string(lower_scheme) + "://" + lower_host + ":" + std::to_string(port);
    g_free(lower_scheme);
    g_free(lower_host);
  }
  g_uri_unref(uri);
  return out;
}

void recall_webview(const WindowEntry& entry) {
  if (!entry.webview || entry.home_url.empty()) return;
  if (on_own_site(entry, webkit_web_view_get_uri(entry.webview))) return;
  webkit_web_view_load_uri(entry.webview, entry.home_url.c_str());
}

WebKitWebView* make_webview(ShellState& st, const std::shared_ptr<WindowEntry>& entry) {
  WebKitWebContext* context = ensure_web_context(st);
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  if (entry->app_page) attach_bridge(st, entry, manager);
  auto* webview = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager, nullptr));
  g_object_unref(manager);

  WebKitSettings* settings = webkit_web_view_get_settings(webview);
  if (entry->app_page) g_object_set(settings, "javascript-can-access-clipboard", TRUE, nullptr);
#ifdef QM_TEST_HOOKS
  g_object_set(settings, "enable-developer-extras", TRUE, nullptr);
#endif
  connect_entry(webview, "decide-policy", G_CALLBACK(on_decide_policy), st, entry);
  connect_entry(webview, "button-press-event", G_CALLBACK(on_button_press), st, entry);
  connect_entry(webview, "key-press-event", G_CALLBACK(on_key_press), st, entry);
  connect_entry(webview, "key-release-event", G_CALLBACK(on_key_release), st, entry);
  connect_entry(webview, "focus-out-event", G_CALLBACK(on_focus_out), st, entry);
  connect_entry(webview, "notify::is-loading", G_CALLBACK(on_loading_changed), st, entry);
  connect_entry(webview, "load-changed", G_CALLBACK(on_page_committed), st, entry);
  connect_entry(webview, "load-failed", G_CALLBACK(on_load_failed), st, entry);
  if (entry->app_page) watch_page_loads(st, entry, webview);
  return webview;
}

}  // namespace qm::platform::gtk
