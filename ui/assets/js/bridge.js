// The page reaches the shell only through the bridge object the shell injects.
const bridge = () => window.__QM_SHELL__;

function invoke(command, args = {}) {
  try {
    return Promise.resolve(bridge().invoke(command, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

// Subscribes handler(eventObject) to a shell event; resolves to the subscription id.
function listen(event, handler) {
  let callbackId;
  try {
    callbackId = bridge().registerCallback(handler);
  } catch (e) {
    return Promise.reject(e);
  }
  return invoke("shell:event|listen", { event, handler: callbackId });
}

function unlisten(event, id) {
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
