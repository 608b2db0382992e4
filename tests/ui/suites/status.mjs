// Status view: the four blocks, identity and credit lines, the poll, works buttons.
import { test } from "node:test";
import assert from "node:assert/strict";
import { appState, baseTable, suite as describe, withPage } from "../lib/harness.mjs";

const BLOCKS = ["blk-idle", "blk-starting", "blk-ready", "blk-error"];
const shownBlocks = (p) => p.page.evaluate((ids) => ids.filter((i) => !document.getElementById(i).classList.contains("hidden")), BLOCKS);
const withStatus = (status, over = {}) => baseTable({ get_app_state: { value: appState({ status }) }, ...over });
const count = async (p, command) => (await p.callsOf(command)).length;

describe("status blocks", () => {
  const cases = [
    { status: "idle", blocks: ["blk-idle"] },
    { status: "starting", blocks: ["blk-starting"] },
    { status: "ready", blocks: ["blk-ready"] },
    { status: "error:启动超时", blocks: ["blk-error"], human: "AI 服务没能启动", raw: "启动超时", retry: true, dl: false },
    { status: "error", blocks: ["blk-error"], human: "AI 服务没能启动", raw: "", retry: true, dl: false },
    { status: "error:<b>端口</b>被占用", blocks: ["blk-error"], human: "AI 服务没能启动", raw: "<b>端口</b>被占用", retry: true, dl: false },
    { status: "error:没找到 QEL 运行数据,请先下载", blocks: ["blk-error"], human: "学习资料还没下载好", raw: "", retry: false, dl: true },
    { status: "paused", blocks: [] },
  ];
  for (const c of cases) {
    test(`status ${JSON.stringify(c.status)} shows ${c.blocks.join(", ") || "no block"}`, () =>
      withPage(withStatus(c.status), async (p) => {
        await p.started("splash-view");
        assert.deepEqual(await shownBlocks(p), c.blocks);
        if (c.human !== undefined) {
          assert.equal(await p.text("err-human"), c.human);
          assert.equal(await p.text("err-raw"), c.raw);
          assert.equal(await p.shown("retry-btn"), c.retry);
          assert.equal(await p.shown("dl-area"), c.dl);
          if (c.dl) assert.equal(await p.disabled("dl-btn"), false);
        }
        const name = { idle: "status-idle", starting: "status-starting", ready: "status-ready" }[c.status];
        if (name) await p.screenshot(name);
        if (c.status === "error:启动超时") await p.screenshot("status-error");
        if (c.dl) await p.screenshot("status-error-no-data");
      }));
  }
});

