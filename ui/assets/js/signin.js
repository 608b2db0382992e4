// Sign-in view: roster and PIN, activation code, manual token.
const LAST_CLASS_KEY = "quillmoth.lastClass";

function readLastClass() {
  try {
    return localStorage.getItem(LAST_CLASS_KEY);
  } catch {
    return null;
  }
}
function storeLastClass(name) {
  try {
    localStorage.setItem(LAST_CLASS_KEY, name);
  } catch {
    // storage unavailable: the choice just isn't remembered
  }
}

function goToLogin(isSwitch) {
  stopTimers();
  accountName = null;
  identityState = null;
  if (isSwitch === true) $("setup-title").textContent = "换人:点名字,对口令,开工";
  showView("setup");
  selectTab("pin");
}

function selectTab(tab) {
  $("tab-pin").classList.toggle("active", tab === "pin");
  $("tab-key").classList.toggle("active", tab === "key");
  show($("pin-panel"), tab === "pin");
  show($("key-panel"), tab === "key");
  if (tab === "key") $("code-input").focus();
  else if (tab === "pin") loadRoster();
}

async function loadRoster() {
  const loading = $("roster-loading");
  const area = $("roster-area");
  const errorBox = $("roster-error");
  if (rosterCache !== null) {
    hide(loading);
    hide(errorBox);
    show(area);
    renderRoster(rosterCache);
    return;
  }
  loading.textContent = "正在点名册…";
  show(loading);
  hide(area);
  hide(errorBox);
  let reply;
  try {
    reply = await invoke("roster");
  } catch (e) {
    hide(loading);
    $("roster-error-text").textContent = "连不上服务器,检查网络后重试(" + failureText(e) + ")";
    show(errorBox);
    setBusy($("roster-retry"), false, "重试");
    return;
  }
  rosterCache = reply ?? {};
  hide(loading);
  show(area);
  renderRoster(rosterCache);
}

function rosterClasses(roster) {
  const classes = roster ? roster.classes : undefined;
  return classes && typeof classes === "object" && !Array.isArray(classes) ? classes : {};
}

function hintParagraph(className, text) {
  const p = document.createElement("p");
  p.className = className;
  p.textContent = text;
  return p;
}

function renderRoster(roster) {
  const names = Object.keys(rosterClasses(roster));
  const select = $("class-select");
  select.replaceChildren();
  for (const name of names) {
    const option = document.createElement("option");
    option.value = name;
    option.textContent = name;
    select.append(option);
  }
  if (names.length === 0) {
    $("kids-grid").replaceChildren(hintParagraph("hint", "名册是空的:请老师先给孩子设置口令,或用「魔法钥匙」登录"));
    hide($("pin-row"));
    return;
  }
  const stored = readLastClass();
  if (stored !== null && names.includes(stored)) select.value = stored;
  else storeLastClass(names[0]);
  select.onchange = () => {
    storeLastClass(select.value);
    renderKids(roster);
  };
  renderKids(roster);
}

function renderKids(roster) {
  const grid = $("kids-grid");
  const classes = rosterClasses(roster);
  const name = $("class-select").value;
  grid.replaceChildren();
  selectedChildId = null;
  hide($("pin-row"));
  const kids = Object.hasOwn(classes, name) && Array.isArray(classes[name]) ? classes[name] : [];
  for (const kid of kids) {
    const button = document.createElement("button");
    button.type = "button";
    button.className = "kid-btn";
    button.textContent = kid && kid.name != null ? String(kid.name) : "";
    button.addEventListener("click", () => {
      for (const other of grid.querySelectorAll(".kid-btn")) other.classList.remove("selected");
      button.classList.add("selected");
      selectedChildId = kid ? kid.child_id ?? null : null;
      show($("pin-row"));
      $("pin-input").focus();
    });
    grid.append(button);
  }
}

async function submitPin() {
  const err = $("pin-err");
  const button = $("pin-btn");
  if (selectedChildId === null) return showError(err, "先点你的名字");
  const pin = $("pin-input").value.trim();
  if (!/^[0-9]{4,6}$/.test(pin)) return showError(err, "口令是 4~6 位数字");
  setBusy(button, true, "开工中…");
  hide(err);
  try {
    await invoke("pin_login", { childId: selectedChildId, pin });
    await enterStatusView();
  } catch (e) {
    showError(err, failureText(e));
  } finally {
    setBusy(button, false, "开工!");
  }
}

// Letters and digits only, upper case, at most 16, in groups of four.
function formatActivationCode(value) {
  const chars = value.replace(/[^A-Za-z0-9]/g, "").toUpperCase().slice(0, 16);
  return (chars.match(/.{1,4}/g) || []).join("-");
}

async function submitActivation(event) {
  event.preventDefault();
  const err = $("activate-err");
  const button = $("activate-btn");
  if (button.disabled) return;
  const code = $("code-input").value.trim();
  if (code === "") return showError(err, "请输入魔法钥匙(激活码)");
  setBusy(button, true, "开工中…");
  hide(err);
  try {
    await invoke("activate", { code });
    await enterStatusView();
  } catch (e) {
    showError(err, failureText(e));
  } finally {
    setBusy(button, false, "用钥匙开工");
  }
}

async function submitSetup(event) {
  event.preventDefault();
  const err = $("setup-err");
  const button = $("save-btn");
  if (button.disabled) return;
  const token = $("token-input").value.trim();
  const server = $("server-input").value.trim();
  if (token === "") return showError(err, "请填写访问令牌");
  setBusy(button, true, "保存中…");
  hide(err);
  try {
    await invoke("save_setup", { token, server });
    await enterStatusView();
  } catch (e) {
    showError(err, failureText(e));
  } finally {
    setBusy(button, false, "保存并启动");
  }
}

function attachSignInHandlers() {
  $("tab-pin").addEventListener("click", () => selectTab("pin"));
  $("tab-key").addEventListener("click", () => selectTab("key"));
  $("to-key-tab").addEventListener("click", () => selectTab("key"));
  $("roster-retry").addEventListener("click", () => {
    setBusy($("roster-retry"), true, "点名册中…");
    loadRoster();
  });
  $("pin-btn").addEventListener("click", submitPin);
  $("pin-input").addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !e.isComposing && !$("pin-btn").disabled) submitPin();
  });
  const code = $("code-input");
  code.addEventListener("input", () => {
    code.value = formatActivationCode(code.value);
  });
  $("activate-form").addEventListener("submit", submitActivation);
  $("setup-form").addEventListener("submit", submitSetup);
}
