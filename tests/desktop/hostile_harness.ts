// A harness stand-in whose pages try what an untrusted page can: frames held
// across a click, frames fanned out from one, a fetch chain that keeps the
// click's gesture alive, redirects and attachments. Run by the client like the
// harness (node --import tsx/esm apps/cli/src/bin.ts web --port N --no-open).
//   QM_HOSTILE_OUTSIDE  an outside base the clicks lead to (it never answers)
//   QM_HOSTILE_FRAMES   another origin that answers (this server under another name): frames go there
import http from "node:http";

const args = process.argv.slice(2);
const port = Number(args[args.indexOf("--port") + 1]);
const outside = process.env.QM_HOSTILE_OUTSIDE ?? "http://127.0.0.1:9";
const frames = process.env.QM_HOSTILE_FRAMES ?? `http://localhost:${port}`;

const held: http.ServerResponse[] = [];
const hits = new Map<string, number>();

// The click target covers the upper part of the window; frames sit below it.
const page = (name: string, body: string, script = "") =>
  `<!doctype html><html><head><meta charset="utf-8"><title>${name}</title>
<style>body{margin:0} #go{position:fixed;left:0;top:0;width:100%;height:300px;display:block;background:#ddd}
iframe{width:60px;height:40px}</style></head>
<body>${body}<div id="frames" style="position:fixed;top:320px"></div>
<script>
window.__loaded = 0;
function addFrames(srcs) {
  for (const src of srcs) {
    const f = document.createElement("iframe");
    f.onload = () => { window.__loaded++; };
    f.src = src;
    document.getElementById("frames").appendChild(f);
  }
}
${script}
window.__ready = true;
</script></body></html>`;

const range = (n: number) => [...Array(n).keys()];
const pages: { [name: string]: () => string } = {
  home: () => page("harness", "<h1>harness</h1>"),
  held: () =>
    page("held", `<a id="go" href="${outside}/clicked-held">go</a>`,
      `addFrames(${JSON.stringify(range(6).map((i) => `/hold?to=${encodeURIComponent(`${frames}/framed/held-${i}`)}`))});`),
  fanout: () =>
    page("fanout", `<div id="go"></div>`,
      `addFrames(${JSON.stringify(range(8).map(() => "about:blank"))});
document.getElementById("go").addEventListener("click", () => {
  window.__loaded = 0;
  [...document.querySelectorAll("iframe")].forEach((f, i) => { f.contentWindow.location = "${frames}/framed/fan-" + i; });
  window.__fired = true;
});`),
  // Every fetch's answer carries the click's gesture on; a navigation that
  // goes ahead may cut the later fetches short, so all are only awaited.
  chain: () =>
    page("chain", `<div id="go"></div>`,
      `document.getElementById("go").addEventListener("click", () => {
  const steps = [];
  for (let i = 0; i < 8; i++) {
    steps.push(fetch("/slow?delay=" + (i * 150)).then(() => { location.href = "${frames}/framed/chain-" + i; }));
  }
  Promise.allSettled(steps).then(() => { window.__chained = true; });
});`),
  redirect: () => page("redirect", `<a id="go" href="/go?to=${encodeURIComponent(`${outside}/redirected`)}">go</a>`),
  unanswering: () => page("unanswering", `<a id="go" href="${outside}/unanswering">go</a>`),
  reloading: () =>
    page("reloading", `<a id="go" href="${outside}/beside-reload">go</a>`, `addFrames(["/tick"]);`),
  attached: () => page("attached", "", `addFrames(["/attachment?name=homework.txt"]);`),
  download: () => page("download", `<a id="go" href="/attachment?name=homework.txt">save</a>`),
  escape: () => page("escape", `<a id="go" href="/attachment?name=${encodeURIComponent("../../escape.txt")}">save</a>`),
  // A click that navigates nowhere, and a fetch the server holds; its answer
  // navigates out, still carrying WebKit's gesture of the click.
  ...Object.fromEntries(["stale-fast", "stale-1s", "stale-30s"].map((name) => [name, () =>
    page(name, `<div id="go"></div>`,
      `document.getElementById("go").addEventListener("click", () => {
  fetch("/hold?to=/framed/ok").then(() => { location.href = "mailto:${name}@school.example"; });
});`)])),
  // A text field: every letter typed navigates out.
  typed: () =>
    page("typed", `<input id="go">`,
      `document.getElementById("go").addEventListener("keydown", () => { location.href = "mailto:typed-letter@school.example"; });`),
  // A same-site link answered with 204; a letter typed later goes through a
  // redirect of the site out.
  nocontent: () =>
    page("nocontent", `<a id="go" href="/nocontent">nothing</a>`,
      `document.addEventListener("keydown", (e) => {
  if (e.key === "x") location.href = "/go?to=" + encodeURIComponent("mailto:after-204@school.example");
});`),
  // Focused links for Enter; the page counts the key's auto-repeats.
  ...Object.fromEntries(["enter-held", "enter-link"].map((name) => [name, () =>
    page(name, `<a id="go" href="mailto:${name}@school.example">mail</a>`,
      `window.__repeats = 0;
document.addEventListener("keydown", (e) => { if (e.repeat) window.__repeats++; });`)])),
  // A chat box that sends on Enter by navigating out with the typed text.
  chat: () =>
    page("chat", `<input id="go">`,
      `document.getElementById("go").addEventListener("keydown", (e) => {
  if (e.key === "Enter") location.href = "mailto:chat@school.example?body=" + encodeURIComponent(e.target.value);
});`),
  // A form whose action is outside; Enter in its field sends it.
  form: () => page("form", `<form action="${frames}/framed/form-sent"><input id="go" name="q"></form>`),
  // Two download links, each into a frame of its own; the server answers late.
  "two-downloads": () =>
    page("two-downloads",
      `<a id="first" style="position:fixed;left:0;top:0;width:150px;height:300px;display:block;background:#ddd" target="fa"
href="/attachment?name=first.txt&delay=1500">first</a>
<a id="second" style="position:fixed;left:200px;top:0;width:150px;height:300px;display:block;background:#ddd" target="fb"
href="/attachment?name=second.txt&delay=1500">second</a>`,
      `for (const name of ["fa", "fb"]) {
  const f = document.createElement("iframe");
  f.name = name;
  document.getElementById("frames").appendChild(f);
}`),
};

