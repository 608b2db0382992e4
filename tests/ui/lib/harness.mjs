// Shared fixture of the page tests: one loopback server over $QM_DIST, one
// chromium for the whole run, a fresh context and page per test with the stub
// bridge and Playwright's fake clock installed.
import { after, before, describe } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import fsp from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const stubSource = fs.readFileSync(path.join(here, "stub_bridge.js"), "utf8");
export const DIST = process.env.QM_DIST || path.resolve(here, "../../../build/dist");
export const SCREENSHOTS = process.env.QM_SCREENSHOTS || path.resolve(here, "../../../screenshots");
// The build's default relay base and key prefix (top CMakeLists.txt).
export const RELAY_BASE = process.env.QM_RELAY_BASE || "https://relay.quillmoth.example/v1";
export const KEY_PREFIX = process.env.QM_KEY_PREFIX || "sk-qm-";

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css" };

let server;
let browser;
export let baseUrl;

before(async () => {
  assert.ok(fs.existsSync(path.join(DIST, "index.html")), `no page build in ${DIST}`);
  server = http.createServer(async (req, res) => {
    const rel = decodeURIComponent(new URL(req.url, "http://x").pathname);
    const file = path.join(DIST, rel);
    if (!file.startsWith(DIST + path.sep)) return res.writeHead(404).end();
    try {
      const body = await fsp.readFile(file);
      res.writeHead(200, { "content-type": TYPES[path.extname(file)] || "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  baseUrl = `http://127.0.0.1:${server.address().port}`;
  // launch() gives the browser a fresh temporary profile of its own.
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--no-first-run",
    ],
  });
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
});

// Each test has its own context, so the tests of a suite can share the browser at once.
export const suite = (name, body) => describe(name, { concurrency: 4 }, body);

// Replies of a signed-in child on a machine with the runtime data installed.
export function appState(over = {}) {
  return { setup_done: true, status: "idle", port: 3080, server: "", child_id: 7, name: "小明", ...over };
}
export function baseTable(over = {}) {
  return {
    get_app_state: { value: appState() },
    qel_data_ready: { value: true },
    account_status: { value: { activated: true, name: "小明", credit_balance: 120 } },
    works_meta: { value: { has_works: false } },
    roster: { value: { classes: { "三年级一班": [{ name: "小红", child_id: 11 }, { name: "小刚", child_id: 12 }] } } },
    ...over,
  };
}

// Opens the main page (or another dist page) on a fresh context.
export async function openPage(table = baseTable(), { file = "index.html", storage = {}, clock = true } = {}) {
  const context = await browser.newContext({ viewport: { width: 520, height: 720 }, locale: "zh-CN", timezoneId: "Asia/Shanghai" });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e));
  const logs = [];
  page.on("console", (m) => logs.push(m.text()));
  if (clock) {
    // Paused: page timers fire only when a test moves the clock. The clock runs
    // between install and pause, and a pause may not go back: start it an hour
    // early so a loaded machine cannot overtake the pause point.
    await page.clock.install({ time: new Date("2026-03-02T08:00:00+08:00") });
    await page.clock.pauseAt(new Date("2026-03-02T09:00:01+08:00"));
  }
  await page.addInitScript({ content: `(${stubSource})(${JSON.stringify(table)});` });
  if (Object.keys(storage).length) {
    await page.addInitScript({
      content: `if (!sessionStorage.getItem("qm-seeded")) { sessionStorage.setItem("qm-seeded", "1");
        for (const [k, v] of Object.entries(${JSON.stringify(storage)})) localStorage.setItem(k, v); }`,
    });
  }
  await page.goto(`${baseUrl}/${file}`);
  const p = new PageDriver(page, context, errors);
  p.logs = logs;
  return p;
}

