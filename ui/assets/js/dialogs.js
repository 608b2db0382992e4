// Works dialogs: finish confirmation, publishing a work folder, switching the child.
const MASK_IDS = ["confirm-modal", "publish-modal", "switch-modal"];

function openFinishConfirm() {
  show($("confirm-modal"));
  $("confirm-ok").focus();
}

async function confirmFinish() {
  hide($("confirm-modal"));
  setBusy($("finish-btn"), true, "收工中…");
  try {
    await invoke("finish_class");
  } catch (e) {
    return afterFinish(false, failureText(e));
  }
  afterFinish(true, "宝贝已进百宝箱,收工完成!");
}

function afterFinish(ok, text) {
  setBusy($("finish-btn"), false, "收工!");
  if (!ok) return showToast(text, true);
  showToast(text);
  stopTimers();
  $("pin-input").value = "";
  goToLogin(false);
}

function showPublishStep(n) {
  show($("pub-step1"), n === 1);
  show($("pub-step2"), n === 2);
  show($("pub-step3"), n === 3);
}

function workspaceEntry(dir) {
  const name = dir && dir.name != null ? String(dir.name) : "";
  const button = document.createElement("button");
  button.type = "button";
  button.className = "pub-dir-btn";
  const nameEl = document.createElement("span");
  nameEl.className = "pub-dir-name";
  nameEl.textContent = name;
  const filesEl = document.createElement("span");
  filesEl.className = "pub-dir-files";
  filesEl.textContent = (dir ? dir.files : "") + " 个文件";
  button.append(nameEl, filesEl);
  button.addEventListener("click", () => {
    chosenDir = name;
    $("pub-title").value = name;
    hide($("pub-err"));
    showPublishStep(2);
    $("pub-title").focus();
  });
  return button;
}

async function openPublish() {
  const list = $("pub-dirs");
  const empty = $("pub-empty");
  chosenDir = "";
  showPublishStep(1);
  hide($("pub-err"));
  show($("publish-modal"));
  list.replaceChildren(hintParagraph("hint", "正在看工坊…"));
  hide(empty);
  let reply;
  try {
    reply = await invoke("workspace_dirs");
  } catch (e) {
    list.replaceChildren(hintParagraph("err", failureText(e)));
    return;
  }
  const dirs = reply && Array.isArray(reply.dirs) ? reply.dirs : [];
  list.replaceChildren(...dirs.map(workspaceEntry));
  show(empty, dirs.length === 0);
}

async function submitPublish() {
  const err = $("pub-err");
  const button = $("pub-go");
  if (button.disabled) return;
  const title = $("pub-title").value.trim();
  if (title === "") return showError(err, "给作品起个名字吧");
  setBusy(button, true, "发布中…");
  hide(err);
  try {
    const reply = await invoke("works_publish", { dir: chosenDir, title });
    publishedUrl = reply && reply.url != null ? String(reply.url) : "";
    $("pub-url").textContent = publishedUrl;
    showPublishStep(3);
    $("pub-done").focus();
  } catch (e) {
    showError(err, failureText(e));
  } finally {
    setBusy(button, false, "发布");
  }
}

async function copyText(text) {
  let ok = false;
  const area = document.createElement("textarea");
  area.value = text;
  area.style.position = "fixed";
  area.style.opacity = "0";
  try {
    document.body.append(area);
    area.select();
    ok = document.execCommand("copy") === true;
  } catch {
    ok = false;
  } finally {
    area.remove();
  }
  if (!ok && navigator.clipboard && typeof navigator.clipboard.writeText === "function") {
    try {
      await navigator.clipboard.writeText(text);
      ok = true;
    } catch {
      ok = false;
    }
  }
  return ok;
}

async function startSwitch() {
  let hasWork = false;
  try {
    hasWork = (await invoke("has_local_work")) === true;
  } catch {
    hasWork = false;
  }
  if (!hasWork) return goToLogin(true);
  let state;
  try {
    state = await invoke("get_app_state");
  } catch (e) {
    return showToast(failureText(e), true);
  }
  $("switch-name").textContent = displayName(state);
  show($("switch-modal"));
  $("switch-upload").focus();
}

async function switchWithUpload() {
  const button = $("switch-upload");
  setBusy(button, true, "上传中…");
  try {
    await invoke("works_upload");
  } catch (e) {
    setBusy(button, false, "上传并继续");
    return showToast(failureText(e), true);
  }
  hide($("switch-modal"));
  setBusy(button, false, "上传并继续");
  goToLogin(true);
}

function attachDialogHandlers() {
  for (const id of MASK_IDS) {
    const mask = $(id);
    mask.addEventListener("keydown", (e) => {
      if (e.key === "Escape") hide(mask);
    });
  }
  $("confirm-cancel").addEventListener("click", () => hide($("confirm-modal")));
  $("confirm-ok").addEventListener("click", confirmFinish);
  $("pub-close1").addEventListener("click", () => hide($("publish-modal")));
  $("pub-done").addEventListener("click", () => hide($("publish-modal")));
  $("pub-back").addEventListener("click", () => showPublishStep(1));
  $("pub-go").addEventListener("click", submitPublish);
  $("pub-title").addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !e.isComposing) submitPublish();
  });
  $("pub-copy").addEventListener("click", async () => {
    if (await copyText(publishedUrl)) showToast("链接已复制,去分享给同学吧!");
    else showToast("复制失败,长按链接手动复制", true);
  });
  $("pub-open").addEventListener("click", () => {
    openUrl(publishedUrl).catch((e) => showToast(failureText(e), true));
  });
  $("switch-upload").addEventListener("click", switchWithUpload);
  $("switch-direct").addEventListener("click", () => {
    hide($("switch-modal"));
    goToLogin(true);
  });
  $("switch-cancel").addEventListener("click", () => hide($("switch-modal")));
}
