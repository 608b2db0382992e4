// Test builds only: a Unix socket through which an end-to-end test reaches
// the real pages. One JSON line in, one JSON line out, then the connection
// closes:
//   {"eval": JS, "window": LABEL} -> {"ok": result as JSON} | {"err": text}
//   {"windows": true}             -> {"ok": [{"label", "visible", "title"}]}
//   {"uri": LABEL}                -> {"ok": the webview's URI}
// Everything runs on the GTK main loop, like the rest of the shell.
#ifdef QM_TEST_HOOKS

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/gtk/shell_state.h"

namespace qm::platform::gtk {

namespace {

using Json = nlohmann::json;

// One per accepted client, on the heap. It lives across the async line read and, for eval, the
// async script run, and only answer frees it.
struct Connection {
  ShellState* st = nullptr;
  GSocketConnection* conn = nullptr;
  GDataInputStream* in = nullptr;
};

// Writes one reply line, closes the connection, drops both stream references and deletes c. Each
// request path must therefore call answer exactly once and not touch c afterwards. Write and close
// errors are ignored.
void answer(Connection* c, const Json& reply) {
  std::string line = reply.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(c->conn));
  g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, nullptr);
  g_io_stream_close(G_IO_STREAM(c->conn), nullptr, nullptr);
  g_object_unref(c->in);
  g_object_unref(c->conn);
  delete c;
}

Json failure(const std::string& text) { return Json{{"err", text}}; }

// Ends the eval started in handle. An undefined result becomes null. Otherwise JSC's JSON text is
// parsed again, and no text or unparsable text also becomes null. For example, "1+1" answers
// {"ok":2}.
void on_eval_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* c = static_cast<Connection*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    answer(c, failure(error ? error->message : "the script failed"));
    g_clear_error(&error);
    return;
  }
  Json out = nullptr;
  if (!jsc_value_is_undefined(value)) {
    if (char* text = jsc_value_to_json(value, 0)) {
      out = Json::parse(text, nullptr, false);
      if (out.is_discarded()) out = nullptr;
      g_free(text);
    }
  }
  g_object_unref(value);
  answer(c, Json{{"ok", out}});
}

// Entries without a window widget are left out, and a missing title is reported as "".
Json list_windows(ShellState& st) {
  Json list = Json::array();
  for (const auto& entry : all_windows(st)) {
    if (!entry->window) continue;
    const char* title = gtk_window_get_title(GTK_WINDOW(entry->window));
    list.push_back({{"label", entry->label},
                    {"visible", static_cast<bool>(gtk_widget_get_visible(entry->window))},
                    {"title", title ? title : ""}});
  }
  return list;
}

// Keys are tried in a fixed order: windows, uri, then eval. An object holding several is answered
// by the first, so {"windows":false,"uri":"main"} lists the windows; the value of "windows" is
// never read.
void handle(Connection* c, const std::string& line) {
  Json request = Json::parse(line, nullptr, false);
  if (request.is_discarded() || !request.is_object()) return answer(c, failure("not a JSON object"));
  if (request.contains("windows")) return answer(c, Json{{"ok", list_windows(*c->st)}});
  if (request.contains("uri")) {
    if (!request["uri"].is_string()) return answer(c, failure("uri names a window label"));
    auto entry = find_window(*c->st, request["uri"].get<std::string>());
    if (!entry || !entry->webview) return answer(c, failure("no such window"));
    const char* uri = webkit_web_view_get_uri(entry->webview);
    return answer(c, Json{{"ok", uri ? uri : ""}});
  }
  if (request.contains("eval")) {
    if (!request["eval"].is_string() || !request.contains("window") || !request["window"].is_string()) {
      return answer(c, failure("eval needs a script and a window label"));
    }
    auto entry = find_window(*c->st, request["window"].get<std::string>());
    if (!entry || !entry->webview) return answer(c, failure("no such window"));
    std::string script = request["eval"].get<std::string>();
    // c goes along as the callback data. on_eval_done answers and frees it, so this path returns
    // without answering. The script length is passed explicitly, so it need not end at its first
    // NUL.
    webkit_web_view_evaluate_javascript(entry->webview, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, on_eval_done, c);
    return;
  }
  answer(c, failure("unknown request"));
}

void on_line(GObject* source, GAsyncResult* result, gpointer data) {
  auto* c = static_cast<Connection*>(data);
  gsize length = 0;
  // Only one line is read per connection. A closed stream or read error gives NULL, which is
  // answered as "no request line".
  char* line = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result, &length, nullptr);
  if (!line) return answer(c, failure("no request line"));
  std::string text(line, length);
  g_free(line);
  handle(c, text);
}

gboolean on_incoming(GSocketService*, GSocketConnection* conn, GObject*, gpointer data) {
  // The extra reference keeps the connection open after this signal returns, until answer drops
  // it.
  auto* c = new Connection{static_cast<ShellState*>(data), G_SOCKET_CONNECTION(g_object_ref(conn)), nullptr};
  c->in = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(conn)));
  g_data_input_stream_read_line_async(c->in, G_PRIORITY_DEFAULT, nullptr, on_line, c);
  // TRUE tells the service this handler took the connection.
  return TRUE;
}

// Bound under a temporary name and renamed once it is 0600, so the socket is
// never reachable with wider rights.
int listen_on(const std::string& path) {
  // The pid in the staging name keeps concurrent processes using the same path apart.
  std::string staging = path + ".tmp-" + std::to_string(::getpid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the name plus its terminating NUL.
  if (staging.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, staging.c_str(), staging.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ::unlink(staging.c_str());
  // The chain stops at the first failing call. rename then puts the finished socket at path in one
  // step, replacing whatever was there.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::chmod(staging.c_str(), 0600) == 0 &&
            ::listen(fd, 8) == 0 && ::rename(staging.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(staging.c_str());
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void start_test_hook(ShellState& st) {
  const char* path = std::getenv("QM_TEST_HOOK_SOCKET");
  // With the variable unset or empty, no hook is started.
  if (!path || !*path) return;
  int fd = listen_on(path);
  GError* error = nullptr;
  // The new GSocket takes over fd. After that, unref of the socket closes it, which is why the
  // error path closes fd itself only when no socket was made.
  GSocket* socket = fd < 0 ? nullptr : g_socket_new_from_fd(fd, &error);
  GSocketService* service = socket ? g_socket_service_new() : nullptr;
  if (!service || !g_socket_listener_add_socket(G_SOCKET_LISTENER(service), socket, nullptr, &error)) {
    std::fprintf(stderr, "shell: test hook cannot listen on %s: %s\n", path,
                 error ? error->message : std::strerror(errno));
    g_clear_error(&error);
    if (socket) g_object_unref(socket);
    else if (fd >= 0) ::close(fd);
    if (service) g_object_unref(service);
    return;
  }
  // The listener holds its own reference to the socket, so the local one is dropped.
  g_object_unref(socket);
  g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), &st);
  g_socket_service_start(service);  // lives as long as the process
}

}  // namespace qm::platform::gtk

#endif  // QM_TEST_HOOKS