describe("identity and credit line", () => {
  const credit = [
    { name: "a balance is grouped by the zh-CN locale", reply: { activated: true, credit_balance: 1234567 }, line: "积分 1,234,567" },
    { name: "a missing balance reads 0", reply: { activated: true }, line: "积分 0" },
    { name: "a null balance reads 0", reply: { activated: true, credit_balance: null }, line: "积分 0" },
    { name: "at most three decimals", reply: { activated: true, credit_balance: 1.23456 }, line: "积分 1.235" },
    { name: "a plan date adds month and day", reply: { activated: true, credit_balance: 5, sub_plan_until: "2026-04-15T00:00:00+08:00" },
      line: "积分 5 · 可用到 4月15日" },
    { name: "an empty plan date is left out", reply: { activated: true, credit_balance: 5, sub_plan_until: "" }, line: "积分 5" },
    { name: "not activated reads as unknown", reply: { activated: false, credit_balance: 5 }, line: "积分状态暂时查不到" },
    { name: "no activation flag reads as unknown", reply: { credit_balance: 5 }, line: "积分状态暂时查不到" },
    { name: "a failed query reads as unknown", fail: "查不到", line: "积分状态暂时查不到" },
  ];
  test("credit line formats, one refresh per case", () =>
    withPage(withStatus("idle"), async (p) => {
      await p.started("splash-view");
      // Failing poll ticks leave the 30 s credit timer as the only refresh.
      await p.set("get_app_state", { fail: "忙" });
      await p.waitText("credit-line", "积分 120");
      for (const c of credit) {
        await p.set("account_status", c.fail ? { fail: c.fail } : { value: c.reply });
        await p.page.evaluate(() => { document.getElementById("credit-line").textContent = ""; });
        await p.advance(30000);
        await p.waitText("credit-line", c.line).catch((e) => assert.fail(`${c.name}: ${e.message}`));
      }
    }));

  const names = [
    { name: "the account's name wins over the saved one", state: { name: "小明" }, account: { activated: true, name: " 大明 " }, shown: "大明" },
    { name: "a blank account name shows the child id even when a name is saved", state: { name: "小明", child_id: 42 },
      account: { activated: true, name: "  " }, shown: "孩子 #42" },
    { name: "without activation the saved name stays", state: { name: " 小明 " }, account: { activated: false, name: "大明" }, shown: "小明" },
    { name: "no name and no child id is the old-config machine", state: { name: null, child_id: null }, account: { activated: false },
      shown: "本机(旧版配置,身份未知)" },
    { name: "a child id of 0 counts as none", state: { name: "", child_id: 0 }, account: { activated: false }, shown: "本机(旧版配置,身份未知)" },
    { name: "a name is shown as text", state: { name: "<b>x</b>" }, account: { activated: false }, shown: "<b>x</b>" },
  ];
  for (const c of names) {
    test(`identity: ${c.name}`, () =>
      withPage(baseTable({ get_app_state: { value: appState(c.state) }, account_status: { value: c.account } }), async (p) => {
        await p.started("splash-view");
        await p.waitFor(() => document.getElementById("credit-line").textContent !== "积分查询中…");
        assert.equal(await p.text("identity-name"), c.shown);
        assert.equal(await p.text("identity-name-r"), c.shown);
        assert.equal(await p.page.$$eval("#identity-name b", (e) => e.length), 0);
      }));
  }
});

describe("status poll and credit timer", () => {
  test("while idle each 800 ms tick asks for the state, the credits and the works", () =>
    withPage(withStatus("idle"), async (p) => {
      await p.started("splash-view");
      await p.clearCalls();
      await p.advance(799);
      assert.deepEqual(await p.commands(), []);
      await p.advance(1);
      await p.waitFor(() => window.__stub.calls().length >= 3);
      assert.deepEqual(await p.commands(), ["get_app_state", "account_status", "works_meta"]);
      await p.advance(800);
      await p.waitFor(() => window.__stub.calls().length >= 6);
      assert.equal(await count(p, "get_app_state"), 2);
    }));

  for (const end of ["ready", "error:启动超时"]) {
    test(`the poll stops at ${end}`, () =>
      withPage(withStatus("starting"), async (p) => {
        await p.started("splash-view");
        await p.set("get_app_state", { value: appState({ status: end }) });
        await p.advance(800);
        await p.waitShown(end === "ready" ? "blk-ready" : "blk-error");
        await p.clearCalls();
        await p.advance(8000);
        assert.deepEqual(await p.commands(), []);
      }));
  }

  test("a failed tick changes nothing and the next tick asks again", () =>
    withPage(withStatus("starting"), async (p) => {
      await p.started("splash-view");
      await p.set("get_app_state", [{ fail: "忙" }, { value: appState({ status: "ready" }) }]);
      await p.advance(800);
      await p.waitFor(() => window.__stub.calls().filter((c) => c.command === "get_app_state").length >= 2);
      assert.deepEqual(await shownBlocks(p), ["blk-starting"]);
      await p.advance(800);
      await p.waitShown("blk-ready");
    }));

  test("the credit line is refreshed every 30 s", () =>
    withPage(withStatus("idle"), async (p) => {
      await p.started("splash-view");
      await p.set("get_app_state", { fail: "忙" });
      await p.waitText("credit-line", "积分 120");
      const before = await count(p, "account_status");
      await p.set("account_status", { value: { activated: true, credit_balance: 99 } });
      await p.advance(29999);
      assert.equal(await count(p, "account_status"), before);
      await p.advance(1);
      await p.waitText("credit-line", "积分 99");
      assert.equal(await count(p, "account_status"), before + 1);
    }));
});

