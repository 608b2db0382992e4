// Works dialogs: finish confirmation, publishing, switching the child.
import { test } from "node:test";
import assert from "node:assert/strict";
import { appState, baseTable, suite as describe, withPage } from "../lib/harness.mjs";

const ready = (over = {}) => baseTable({ get_app_state: { value: appState({ status: "ready" }) }, ...over });
const count = async (p, command) => (await p.callsOf(command)).length;

describe("finish confirmation", () => {
  test("opens with the focus on confirm-ok and Escape or cancel close it", () =>
    withPage(ready(), async (p) => {
      await p.started("splash-view");
      await p.click("finish-btn");
      assert.equal(await p.shown("confirm-modal"), true);
      assert.equal(await p.focused(), "confirm-ok");
      await p.screenshot("dialog-finish");
      await p.page.keyboard.press("Escape");
      assert.equal(await p.shown("confirm-modal"), false);
      await p.click("finish-btn");
      await p.click("confirm-cancel");
      assert.equal(await p.shown("confirm-modal"), false);
      assert.equal(await count(p, "finish_class"), 0);
    }));

  test("a finished class stops the timers, empties the PIN and ends in the sign-in view", () =>
    withPage(ready({ finish_class: { pending: true } }), async (p) => {
      await p.started("splash-view");
      // A PIN left in the (hidden) sign-in form from the last sign-in.
      await p.page.evaluate(() => { document.getElementById("pin-input").value = "1234"; });
      await p.click("finish-btn");
      await p.click("confirm-ok");
      assert.equal(await p.shown("confirm-modal"), false);
      assert.equal(await p.text("finish-btn"), "收工中…");
      assert.equal(await p.disabled("finish-btn"), true);
      await p.settle("finish_class", { value: null });
      await p.toast("宝贝已进百宝箱,收工完成!");
      await p.started("setup-view");
      assert.equal(await p.text("setup-title"), "点名字,对口令,开工");
      assert.equal(await p.value("pin-input"), "");
      assert.equal(await p.text("finish-btn"), "收工!");
      await p.clearCalls();
      await p.advance(60000);
      assert.deepEqual(await p.commands(), []);
    }));

  test("ask-finish opens the confirmation over the sign-in view; a failure is an error toast", () =>
    withPage(baseTable({ get_app_state: { value: appState({ setup_done: false }) }, finish_class: { fail: "还没登录" } }), async (p) => {
      await p.started("setup-view");
      assert.equal(await p.emit("ask-finish"), 1);
      assert.equal(await p.shown("confirm-modal"), true);
      await p.click("confirm-ok");
      await p.toast("还没登录", true);
      assert.deepEqual(await p.view(), ["setup-view"]);
      assert.equal(await p.disabled("finish-btn"), false);
    }));
});

