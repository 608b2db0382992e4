// The two tip pages: static, no script, one bordered panel filling the window.
import { test } from "node:test";
import assert from "node:assert/strict";
import { suite as describe, withPage } from "../lib/harness.mjs";

const TIPS = [
  { file: "status-tip.html", title: "余额提醒", icon: "⚠️", t: "积分余额不足,快要不能用了", s: "请告诉老师或家长充值后再继续使用",
    bg: "rgb(255, 247, 237)", border: "rgb(245, 158, 11)" },
  { file: "status-tip-zero.html", title: "积分已用完", icon: "🛑", t: "积分已用完,先告诉老师", s: "充值后再来玩",
    bg: "rgb(254, 242, 242)", border: "rgb(239, 68, 68)" },
];

describe("tip pages", () => {
  for (const tip of TIPS) {
    test(`${tip.file} draws its lines in a window of 360 by 90 without scrolling or script`, () =>
      withPage({}, async (p) => {
        await p.page.setViewportSize({ width: 360, height: 90 });
        const look = await p.page.evaluate(() => {
          const body = getComputedStyle(document.body);
          const q = (s) => document.querySelector(s).textContent;
          return {
            title: document.title, icon: q(".icon"), t: q(".t"), s: q(".s"), scripts: document.scripts.length,
            bg: body.backgroundColor, border: body.borderTopColor, radius: body.borderTopLeftRadius,
            height: document.body.getBoundingClientRect().height,
            overflowX: document.documentElement.scrollWidth > window.innerWidth,
            overflowY: document.documentElement.scrollHeight > window.innerHeight,
            lang: document.documentElement.lang,
          };
        });
        assert.deepEqual(look, {
          title: tip.title, icon: tip.icon, t: tip.t, s: tip.s, scripts: 0, bg: tip.bg, border: tip.border, radius: "12px",
          height: 90, overflowX: false, overflowY: false, lang: "zh-CN",
        });
        assert.deepEqual(await p.calls(), []);
        await p.screenshot(tip.file.replace(".html", ""));
      }, { file: tip.file }));
  }
});
