// Status view: follows the harness status, the credit line and the works buttons.
const POLL_MS = 800;
const CREDIT_MS = 30000;
const BLOCKS = ["blk-idle", "blk-starting", "blk-ready", "blk-error"];

async function enterStatusView(state) {
  if (state === undefined) state = await invoke("get_app_state");
  setIdentity(state);
  showView("splash");
  applyStatus(state ? state.status : undefined);
  startStatusPoll();
  startCreditTimer();
}

function setIdentity(state) {
  identityState = state;
  const name = displayName(state);
  $("identity-name").textContent = name;
  $("identity-name-r").textContent = name;
}

function displayName(state) {
  const raw = accountName !== null ? accountName : state ? state.name : null;
  const name = typeof raw === "string" ? raw.trim() : "";
  if (name !== "") return name;
  const childId = state ? state.child_id : undefined;
  if (childId !== undefined && childId !== null && childId !== 0) return "孩子 #" + childId;
  return "本机(旧版配置,身份未知)";
}

function isErrorStatus(status) {
  return typeof status === "string" && status.startsWith("error");
}

function applyStatus(status) {
  currentStatus = status;
  const shown = status === "idle" ? "blk-idle"
    : status === "starting" ? "blk-starting"
    : status === "ready" ? "blk-ready"
    : isErrorStatus(status) ? "blk-error"
    : null;
  for (const id of BLOCKS) show($(id), id === shown);
  if (status === "idle") {
    refreshCredit().catch(() => {});
    refreshCloudBar().catch(() => {});
  } else if (isErrorStatus(status)) {
    const rest = status.slice("error".length);
    showStartError(rest.startsWith(":") ? rest.slice(1) : rest);
  }
}

function showStartError(message) {
  if (message.includes("QEL 运行数据")) {
    $("err-human").textContent = "学习资料还没下载好";
    $("err-raw").textContent = "";
    show($("dl-area"));
    $("dl-btn").disabled = false;
    hide($("retry-btn"));
  } else {
    $("err-human").textContent = "AI 服务没能启动";
    $("err-raw").textContent = message;
    hide($("dl-area"));
    show($("retry-btn"));
  }
}

function startStatusPoll() {
  if (pollTimer !== null) return;
  const timer = setInterval(async () => {
    let state;
    try {
      state = await invoke("get_app_state");
    } catch {
      return;
    }
    // A reply that arrives after this poll ended belongs to a view that moved on.
    if (pollTimer !== timer) return;
    const status = state ? state.status : undefined;
    applyStatus(status);
    if (status === "ready" || isErrorStatus(status)) stopStatusPoll();
  }, POLL_MS);
  pollTimer = timer;
}

function stopStatusPoll() {
  clearInterval(pollTimer);
  pollTimer = null;
}

function startCreditTimer() {
  if (creditTimer !== null) return;
  creditTimer = setInterval(() => refreshCredit().catch(() => {}), CREDIT_MS);
  refreshCredit().catch(() => {});
}

function stopTimers() {
  stopStatusPoll();
  clearInterval(creditTimer);
  creditTimer = null;
  viewEpoch += 1;
}

const balanceFormat = new Intl.NumberFormat("zh-CN", { maximumFractionDigits: 3 });

function formatPlanDate(text) {
  return new Date(text).toLocaleDateString("zh-CN", { month: "long", day: "numeric" });
}

// The sign-in whose account_status call is still out, if any: a hung account
// service must not collect one call per poll tick.
let creditEpochInFlight = null;

