// Start-up: read the state, wire the page, subscribe to the shell's events, pick a view.
const EVENT_HANDLERS = [
  ["ask-publish", () => openPublish()],
  ["ask-finish", () => openFinishConfirm()],
  ["ask-switch", () => startSwitch()],
  ["works-uploaded", (p) => showToast(p && p.msg != null ? String(p.msg) : "", !(p && p.ok === true))],
  ["qel-download-progress", (p) => onDownloadProgress(p)],
];

async function start() {
  const startState = await invoke("get_app_state");
  const server = startState ? startState.server : "";
  $("server-input").value = typeof server === "string" && server !== "" ? server : BUILTIN_RELAY_BASE;

  attachSignInHandlers();
  attachStatusHandlers();
  attachDialogHandlers();
  $("install-dl-btn").addEventListener("click", () =>
    downloadData($("install-dl-btn"), $("install-dl-progress"), $("install-dl-bar"), $("install-dl-hint"),
      () => location.reload()));

  // Registered before subscribing so that whatever was subscribed is removed on unload.
  const subscriptions = [];
  window.addEventListener("pagehide", () => {
    for (const [event, id] of subscriptions) unlisten(event, id).catch(() => {});
    subscriptions.length = 0;
  });
  for (const [event, handler] of EVENT_HANDLERS) {
    const id = await listen(event, (e) => handler(e ? e.payload : undefined));
    subscriptions.push([event, id]);
  }

  if ((await invoke("qel_data_ready")) !== true) return showView("install");
  if (startState && startState.setup_done === true) await enterStatusView(startState);
  else goToLogin(false);
}

start().catch((e) => console.error("start-up stopped:", failureText(e)));