describe("works buttons", () => {
  const uploads = [
    { size: 100, kb: 1 },
    { size: 1536, kb: 2 },
    { size: 0, kb: 1 },
    { size: 10 * 1024 * 1024, kb: 10240 },
  ];
  test("an upload reports its size in whole kilobytes, at least 1", () =>
    withPage(withStatus("ready"), async (p) => {
      await p.started("splash-view");
      for (const c of uploads) {
        await p.set("works_upload", { value: { size: c.size } });
        await p.page.evaluate(() => { document.getElementById("toast").textContent = ""; });
        await p.click("upload-works-btn");
        await p.toast(`宝贝已放进百宝箱!(${c.kb} KB)`);
        assert.equal(await p.text("upload-works-btn"), "把宝贝放进百宝箱");
      }
    }));

  const buttons = [
    { id: "upload-works-btn", command: "works_upload", busy: "正在放进百宝箱…", label: "把宝贝放进百宝箱" },
    { id: "download-works-btn", command: "works_download", busy: "正在打开百宝箱…", label: "取回宝贝", ok: "宝贝已取回,放回工坊台面了" },
  ];
  for (const b of buttons) {
    test(`${b.id} is busy while it runs and shows a failure as an error toast`, () =>
      withPage(withStatus("ready", { [b.command]: { pending: true } }), async (p) => {
        await p.started("splash-view");
        await p.click(b.id);
        assert.equal(await p.text(b.id), b.busy);
        assert.equal(await p.disabled(b.id), true);
        await p.settle(b.command, { fail: "百宝箱打不开" });
        await p.toast("百宝箱打不开", true);
        assert.equal(await p.text(b.id), b.label);
        assert.equal(await p.disabled(b.id), false);
        if (b.ok) {
          await p.click(b.id);
          await p.settle(b.command, { value: null });
          await p.toast(b.ok);
        }
      }));
  }

  test("open-qel-btn asks for the harness window and shows no failure", () =>
    withPage(withStatus("ready", { show_qel_window: { fail: "没有窗口" } }), async (p) => {
      await p.started("splash-view");
      await p.click("open-qel-btn");
      await p.waitFor(() => window.__stub.calls().some((c) => c.command === "show_qel_window"));
      assert.equal(await p.shown("toast"), false);
    }));

  test("the cloud bar shows stored works and fetching them hides it", () =>
    withPage(withStatus("idle", { works_meta: { value: { has_works: true } }, works_download: { pending: true } }), async (p) => {
      await p.started("splash-view");
      await p.waitShown("cloud-bar");
      await p.waitText("credit-line", "积分 120");
      await p.screenshot("status-idle-cloud");
      await p.click("cloud-fetch");
      assert.equal(await p.text("cloud-fetch"), "取回中…");
      await p.settle("works_download", { value: null });
      await p.toast("宝贝已取回,放回工坊台面了");
      assert.equal(await p.shown("cloud-bar"), false);
      assert.equal(await p.text("cloud-fetch"), "取回");
    }));

  const fetches = [
    { status: "idle", clicked: "cloud-fetch", other: "download-works-btn" },
    { status: "ready", clicked: "download-works-btn", other: "cloud-fetch" },
  ];
  for (const f of fetches) {
    test(`while ${f.clicked} fetches, ${f.other} is disabled too, and both come back after`, () =>
      withPage(withStatus(f.status, { works_meta: { value: { has_works: true } }, works_download: { pending: true } }), async (p) => {
        await p.started("splash-view");
        if (f.status === "idle") await p.waitShown("cloud-bar");
        await p.click(f.clicked);
        assert.equal(await p.disabled(f.clicked), true);
        assert.equal(await p.disabled(f.other), true);
        await p.settle("works_download", { fail: "百宝箱打不开" });
        await p.toast("百宝箱打不开", true);
        assert.equal(await p.disabled(f.clicked), false);
        assert.equal(await p.disabled(f.other), false);
        assert.equal(await count(p, "works_download"), 1);
      }));
  }

  test("a failed works query hides the cloud bar", () =>
    withPage(withStatus("idle", { works_meta: { fail: "x" } }), async (p) => {
      await p.started("splash-view");
      await p.waitFor(() => window.__stub.calls().some((c) => c.command === "works_meta"));
      assert.equal(await p.shown("cloud-bar"), false);
    }));

  test("the start button starts the harness and follows it; a failure is an error toast", () =>
    withPage(withStatus("idle", { restart_qel: [{ fail: "端口被占用" }, { pending: true }] }), async (p) => {
      await p.started("splash-view");
      await p.click("itsme-btn");
      await p.toast("端口被占用", true);
      assert.equal(await p.text("itsme-btn"), "开工!");
      await p.click("itsme-btn");
      assert.equal(await p.text("itsme-btn"), "开工中…");
      assert.equal(await p.disabled("itsme-btn"), true);
      await p.settle("restart_qel", { value: null });
      await p.waitShown("blk-starting");
      assert.equal(await p.text("itsme-btn"), "开工!");
      assert.equal(await p.disabled("itsme-btn"), false);
    }));

  test("retry restarts the harness from the error block", () =>
    withPage(withStatus("error:启动超时", { restart_qel: [{ fail: "又超时" }, { value: null }] }), async (p) => {
      await p.started("splash-view");
      await p.click("retry-btn");
      await p.toast("又超时", true);
      await p.set("get_app_state", { value: appState({ status: "ready" }) });
      await p.click("retry-btn");
      await p.waitShown("blk-starting");
      await p.advance(800);
      await p.waitShown("blk-ready");
    }));

  test("the error block's download restores its own button on failure and starts the harness after success", () =>
    withPage(withStatus("error:缺少 QEL 运行数据", { download_qel_data: [{ fail: "磁盘满了" }, { value: null }], restart_qel: { value: null } }),
      async (p) => {
        await p.started("splash-view");
        await p.click("dl-btn");
        await p.waitText("dl-hint", "下载失败:磁盘满了");
        assert.equal(await p.text("dl-btn"), "一键下载运行数据包(约 440MB)");
        assert.equal(await p.shown("dl-progress"), false);
        await p.click("dl-btn");
        await p.waitShown("blk-starting");
        assert.equal(await p.text("dl-hint"), "安装完成,正在启动…");
        assert.equal(await count(p, "restart_qel"), 1);
      }));
});