describe("publish dialog", () => {
  const dirs = [
    { name: "<b>&游戏</b>", files: 3 },
    { name: "一个名字特别特别特别特别特别特别特别特别特别特别长的作品目录呀", files: 12 },
  ];

  test("lists the work folders as text and a pick fills the title whole", () =>
    withPage(ready({ workspace_dirs: { pending: true } }), async (p) => {
      await p.started("splash-view");
      await p.click("publish-btn");
      assert.equal(await p.shown("publish-modal"), true);
      assert.equal(await p.text("pub-dirs"), "正在看工坊…");
      await p.settle("workspace_dirs", { value: { dirs } });
      await p.waitFor(() => document.querySelectorAll(".pub-dir-btn").length === 2);
      const entries = await p.page.$$eval(".pub-dir-btn", (bs) =>
        bs.map((b) => [b.querySelector(".pub-dir-name").textContent, b.querySelector(".pub-dir-files").textContent]));
      assert.deepEqual(entries, [["<b>&游戏</b>", "3 个文件"], [dirs[1].name, "12 个文件"]]);
      assert.equal(await p.page.$$eval("#pub-dirs b", (e) => e.length), 0);
      assert.equal(await p.shown("pub-empty"), false);
      await p.screenshot("dialog-publish-step1");
      await p.page.click(".pub-dir-btn >> nth=1");
      assert.equal(await p.shown("pub-step2"), true);
      assert.equal(await p.focused(), "pub-title");
      assert.equal(await p.value("pub-title"), dirs[1].name);
      await p.screenshot("dialog-publish-step2");
      await p.click("pub-back");
      assert.equal(await p.shown("pub-step1"), true);
      assert.equal(await p.page.$$eval(".pub-dir-btn", (b) => b.length), 2);
      await p.page.click(".pub-dir-btn >> nth=0");
      assert.equal(await p.value("pub-title"), "<b>&游戏</b>");
    }));

  test("an empty workspace shows the hint; a failed listing shows its text in the list", () =>
    withPage(ready({ workspace_dirs: [{ value: { dirs: [] } }, { fail: "<i>读不了</i>" }] }), async (p) => {
      await p.started("splash-view");
      await p.emit("ask-publish");
      await p.waitShown("pub-empty");
      assert.equal(await p.page.$$eval("#pub-dirs > *", (e) => e.length), 0);
      await p.click("pub-close1");
      assert.equal(await p.shown("publish-modal"), false);
      await p.emit("ask-publish");
      await p.waitFor(() => document.querySelector("#pub-dirs p.err")?.textContent === "<i>读不了</i>");
      assert.equal(await p.shown("pub-empty"), false);
    }));

  test("Escape at step 1 waits for the focus to be inside the dialog", () =>
    withPage(ready({ workspace_dirs: { value: { dirs } } }), async (p) => {
      await p.started("splash-view");
      await p.emit("ask-publish");
      await p.page.evaluate(() => document.activeElement?.blur());
      await p.page.keyboard.press("Escape");
      assert.equal(await p.shown("publish-modal"), true);
      await p.page.focus("#pub-close1");
      await p.page.keyboard.press("Escape");
      assert.equal(await p.shown("publish-modal"), false);
    }));

  test("a blank title is refused; a failure keeps the title; success shows the link", () =>
    withPage(ready({ workspace_dirs: { value: { dirs } }, works_publish: [{ fail: "发布失败:太大了" }, { pending: true }] }), async (p) => {
      await p.started("splash-view");
      await p.click("publish-btn");
      await p.page.click(".pub-dir-btn >> nth=0");
      await p.fill("pub-title", "   ");
      await p.page.press("#pub-title", "Enter");
      await p.waitText("pub-err", "给作品起个名字吧");
      assert.equal(await count(p, "works_publish"), 0);
      await p.fill("pub-title", "  我的游戏 ");
      await p.click("pub-go");
      await p.waitText("pub-err", "发布失败:太大了");
      assert.equal(await p.value("pub-title"), "  我的游戏 ");
      assert.equal(await p.text("pub-go"), "发布");
      await p.click("pub-go");
      assert.equal(await p.text("pub-go"), "发布中…");
      assert.equal(await p.shown("pub-err"), false);
      await p.settle("works_publish", { value: { url: "https://works.example/p/abc?x=<1>" } });
      await p.waitShown("pub-step3");
      assert.equal(await p.text("pub-url"), "https://works.example/p/abc?x=<1>");
      assert.equal(await p.focused(), "pub-done");
      assert.equal(await p.text("pub-go"), "发布");
      assert.deepEqual((await p.callsOf("works_publish")).map((c) => c.args),
        [{ dir: "<b>&游戏</b>", title: "我的游戏" }, { dir: "<b>&游戏</b>", title: "我的游戏" }]);
      await p.screenshot("dialog-publish-step3");
      await p.click("pub-done");
      assert.equal(await p.shown("publish-modal"), false);
    }));

  const copies = [
    { name: "a working copy command", setup: () => { document.execCommand = () => true; }, toast: "链接已复制,去分享给同学吧!", err: false },
    { name: "a failing copy command falls back to the clipboard",
      setup: () => {
        document.execCommand = () => false;
        Object.defineProperty(navigator, "clipboard", { value: { writeText: async () => {} }, configurable: true });
      }, toast: "链接已复制,去分享给同学吧!", err: false },
    { name: "a throwing copy command without a clipboard fails",
      setup: () => {
        document.execCommand = () => { throw new Error("no"); };
        Object.defineProperty(navigator, "clipboard", { value: undefined, configurable: true });
      }, toast: "复制失败,长按链接手动复制", err: true },
  ];
  for (const c of copies) {
    test(`copying the link: ${c.name}`, () =>
      withPage(ready({ workspace_dirs: { value: { dirs } }, works_publish: { value: { url: "https://w.example/1" } } }), async (p) => {
        await p.started("splash-view");
        await p.click("publish-btn");
        await p.page.click(".pub-dir-btn >> nth=0");
        await p.click("pub-go");
        await p.waitShown("pub-step3");
        await p.page.evaluate(c.setup);
        await p.click("pub-copy");
        await p.toast(c.toast, c.err);
        assert.equal(await p.page.$$eval("textarea", (t) => t.length), 0);
      }));
  }

  test("open hands the link to the system browser; a failure is an error toast", () =>
    withPage(ready({ workspace_dirs: { value: { dirs } }, works_publish: { value: { url: "https://w.example/1" } },
      "shell:opener|open_url": { fail: "打不开浏览器" } }), async (p) => {
      await p.started("splash-view");
      await p.click("publish-btn");
      await p.page.click(".pub-dir-btn >> nth=0");
      await p.click("pub-go");
      await p.waitShown("pub-step3");
      await p.click("pub-open");
      await p.toast("打不开浏览器", true);
      assert.deepEqual((await p.callsOf("shell:opener|open_url")).map((c) => c.args), [{ url: "https://w.example/1" }]);
    }));
});