export class PageDriver {
  constructor(page, context, errors) {
    this.page = page;
    this.context = context;
    this.errors = errors;
  }
  async close() {
    await this.context.close();
    assert.deepEqual(this.errors.map(String), [], "the page threw");
  }
  calls() {
    return this.page.evaluate(() => window.__stub.calls());
  }
  async commands() {
    return (await this.calls()).map((c) => c.command).filter((c) => !c.startsWith("shell:event|"));
  }
  async callsOf(command) {
    return (await this.calls()).filter((c) => c.command === command);
  }
  clearCalls() {
    return this.page.evaluate(() => window.__stub.clearCalls());
  }
  set(command, spec) {
    return this.page.evaluate(([c, s]) => window.__stub.set(c, s), [command, spec]);
  }
  async settle(command, outcome) {
    await this.waitFor((c) => window.__stub.pendingCount(c) > 0, command);
    await this.page.evaluate(([c, o]) => window.__stub.settle(c, o), [command, outcome]);
  }
  emit(event, payload = null) {
    return this.page.evaluate(([e, p]) => window.__stub.emit(e, p), [event, payload]);
  }
  click(id) {
    return this.page.click(`#${id}`);
  }
  fill(id, value) {
    return this.page.fill(`#${id}`, value);
  }
  text(id) {
    return this.page.evaluate((i) => document.getElementById(i).textContent, id);
  }
  value(id) {
    return this.page.inputValue(`#${id}`);
  }
  shown(id) {
    return this.page.evaluate((i) => !document.getElementById(i).classList.contains("hidden"), id);
  }
  disabled(id) {
    return this.page.evaluate((i) => document.getElementById(i).disabled, id);
  }
  focused() {
    return this.page.evaluate(() => document.activeElement?.id ?? "");
  }
  async waitConsole(text) {
    const wait = this.page.waitForEvent("console", { predicate: (m) => m.text() === text, timeout: 20000 });
    if (!this.logs.includes(text)) return wait;
    wait.catch(() => {});
  }
  advance(ms) {
    return this.page.clock.runFor(ms);
  }
  waitFor(fn, arg) {
    return this.page.waitForFunction(fn, arg, { polling: 20, timeout: 20000 });
  }
  waitText(id, text) {
    return this.waitFor(([i, t]) => document.getElementById(i)?.textContent === t, [id, text]).catch(async () => {
      assert.fail(`#${id}: expected ${JSON.stringify(text)}, got ${JSON.stringify(await this.text(id))}`);
    });
  }
  waitShown(id, on = true) {
    return this.waitFor(([i, o]) => document.getElementById(i)?.classList.contains("hidden") === !o, [id, on]).catch(
      () => assert.fail(`#${id} did not become ${on ? "shown" : "hidden"}`),
    );
  }
  waitHidden(id) {
    return this.waitShown(id, false);
  }
  async view() {
    return this.page.evaluate(() =>
      ["install-view", "setup-view", "splash-view"].filter((id) => !document.getElementById(id).classList.contains("hidden")),
    );
  }
  // Waits until the start-up has subscribed everything and shown its view.
  async started(view) {
    await this.waitFor((v) => !document.getElementById(v).classList.contains("hidden"), view).catch(async () =>
      assert.fail(`view ${view} not shown; shown: ${await this.view()}`),
    );
  }
  // Signs in from the roster as its second kid (小刚) with a PIN; ends once the status view shows.
  async pinLoginAsSecondKid(pin = "1234") {
    await this.waitShown("roster-area");
    await this.page.click("#kids-grid .kid-btn >> nth=1");
    await this.fill("pin-input", pin);
    await this.click("pin-btn");
    await this.started("splash-view");
  }
  async toast(text, isError = false) {
    await this.waitText("toast", text);
    await this.waitShown("toast");
    const err = await this.page.evaluate(() => document.getElementById("toast").classList.contains("err-toast"));
    assert.equal(err, isError, `toast "${text}" error style`);
  }
  async screenshot(name) {
    await fsp.mkdir(SCREENSHOTS, { recursive: true });
    await this.page.screenshot({ path: path.join(SCREENSHOTS, `${name}.png`) });
  }
}

// Runs body with a fresh page and always closes it.
export async function withPage(table, body, options) {
  const p = await openPage(table, options);
  try {
    await body(p);
  } finally {
    await p.context.close();
  }
  assert.deepEqual(p.errors.map(String), [], "the page threw");
}