describe("replies that come late", () => {
  test("no new account_status is sent while one is still out", () =>
    withPage(withStatus("idle", { account_status: { pending: true } }), async (p) => {
      await p.started("splash-view");
      await p.waitFor(() => window.__stub.pendingCount("account_status") > 0);
      for (let tick = 1; tick <= 5; tick++) {
        await p.advance(800);
        await p.waitFor((n) => window.__stub.calls().filter((c) => c.command === "works_meta").length >= n, tick + 1);
      }
      await p.advance(30000);
      assert.equal(await count(p, "account_status"), 1);
      await p.set("account_status", { value: { activated: true, credit_balance: 7 } });
      await p.settle("account_status", { value: { activated: true, credit_balance: 5 } });
      await p.waitText("credit-line", "积分 5");
      await p.advance(800);
      await p.waitText("credit-line", "积分 7");
    }));

  test("a works reply for the child before a switch does not show the next child's cloud bar", () =>
    withPage(baseTable({ has_local_work: { value: false }, works_meta: { pending: true }, pin_login: { value: null } }), async (p) => {
      await p.started("splash-view");
      await p.waitFor(() => window.__stub.pendingCount("works_meta") > 0);
      await p.click("notme-btn");
      await p.started("setup-view");
      await p.set("works_meta", { value: { has_works: false } });
      await p.set("get_app_state", { value: appState({ name: "小刚", child_id: 12 }) });
      await p.pinLoginAsSecondKid();
      await p.waitFor(() => window.__stub.calls().filter((c) => c.command === "works_meta").length >= 2);
      // The previous child had works stored; its reply arrives only now.
      await p.settle("works_meta", { value: { has_works: true } });
      await p.page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
      assert.equal(await p.shown("cloud-bar"), false);
    }));
});