describe("switch dialog", () => {
  const SWITCH_TITLE = "换人:点名字,对口令,开工";
  const noWork = [
    { name: "no local work", reply: { value: false } },
    { name: "a failed local-work check", reply: { fail: "查不了" } },
  ];
  for (const c of noWork) {
    test(`with ${c.name} the switch goes straight to the sign-in view`, () =>
      withPage(baseTable({ has_local_work: c.reply }), async (p) => {
        await p.started("splash-view");
        await p.click("notme-btn");
        await p.started("setup-view");
        assert.equal(await p.text("setup-title"), SWITCH_TITLE);
        assert.equal(await p.shown("switch-modal"), false);
      }));
  }

  test("with local work it names the child, and a failed upload keeps it open", () =>
    withPage(baseTable({ has_local_work: { value: true }, works_upload: [{ fail: "上传断了" }, { pending: true }],
      get_app_state: { value: appState({ name: "<b>小明</b>" }) }, account_status: { value: { activated: false } } }), async (p) => {
      await p.started("splash-view");
      await p.waitText("credit-line", "积分状态暂时查不到");
      await p.emit("ask-switch");
      await p.waitShown("switch-modal");
      assert.equal(await p.text("switch-name"), "<b>小明</b>");
      assert.equal(await p.focused(), "switch-upload");
      await p.screenshot("dialog-switch");
      await p.click("switch-upload");
      await p.toast("上传断了", true);
      assert.equal(await p.shown("switch-modal"), true);
      assert.equal(await p.text("switch-upload"), "上传并继续");
      await p.click("switch-upload");
      assert.equal(await p.text("switch-upload"), "上传中…");
      await p.settle("works_upload", { value: { size: 10 } });
      await p.started("setup-view");
      assert.equal(await p.shown("switch-modal"), false);
      assert.equal(await p.text("switch-upload"), "上传并继续");
      assert.equal(await p.text("setup-title"), SWITCH_TITLE);
      assert.equal(await count(p, "works_upload"), 2);
    }));

  test("continue without upload goes to the sign-in view; cancel and Escape stay", () =>
    withPage(baseTable({ has_local_work: { value: true } }), async (p) => {
      await p.started("splash-view");
      await p.click("notme-btn");
      await p.waitShown("switch-modal");
      await p.page.keyboard.press("Escape");
      assert.equal(await p.shown("switch-modal"), false);
      await p.click("notme-btn");
      await p.waitShown("switch-modal");
      await p.click("switch-cancel");
      assert.deepEqual(await p.view(), ["splash-view"]);
      await p.click("notme-btn");
      await p.waitShown("switch-modal");
      await p.click("switch-direct");
      await p.started("setup-view");
      assert.equal(await count(p, "works_upload"), 0);
    }));

  test("the next child's status view shows that child's name, not the previous one's", () =>
    withPage(baseTable({ has_local_work: { value: false }, account_status: { pending: true }, pin_login: { value: null } }), async (p) => {
      await p.started("splash-view");
      // The previous child's credit query is still out when the switch happens.
      await p.click("notme-btn");
      await p.started("setup-view");
      await p.settle("account_status", { value: { activated: true, name: "旧孩子" } });
      await p.set("account_status", { value: { activated: false } });
      await p.set("get_app_state", { value: appState({ name: "小刚", child_id: 12 }) });
      await p.pinLoginAsSecondKid();
      await p.waitText("credit-line", "积分状态暂时查不到");
      assert.equal(await p.text("identity-name"), "小刚");
    }));
});