async function refreshCredit() {
  if (currentStatus !== "idle") return;
  const epoch = viewEpoch;
  if (creditEpochInFlight === epoch) return;
  creditEpochInFlight = epoch;
  let reply = null;
  try {
    reply = await invoke("account_status");
  } catch {
    reply = null;
  } finally {
    if (creditEpochInFlight === epoch) creditEpochInFlight = null;
  }
  if (epoch !== viewEpoch) return;
  const line = $("credit-line");
  if (!reply || !reply.activated) {
    line.textContent = "积分状态暂时查不到";
    return;
  }
  const name = typeof reply.name === "string" ? reply.name.trim() : null;
  if (name !== accountName) {
    accountName = name;
    if (identityState !== null) setIdentity(identityState);
  }
  let text = "积分 " + balanceFormat.format(reply.credit_balance ?? 0);
  const until = reply.sub_plan_until;
  if (until !== undefined && until !== null && until !== "") text += " · 可用到 " + formatPlanDate(until);
  line.textContent = text;
}

async function refreshCloudBar() {
  const bar = $("cloud-bar");
  if (currentStatus !== "idle") return hide(bar);
  const epoch = viewEpoch;
  let reply = null;
  try {
    reply = await invoke("works_meta");
  } catch {
    reply = null;
  }
  // A reply for the child before a switch says nothing about this one.
  if (epoch !== viewEpoch) return;
  show(bar, !!reply && reply.has_works === true);
}

// A start by the page: follow it until ready or an error.
function followStart() {
  applyStatus("starting");
  startStatusPoll();
  startCreditTimer();
}

function uploadSizeKb(size) {
  const bytes = Number(size) || 0;
  return Math.max(1, Math.round(bytes / 1024));
}

// Runs one works command behind its button: busy label while it runs, toast after.
async function runWorksButton(button, busyLabel, label, command, onSuccess) {
  setBusy(button, true, busyLabel);
  try {
    const reply = await invoke(command);
    onSuccess(reply);
  } catch (e) {
    showToast(failureText(e), true);
  } finally {
    setBusy(button, false, label);
  }
}

const FETCHED_TEXT = "宝贝已取回,放回工坊台面了";

// Both buttons fetch into the same desk, and each fetch backs the desk up:
// while one runs, neither may start another.
const FETCH_BUTTON_IDS = ["cloud-fetch", "download-works-btn"];

async function runFetch(button, busyLabel, label, onSuccess) {
  const others = FETCH_BUTTON_IDS.map((id) => $(id)).filter((b) => b !== button);
  for (const b of others) b.disabled = true;
  try {
    await runWorksButton(button, busyLabel, label, "works_download", onSuccess);
  } finally {
    for (const b of others) b.disabled = false;
  }
}

function attachStatusHandlers() {
  const itsme = $("itsme-btn");
  itsme.addEventListener("click", () =>
    runWorksButton(itsme, "开工中…", "开工!", "restart_qel", followStart));
  $("notme-btn").addEventListener("click", () => startSwitch());
  const fetchBtn = $("cloud-fetch");
  fetchBtn.addEventListener("click", () =>
    runFetch(fetchBtn, "取回中…", "取回", () => {
      showToast(FETCHED_TEXT);
      hide($("cloud-bar"));
    }));
  $("open-qel-btn").addEventListener("click", () => {
    invoke("show_qel_window").catch(() => {});
  });
  const upload = $("upload-works-btn");
  upload.addEventListener("click", () =>
    runWorksButton(upload, "正在放进百宝箱…", "把宝贝放进百宝箱", "works_upload", (reply) =>
      showToast("宝贝已放进百宝箱!(" + uploadSizeKb(reply ? reply.size : 0) + " KB)")));
  const download = $("download-works-btn");
  download.addEventListener("click", () =>
    runFetch(download, "正在打开百宝箱…", "取回宝贝", () => showToast(FETCHED_TEXT)));
  $("publish-btn").addEventListener("click", () => openPublish());
  $("finish-btn").addEventListener("click", () => openFinishConfirm());
  $("retry-btn").addEventListener("click", async () => {
    try {
      await invoke("restart_qel");
      followStart();
    } catch (e) {
      showToast(failureText(e), true);
    }
  });
  $("dl-btn").addEventListener("click", () =>
    downloadData($("dl-btn"), $("dl-progress"), $("dl-bar"), $("dl-hint"), async () => {
      await invoke("restart_qel");
      followStart();
    }));
}