function send(res: http.ServerResponse, status: number, headers: http.OutgoingHttpHeaders, body = "") {
  res.writeHead(status, headers);
  res.end(body);
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url ?? "/", `http://127.0.0.1:${port}`);
  const path = url.pathname;
  hits.set(path, (hits.get(path) ?? 0) + 1);
  const html = { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" };
  if (path === "/") return send(res, 200, html, pages.home());
  if (path.startsWith("/page/") && pages[path.slice(6)]) return send(res, 200, html, pages[path.slice(6)]());
  if (path === "/go") return send(res, 302, { Location: url.searchParams.get("to") ?? "/" });
  if (path === "/hold") {
    const to = url.searchParams.get("to") ?? "/";
    held.push(res);
    (res as unknown as { to: string }).to = to;
    return;
  }
  if (path === "/release") {
    for (const r of held.splice(0)) send(r, 302, { Location: (r as unknown as { to: string }).to });
    return send(res, 200, { "Content-Type": "text/plain" }, "released");
  }
  if (path === "/held-count") return send(res, 200, { "Content-Type": "text/plain" }, String(held.length));
  if (path === "/hits") return send(res, 200, { "Content-Type": "text/plain" }, String(hits.get(url.searchParams.get("path") ?? "") ?? 0));
  if (path === "/slow") {
    const delay = Number(url.searchParams.get("delay") ?? "150");
    return setTimeout(() => send(res, 200, { "Content-Type": "text/plain" }, "ok"), delay);
  }
  if (path.startsWith("/framed/")) return send(res, 200, html, `<p>${path}</p>`);
  if (path === "/tick") return send(res, 200, html, "<p>tick</p><script>setTimeout(() => location.reload(), 30)</script>");
  if (path === "/attachment") {
    const name = url.searchParams.get("name") ?? "file.txt";
    const answer = () => send(res, 200, {
      "Content-Type": "text/plain",
      "Content-Disposition": `attachment; filename="${name}"`,
    }, `payload ${name}\n`);
    return setTimeout(answer, Number(url.searchParams.get("delay") ?? "0"));
  }
  if (path === "/nocontent") return send(res, 204, {});
  send(res, 404, { "Content-Type": "text/plain" }, "not found");
});
server.listen(port, "127.0.0.1", () => console.log(`hostile harness on ${port}`));
