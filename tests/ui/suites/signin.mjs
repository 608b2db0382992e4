// Sign-in view: roster cases, PIN checks, activation code, manual token form.
import { test } from "node:test";
import assert from "node:assert/strict";
import { appState, baseTable, suite as describe, withPage } from "../lib/harness.mjs";

const LAST = "quillmoth.lastClass";
const signedOut = (over = {}) => baseTable({ get_app_state: { value: appState({ setup_done: false }) }, ...over });
const kids = (...names) => names.map((name, i) => ({ name, child_id: 20 + i }));
const optionTexts = (p) => p.page.$$eval("#class-select option", (os) => os.map((o) => o.textContent));
const kidTexts = (p) => p.page.$$eval("#kids-grid .kid-btn", (bs) => bs.map((b) => b.textContent));
const lastClass = (p) => p.page.evaluate((k) => localStorage.getItem(k), LAST);

describe("roster", () => {
  const EMPTY_HINT = "名册是空的:请老师先给孩子设置口令,或用「魔法钥匙」登录";
  const cases = [
    { name: "a reply without classes shows the empty-roster hint", roster: {}, options: [], grid: [], hint: true },
    { name: "empty classes show the empty-roster hint", roster: { classes: {} }, options: [], grid: [], hint: true },
    { name: "the first class is shown and stored when none was stored", roster: { classes: { A班: kids("甲"), B班: kids("乙") } },
      options: ["A班", "B班"], grid: ["甲"], stored: "A班" },
    { name: "a stored class that is listed is shown", roster: { classes: { A班: kids("甲"), B班: kids("乙", "丙") } },
      storage: { [LAST]: "B班" }, options: ["A班", "B班"], grid: ["乙", "丙"], stored: "B班" },
    { name: "a stored class the roster no longer lists gives way to the first", roster: { classes: { A班: kids("甲") } },
      storage: { [LAST]: "旧班" }, options: ["A班"], grid: ["甲"], stored: "A班" },
    { name: "a class without a kid list gives an empty grid", roster: { classes: { A班: null } }, options: ["A班"], grid: [], stored: "A班" },
    { name: "names are shown as text, never as markup", roster: { classes: { "<i>班</i>": kids("<b>x</b>", "a&b") } },
      options: ["<i>班</i>"], grid: ["<b>x</b>", "a&b"] },
  ];
  for (const c of cases) {
    test(c.name, () =>
      withPage(signedOut({ roster: { value: c.roster } }), async (p) => {
        await p.started("setup-view");
        await p.waitShown("roster-area");
        assert.equal(await p.shown("roster-loading"), false);
        assert.deepEqual(await optionTexts(p), c.options);
        assert.deepEqual(await kidTexts(p), c.grid);
        assert.equal((await p.text("kids-grid")) === EMPTY_HINT, !!c.hint);
        assert.equal(await p.shown("pin-row"), false);
        if (c.stored) assert.equal(await lastClass(p), c.stored);
        assert.equal(await p.page.$$eval("#kids-grid b, #class-select i", (e) => e.length), 0);
      }, { storage: c.storage }));
  }

  test("a failed roster shows the error box, and retry asks again", () =>
    withPage(signedOut({ roster: { pending: true } }), async (p) => {
      await p.started("setup-view");
      assert.equal(await p.text("roster-loading"), "正在点名册…");
      await p.screenshot("setup-roster-loading");
      await p.settle("roster", { fail: "网络超时" });
      await p.waitShown("roster-error");
      assert.equal(await p.text("roster-error-text"), "连不上服务器,检查网络后重试(网络超时)");
      assert.equal(await p.shown("roster-loading"), false);
      await p.screenshot("setup-roster-error");
      await p.click("roster-retry");
      assert.equal(await p.text("roster-retry"), "点名册中…");
      assert.equal(await p.disabled("roster-retry"), true);
      await p.settle("roster", { fail: "还是超时" });
      await p.waitText("roster-error-text", "连不上服务器,检查网络后重试(还是超时)");
      assert.equal(await p.text("roster-retry"), "重试");
      assert.equal(await p.disabled("roster-retry"), false);
      await p.click("roster-retry");
      await p.settle("roster", { value: { classes: { A班: kids("甲") } } });
      await p.waitShown("roster-area");
      assert.equal(await p.shown("roster-error"), false);
    }));

  test("a cached roster serves the PIN tab without a new request", () =>
    withPage(signedOut(), async (p) => {
      await p.started("setup-view");
      await p.waitShown("roster-area");
      await p.click("tab-key");
      assert.equal(await p.focused(), "code-input");
      assert.equal(await p.shown("pin-panel"), false);
      await p.click("tab-pin");
      assert.equal(await p.shown("roster-area"), true);
      assert.equal((await p.callsOf("roster")).length, 1);
    }));

  test("changing the class drops the picked kid and the PIN row but keeps the PIN", () =>
    withPage(signedOut({ roster: { value: { classes: { A班: kids("甲"), B班: kids("乙") } } } }), async (p) => {
      await p.started("setup-view");
      await p.waitShown("roster-area");
      await p.page.click("#kids-grid .kid-btn");
      assert.equal(await p.shown("pin-row"), true);
      assert.equal(await p.focused(), "pin-input");
      await p.fill("pin-input", "1234");
      await p.page.selectOption("#class-select", "B班");
      assert.equal(await lastClass(p), "B班");
      assert.deepEqual(await kidTexts(p), ["乙"]);
      assert.equal(await p.shown("pin-row"), false);
      assert.equal(await p.value("pin-input"), "1234");
      await p.page.evaluate(() => document.getElementById("pin-btn").click());
      await p.waitText("pin-err", "先点你的名字");
      assert.equal((await p.callsOf("pin_login")).length, 0);
    }));
});

