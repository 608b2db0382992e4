// Page state, views, the toast and the runtime data download shared by two views.
let pollTimer = null;
let creditTimer = null;
let toastTimer = null;
let rosterCache = null;
let selectedChildId = null;
let currentStatus = "idle";
let accountName = null;
let identityState = null;
let chosenDir = "";
let publishedUrl = "";
// Bumped whenever the timers stop, so late replies of an earlier child's view are dropped.
let viewEpoch = 0;

const BUILTIN_RELAY_BASE = "__QM_RELAY_BASE__";
const TOAST_MS = 4000;

const VIEW_IDS = { install: "install-view", setup: "setup-view", splash: "splash-view" };

function showView(view) {
  for (const [name, id] of Object.entries(VIEW_IDS)) show($(id), name === view);
}

function showToast(text, isError = false) {
  const toast = $("toast");
  toast.textContent = text;
  toast.classList.toggle("err-toast", isError === true);
  show(toast);
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    hide(toast);
    toastTimer = null;
  }, TOAST_MS);
}

const DOWNLOAD_LABELS = {
  "install-dl-btn": "一键下载并安装(约 440MB)",
  "dl-btn": "一键下载运行数据包(约 440MB)",
};

async function downloadData(button, track, bar, hint, onDone) {
  setBusy(button, true, "正在下载…");
  show(track);
  bar.style.width = "0%";
  hint.textContent = "请保持网络通畅,预计 5~15 分钟(视网速)";
  try {
    await invoke("download_qel_data");
    hint.textContent = "安装完成,正在启动…";
    await onDone();
  } catch (e) {
    setBusy(button, false, DOWNLOAD_LABELS[button.id]);
    hide(track);
    hint.textContent = "下载失败:" + failureText(e);
  }
}

const DOWNLOAD_AREAS = [
  ["dl-bar", "dl-hint"],
  ["install-dl-bar", "install-dl-hint"],
];

function onDownloadProgress(payload) {
  const percent = payload ? payload.percent : undefined;
  const stage = payload ? payload.stage : undefined;
  for (const [barId, hintId] of DOWNLOAD_AREAS) {
    if (typeof percent === "number") $(barId).style.width = percent + "%";
    if (stage === "extract") $(hintId).textContent = "下载完成,正在解压安装…";
    else if (stage === "done") $(hintId).textContent = "安装完成,正在启动…";
  }
}
