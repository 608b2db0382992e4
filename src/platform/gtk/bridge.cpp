// The script bridge of the app pages: window.__QM_SHELL__ in the page, a
// script message handler with replies on our side, and events back to the
// page's callbacks. Only data crosses, as JSON text parsed on each side (so
// members keep their order, which WebKit's own value passing does not).
#include <cstdio>

#include "base/bounded_json.h"
#include "platform/gtk/shell_state.h"

namespace qm::platform::gtk {

namespace {

// Must match handlers.qmShell in kBridgeSource and is also the detail of the signal connected in
// attach_bridge.
constexpr const char* kHandlerName = "qmShell";

// Runs at document start in app pages (top frame only), before any page script.
constexpr const char* kBridgeSource = R"JS((() => {
  if (window.__QM_SHELL__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.qmShell;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const callbacks = new Map();
  let nextId = 1;
  const asText = (e) => typeof e === 'string' ? e : (e && typeof e.message === 'string') ? e.message : String(e);
  const shell = {
    invoke(command, args) {
      let message;
      try {
        message = { command: String(command), args: JSON.stringify(args === undefined || args === null ? {} : args) };
      } catch (e) {
        return Promise.reject(asText(e));
      }
      return post(message).then((text) => {
        const reply = typeof text === 'string' ? JSON.parse(text) : null;
        if (reply && reply.ok === true) return reply.value;
        throw (reply && typeof reply.error === 'string') ? reply.error : 'invalid reply';
      }, (e) => { throw asText(e); });
    },
    registerCallback(fn) {
      const id = nextId++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id) { callbacks.delete(id); },
    runCallback(id, value) {
      const fn = callbacks.get(id);
      if (typeof fn !== 'function') return;
      try { fn(value); } catch (e) { console.error(e); }
    },
  };
  Object.defineProperty(window, '__QM_SHELL__', { value: Object.freeze(shell), writable: false, configurable: false });
})();)JS";

// Delivers one event to one callback; the payload is parsed, never evaluated.
constexpr const char* kEventBody =
    "const s = window.__QM_SHELL__;"
    "if (s) s.runCallback(handler, { event: event, id: id, payload: JSON.parse(payload) });";

// Shared by every copy of one message's replier; holds a reference to WebKit's reply and to the JS
// context the reply value is made in, both taken in on_message.
struct PendingReply {
  ShellState* st = nullptr;
  std::weak_ptr<WindowEntry> entry;
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;

  // The last copy may be dropped on a worker thread, so the GObject references are released on the
  // main thread, directly or by posting.
  ~PendingReply() {
    auto* r = reply;
    auto* c = context;
    auto release = [r, c] {
      if (r) webkit_script_message_reply_unref(r);
      if (c) g_object_unref(c);
    };
    if (on_main_thread(*st)) {
      release();
    } else {
      post_to_main(release);
    }
  }
};

void deliver(const std::shared_ptr<PendingReply>& pending, const Reply& result) {
  auto entry = pending->entry.lock();
  // With the window gone no reply is sent; the references are still released when the last copy of
  // pending goes.
  if (!entry || entry->destroyed || !entry->webview) return;  // the page is gone
  OrderedJson envelope = OrderedJson::object();
  // The page's invoke resolves only when ok is true and rejects with error when that is a string;
  // any other shape becomes 'invalid reply'.
  if (result) {
    envelope["ok"] = true;
    envelope["value"] = *result;
  } else {
    envelope["ok"] = false;
    envelope["error"] = result.error();
  }
  std::string text = to_json_text(envelope);
  JSCValue* value = jsc_value_new_string(pending->context, text.c_str());
  if (value) {
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
  } else {
    // The page sees this as a rejected post, which its invoke turns into this text.
    webkit_script_message_reply_return_error_message(pending->reply, "reply could not be encoded");
  }
}

