// The web context (persistent storage, the "qm" scheme serving the embedded
// assets) and each window's webview with its navigation policy.
#include <cstdio>
#include <filesystem>

#include "platform/external_links.h"
#include "platform/folders.h"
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
  if (!key.empty() && st->config.assets) {
    try {
      body = st->config.assets(key);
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
  auto folders = resolve_folders(st.config.identifier, std::filesystem::path());
  if (!folders) return {};
  return (folders->data_dir / leaf).string();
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
  return st.web_context;
}

// Whether a navigation of this window stays inside it.
bool stays_inside(const WindowEntry& entry, const char* uri) {
  if (!uri) return false;
  if (entry.app_page) return is_app_uri(uri);
  std::string_view text(uri);
  if (text == "about:blank" || text == "about:srcdoc") return true;
  if (text.starts_with("blob:")) text.remove_prefix(5);  // blob:<origin>/<id>
  return origin_of(text) == entry.external_origin;
}

// A page leaving its site may start the system's handler only when the user
// asked for it, and not in a burst: the page may be the harness's untrusted one.
void send_to_browser(ShellState& st, const char* uri, bool user_gesture) {
  if (!uri || !check_external_uri(uri)) return;
  auto now = std::chrono::steady_clock::now();
  if (!may_launch(user_gesture, st.last_launch, now)) return;
  st.last_launch = now;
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

// A page's own site stays in its window; a top-level load of anything else
// goes to the system browser instead. Frames inside the harness's page may
// show what they like; frames inside an app page may not leave the app.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* ref = static_cast<EntryRef*>(data);
  auto entry = ref->entry.lock();
  if (!entry) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (stays_inside(*entry, uri)) return FALSE;
    bool top = webkit_response_policy_decision_is_main_frame_main_resource(response);
    if (!top && !entry->app_page) return FALSE;
    webkit_policy_decision_ignore(decision);
    if (top) {
      bool asked = uri && entry->gesture_uri == uri;
      entry->gesture_uri.clear();
      send_to_browser(*ref->st, uri, asked);
    }
    return TRUE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  bool gesture = webkit_navigation_action_is_user_gesture(action);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // A server's redirect carries on the navigation the user started.
    if (webkit_navigation_action_is_redirect(action) && !entry->gesture_uri.empty()) gesture = true;
    entry->gesture_uri = gesture && uri ? uri : "";
    if (stays_inside(*entry, uri) || decided_at_response(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
  }
  webkit_policy_decision_ignore(decision);
  send_to_browser(*ref->st, uri, gesture);
  return TRUE;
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
  if (entry->app_page) watch_page_loads(st, entry, webview);
  return webview;
}

}  // namespace qm::platform::gtk