describe("PIN sign-in", () => {
  const refused = [
    { pin: "123", why: "three digits" },
    { pin: "12a4", why: "a letter among the digits" },
    { pin: "１２３４", why: "full-width digits" },
    { pin: "", why: "nothing" },
  ];
  test("malformed PINs are refused before any command", () =>
    withPage(signedOut(), async (p) => {
      await p.started("setup-view");
      await p.waitShown("roster-area");
      await p.page.click("#kids-grid .kid-btn >> nth=1");
      for (const c of refused) {
        await p.page.evaluate(() => { document.getElementById("pin-err").textContent = ""; });
        await p.fill("pin-input", c.pin);
        await p.page.press("#pin-input", "Enter");
        await p.waitText("pin-err", "口令是 4~6 位数字").catch(() => assert.fail(`${c.why} was not refused`));
      }
      assert.equal((await p.callsOf("pin_login")).length, 0);
    }));

  test("a good PIN is sent trimmed with the kid's child id and ends in the status view", () =>
    withPage(signedOut({ pin_login: { pending: true } }), async (p) => {
      await p.started("setup-view");
      await p.waitShown("roster-area");
      await p.page.click("#kids-grid .kid-btn >> nth=1");
      assert.deepEqual(await p.page.$$eval(".kid-btn.selected", (b) => b.map((x) => x.textContent)), ["小刚"]);
      await p.fill("pin-input", " 1234 ");
      await p.screenshot("setup-pin");
      await p.click("pin-btn");
      assert.equal(await p.text("pin-btn"), "开工中…");
      assert.equal(await p.disabled("pin-btn"), true);
      assert.deepEqual((await p.callsOf("pin_login")).map((c) => c.args), [{ childId: 12, pin: "1234" }]);
      await p.set("get_app_state", { value: appState({ name: "小刚", child_id: 12 }) });
      await p.settle("pin_login", { value: null });
      await p.started("splash-view");
      await p.waitText("identity-name", "小明");
      assert.equal(await p.text("pin-btn"), "开工!");
      assert.equal(await p.disabled("pin-btn"), false);
    }));

  test("a refused sign-in shows the command's text and keeps the form", () =>
    withPage(signedOut({ pin_login: { fail: "口令不对,再试一次" } }), async (p) => {
      await p.started("setup-view");
      await p.waitShown("roster-area");
      await p.page.click("#kids-grid .kid-btn");
      await p.fill("pin-input", "999999");
      await p.click("pin-btn");
      await p.waitText("pin-err", "口令不对,再试一次");
      assert.equal(await p.value("pin-input"), "999999");
      assert.equal(await p.text("pin-btn"), "开工!");
      assert.equal(await p.disabled("pin-btn"), false);
    }));
});

describe("activation code", () => {
  const typed = [
    { input: "abcd efgh-ijkl_mnop qrst", shown: "ABCD-EFGH-IJKL-MNOP" },
    { input: "abcde", shown: "ABCD-E" },
    { input: "ab-12", shown: "AB12" },
  ];
  test("typed codes keep 16 letters and digits, upper case, in groups of four", () =>
    withPage(signedOut(), async (p) => {
      await p.started("setup-view");
      await p.click("tab-key");
      for (const c of typed) {
        await p.fill("code-input", "");
        await p.page.locator("#code-input").pressSequentially(c.input);
        assert.equal(await p.value("code-input"), c.shown, c.input);
      }
    }));

  test("an empty code is refused; a code is sent as shown and its failure shown under the field", () =>
    withPage(signedOut({ activate: { fail: "激活码无效" } }), async (p) => {
      await p.started("setup-view");
      await p.click("tab-key");
      await p.click("activate-btn");
      await p.waitText("activate-err", "请输入魔法钥匙(激活码)");
      assert.equal((await p.callsOf("activate")).length, 0);
      await p.page.locator("#code-input").pressSequentially("wxyz2345abcd6789");
      await p.screenshot("setup-key");
      await p.page.press("#code-input", "Enter");
      await p.waitText("activate-err", "激活码无效");
      assert.deepEqual((await p.callsOf("activate")).map((c) => c.args), [{ code: "WXYZ-2345-ABCD-6789" }]);
      assert.equal(await p.text("activate-btn"), "用钥匙开工");
      assert.equal(await p.disabled("activate-btn"), false);
    }));

  test("a good code enters the status view", () =>
    withPage(signedOut({ activate: { value: null } }), async (p) => {
      await p.started("setup-view");
      await p.click("tab-key");
      await p.fill("code-input", "AAAA-BBBB-CCCC-DDDD");
      await p.click("activate-btn");
      await p.started("splash-view");
    }));
});

describe("manual token form", () => {
  test("an empty token is refused; token and server go out trimmed and without a port", () =>
    withPage(signedOut({ save_setup: { fail: "启动失败了" } }), async (p) => {
      await p.started("setup-view");
      await p.click("tab-key");
      await p.page.click("#adv-details summary");
      await p.screenshot("setup-advanced");
      await p.fill("token-input", "   ");
      await p.click("save-btn");
      await p.waitText("setup-err", "请填写访问令牌");
      assert.equal((await p.callsOf("save_setup")).length, 0);
      await p.fill("token-input", " sk-qm-abc ");
      await p.fill("server-input", " https://relay.example/v1/ ");
      await p.click("save-btn");
      await p.waitText("setup-err", "启动失败了");
      assert.deepEqual((await p.callsOf("save_setup")).map((c) => c.args), [{ token: "sk-qm-abc", server: "https://relay.example/v1/" }]);
      assert.equal(await p.text("save-btn"), "保存并启动");
      assert.equal(await p.disabled("save-btn"), false);
    }));
});