// Called at most once here; route_invocation guards what the handlers reply.
Replier make_replier(std::shared_ptr<PendingReply> pending) {
  // A handler may reply from any thread; run_or_post moves the delivery onto the main thread.
  return [pending](Reply result) {
    run_or_post(*pending->st, [pending, result = std::move(result)] { deliver(pending, result); });
  };
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* ref = static_cast<WindowSignalData*>(data);
  ShellState& st = *ref->st;
  auto entry = ref->entry.lock();
  // The reply and context references are taken before the window check, so an early return still
  // releases them through pending.
  auto pending = std::make_shared<PendingReply>();
  pending->st = &st;
  pending->entry = entry;
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  Replier replier = make_replier(pending);
  if (!entry || entry->destroyed || !entry->webview) return TRUE;

  std::string command;
  OrderedJson args = OrderedJson::object();
  bool args_ok = true;
  // A null result parses as "null", which is not an object, leaving command empty and giving
  // "invalid message".
  gchar* json = jsc_value_to_json(value, 0);
  // What the web process posts is read with the bounds of outside JSON, so no
  // copy of it recurses on its depth.
  try {
    auto message = base::parse_bounded_ordered_json(json ? json : "null");
    if (!message) {
      args_ok = false;
    } else if (message->is_object() && message->contains("command") && (*message)["command"].is_string()) {
      command = (*message)["command"].get<std::string>();
      // The bridge script sends args as JSON text, so a string is parsed again under the same
      // bounds; a missing or null args becomes an empty object, and anything but an object, such
      // as the text "[1]", is rejected.
      OrderedJson raw = message->contains("args") ? std::move((*message)["args"]) : OrderedJson(nullptr);
      if (raw.is_string()) {
        auto parsed = base::parse_bounded_ordered_json(raw.get<std::string>());
        raw = parsed ? std::move(*parsed) : OrderedJson(nullptr);
        if (!parsed) args_ok = false;
      }
      if (raw.is_object()) {
        args = std::move(raw);
      } else if (!raw.is_null()) {
        args_ok = false;
      }
    }
  } catch (...) {
    args_ok = false;
  }
  g_free(json);
  // Arguments are checked before the command, so a message with bad args and no command gets
  // "invalid arguments".
  if (!args_ok) {
    replier(std::unexpected(std::string("invalid arguments")));
    return TRUE;
  }
  if (command.empty()) {
    replier(std::unexpected(std::string("invalid message")));
    return TRUE;
  }

  // Judged from where the webview is now, never from what the page claims.
  const char* current = webkit_web_view_get_uri(entry->webview);
  // An empty URL when the webview has none; is_app_uri then decides remote from it.
  std::string url = current ? current : "";
  Invocation inv{.command = command, .args = std::move(args), .window_label = entry->label,
                 .remote = !is_app_uri(url), .url = url, .reply = replier};
  // Every reply from here on goes through the replier in the invocation.
  route_invocation(*st.shell, std::move(inv));
  return TRUE;
}

void on_event_called(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) g_object_unref(value);
  // The call's value is unused; only the references are released.
  if (error) g_error_free(error);  // a page that went away meanwhile
}

// A new document has none of the old page's callbacks.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // Only a committed load clears them; next_subscription keeps counting, so a new document never
  // reuses an old id.
  if (auto entry = static_cast<WindowSignalData*>(data)->entry.lock()) entry->subscriptions.clear();
}

WebKitUserScript* bridge_script(ShellState& st) {
  if (!st.bridge_script) {
    const gchar* allow[] = {"qm://*/*", nullptr};
    st.bridge_script = webkit_user_script_new(kBridgeSource, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  }
  return st.bridge_script;
}

}  // namespace

void attach_bridge(ShellState& st, const std::shared_ptr<WindowEntry>& entry, WebKitUserContentManager* manager) {
  // The script is added and the signal connected before the handler is registered, so the first
  // message already has a receiver.
  webkit_user_content_manager_add_script(manager, bridge_script(st));
  std::string signal = std::string("script-message-with-reply-received::") + kHandlerName;
  connect_entry(manager, signal.c_str(), G_CALLBACK(on_message), st, entry);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName, nullptr);
}

void watch_page_loads(ShellState& st, const std::shared_ptr<WindowEntry>& entry, WebKitWebView* webview) {
  connect_entry(webview, "load-changed", G_CALLBACK(on_load_changed), st, entry);
}

std::expected<std::int64_t, std::string> subscribe_page(ShellState& st, std::string_view label, std::string event,
                                                       std::int64_t handler) {
  auto entry = find_window(st, label);
  if (!entry || entry->destroyed) return std::unexpected("no window \"" + std::string(label) + "\"");
  // Ids are per window and only grow.
  std::int64_t id = entry->next_subscription++;
  entry->subscriptions[id] = Subscription{std::move(event), handler};
  return id;
}

void unsubscribe_page(ShellState& st, std::string_view label, std::string_view event, std::int64_t id) {
  auto entry = find_window(st, label);
  if (!entry) return;
  auto it = entry->subscriptions.find(id);
  // An id given with another event name is left alone.
  if (it != entry->subscriptions.end() && it->second.event == event) entry->subscriptions.erase(it);
}

void emit_to_pages(ShellState& st, const std::string& event, const std::string& payload_json) {
  for (const auto& entry : all_windows(st)) {
    // Only app pages get events; a window showing remote content is skipped even with
    // subscriptions.
    if (!entry->app_page || !entry->webview) continue;
    for (const auto& [id, sub] : entry->subscriptions) {
      if (sub.event != event) continue;
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
      // Handler and id go as doubles because the page receives them as JS numbers.
      g_variant_builder_add(&builder, "{sv}", "handler", g_variant_new_double(static_cast<double>(sub.handler)));
      g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(event.c_str()));
      g_variant_builder_add(&builder, "{sv}", "id", g_variant_new_double(static_cast<double>(id)));
      // The payload stays JSON text until kEventBody parses it in the page.
      g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
      webkit_web_view_call_async_javascript_function(entry->webview, kEventBody, -1,
                                                     g_variant_builder_end(&builder), nullptr, "qm://app/",
                                                     nullptr, on_event_called, nullptr);
    }
  }
}

}  // namespace qm::platform::gtk
