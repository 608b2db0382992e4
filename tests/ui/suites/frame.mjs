// Start-up decision, bridge subscriptions, toast and the install view's download.
import { test } from "node:test";
import assert from "node:assert/strict";
import { appState, baseTable, KEY_PREFIX, RELAY_BASE, suite as describe, withPage } from "../lib/harness.mjs";

const EVENTS = ["ask-publish", "ask-finish", "ask-switch", "works-uploaded", "qel-download-progress"];

describe("start-up", () => {
  const cases = [
    { name: "no runtime data shows the install view even when signed in", ready: false, setupDone: true, view: "install-view",
      commands: ["get_app_state", "qel_data_ready"] },
    { name: "no runtime data and no login shows the install view", ready: false, setupDone: false, view: "install-view",
      commands: ["get_app_state", "qel_data_ready"] },
    { name: "data but no login opens the sign-in view and asks for the roster", ready: true, setupDone: false, view: "setup-view",
      commands: ["get_app_state", "qel_data_ready", "roster"] },
    { name: "data and a login enters the status view with the start-up state", ready: true, setupDone: true, view: "splash-view",
      // The credit timer's first refresh finds the status view's query still out and sends none of its own.
      commands: ["get_app_state", "qel_data_ready", "account_status", "works_meta"] },
  ];
  for (const c of cases) {
    test(c.name, () =>
      withPage(baseTable({ qel_data_ready: { value: c.ready }, get_app_state: { value: appState({ setup_done: c.setupDone }) } }),
        async (p) => {
          await p.started(c.view);
          assert.deepEqual(await p.commands(), c.commands);
          assert.deepEqual(await p.view(), [c.view]);
          if (!c.ready) {
            await p.advance(60000);
            assert.deepEqual(await p.commands(), c.commands, "nothing runs before the download is asked for");
          }
        }));
  }

  test("subscribes to the five events in order before choosing a view", () =>
    withPage(baseTable(), async (p) => {
      await p.started("splash-view");
      const calls = await p.calls();
      const listens = calls.filter((c) => c.command === "shell:event|listen");
      assert.deepEqual(listens.map((c) => c.args.event), EVENTS);
      for (const l of listens) assert.equal(typeof l.args.handler, "number");
      const firstListen = calls.findIndex((c) => c.command === "shell:event|listen");
      const ready = calls.findIndex((c) => c.command === "qel_data_ready");
      assert.ok(calls[0].command === "get_app_state" && firstListen < ready);
    }));

  test("removes every subscription when the page unloads", () =>
    withPage(baseTable(), async (p) => {
      await p.started("splash-view");
      const ids = (await p.calls()).filter((c) => c.command === "shell:event|listen").map((c, i) => [c.args.event, 100 + i]);
      await p.page.reload();
      await p.started("splash-view");
      const unlistens = (await p.calls()).filter((c) => c.command === "shell:event|unlisten").map((c) => [c.args.event, c.args.id]);
      assert.deepEqual(unlistens, ids);
    }));

  test("a failing get_app_state leaves every view hidden", () =>
    withPage(baseTable({ get_app_state: { fail: "坏了" } }), async (p) => {
      await p.waitConsole("start-up stopped: 坏了");
      await p.advance(2000);
      assert.deepEqual(await p.view(), []);
      assert.deepEqual(await p.commands(), ["get_app_state"]);
    }));

  const serverCases = [
    { name: "an empty saved server gives the relay field the built-in relay base", server: "", shown: RELAY_BASE },
    { name: "a saved server is shown as it is", server: "https://mine.example/v1", shown: "https://mine.example/v1" },
  ];
  for (const c of serverCases) {
    test(c.name, () =>
      withPage(baseTable({ get_app_state: { value: appState({ setup_done: false, server: c.server }) } }), async (p) => {
        await p.started("setup-view");
        assert.equal(await p.value("server-input"), c.shown);
        assert.equal(await p.page.getAttribute("#server-input", "placeholder"), RELAY_BASE);
        assert.equal(await p.page.getAttribute("#token-input", "placeholder"), KEY_PREFIX + "...");
      }));
  }
});

describe("toast", () => {
  test("works-uploaded shows its message, in the error style when not ok, and a second toast replaces the first for a full 4 s", () =>
    withPage(baseTable(), async (p) => {
      await p.started("splash-view");
      await p.emit("works-uploaded", { ok: false, msg: "<i>上传失败</i>" });
      await p.toast("<i>上传失败</i>", true);
      await p.advance(3000);
      await p.emit("works-uploaded", { ok: true, msg: "已上传" });
      await p.toast("已上传", false);
      await p.advance(3999);
      assert.equal(await p.shown("toast"), true);
      await p.advance(1);
      assert.equal(await p.shown("toast"), false);
    }));
});

describe("install view download", () => {
  const table = () => baseTable({ qel_data_ready: { value: false }, download_qel_data: { pending: true } });

  test("shows progress on both areas and restores the button on failure", () =>
    withPage(table(), async (p) => {
      await p.started("install-view");
      await p.click("install-dl-btn");
      await p.waitText("install-dl-btn", "正在下载…");
      assert.equal(await p.disabled("install-dl-btn"), true);
      assert.equal(await p.shown("install-dl-progress"), true);
      await p.waitText("install-dl-hint", "请保持网络通畅,预计 5~15 分钟(视网速)");
      const width = (id) => p.page.evaluate((i) => document.getElementById(i).style.width, id);
      assert.equal(await width("install-dl-bar"), "0%");

      await p.emit("qel-download-progress", { percent: 42, stage: "download" });
      assert.equal(await width("install-dl-bar"), "42%");
      assert.equal(await width("dl-bar"), "42%");
      assert.equal(await p.text("install-dl-hint"), "请保持网络通畅,预计 5~15 分钟(视网速)");
      assert.equal(await p.text("dl-hint"), "");
      await p.emit("qel-download-progress", { percent: 100, stage: "extract" });
      assert.equal(await p.text("install-dl-hint"), "下载完成,正在解压安装…");
      assert.equal(await p.text("dl-hint"), "下载完成,正在解压安装…");
      await p.emit("qel-download-progress", { percent: 100, stage: "done" });
      assert.equal(await p.text("install-dl-hint"), "安装完成,正在启动…");
      await p.screenshot("install-view-downloading");

      await p.settle("download_qel_data", { fail: "网络断了" });
      await p.waitText("install-dl-hint", "下载失败:网络断了");
      assert.equal(await p.text("install-dl-btn"), "一键下载并安装(约 440MB)");
      assert.equal(await p.disabled("install-dl-btn"), false);
      assert.equal(await p.shown("install-dl-progress"), false);
    }));

  test("a finished download reloads the page, which starts over", () =>
    withPage(table(), async (p) => {
      await p.started("install-view");
      await p.screenshot("install-view");
      await p.set("qel_data_ready", { value: true });
      await p.click("install-dl-btn");
      const loaded = p.page.waitForEvent("load");
      await p.settle("download_qel_data", { value: null });
      await loaded;
      await p.started("splash-view");
      const starts = (await p.commands()).filter((c) => c === "get_app_state");
      assert.equal(starts.length, 2);
    }));
});
