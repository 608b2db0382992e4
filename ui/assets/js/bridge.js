// The page reaches the shell only through the bridge object the shell injects.
const bridge = () => window.__QM_SHELL__;

function invoke(command, args = {}) {
  try {
    return Promise.resolve(bridge().invoke(command, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

// Subscription id -> the callback id registered for it, dropped on unlisten.
const listenCallbacks = new Map();

// Subscribes handler(eventObject) to a shell event; resolves to the subscription id.
async function listen(event, handler) {
  const callbackId = bridge().registerCallback(handler);
  const id = await invoke("shell:event|listen", { event, handler: callbackId });
  listenCallbacks.set(id, callbackId);
  return id;
}

function unlisten(event, id) {
  const callbackId = listenCallbacks.get(id);
  listenCallbacks.delete(id);
  if (callbackId !== undefined && typeof bridge().unregisterCallback === "function") bridge().unregisterCallback(callbackId);
  return invoke("shell:event|unlisten", { event, id });
}

function openUrl(url) {
  return invoke("shell:opener|open_url", { url });
}

// Commands fail with their message text; anything else is shown as best we can.
function failureText(e) {
  if (typeof e === "string") return e;
  if (e && typeof e.message === "string") return e.message;
  return String(e);
}

const $ = (id) => document.getElementById(id);
function show(el, on = true) {
  el.classList.toggle("hidden", !on);
}
function hide(el) {
  el.classList.add("hidden");
}
function showError(el, text) {
  el.textContent = text;
  show(el);
}
function setBusy(button, busy, label) {
  button.disabled = busy;
  button.textContent = label;
}
