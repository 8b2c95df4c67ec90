// Drives Debian's Chromium as a phone: a touch screen in landscape, our page, and
// commands from the test on standard input, one per line; each answer is one JSON
// line on standard output ({"ok": true, ...} or {"ok": false, "error": ...}).
//   open URL                   loads the page (navigator.vibrate is recorded)
//   wait SELECTOR STATE        waits until the element is visible|hidden|attached
//   text SELECTOR              the element's text
//   fill SELECTOR TEXT         types into a field
//   click SELECTOR             a tap on the element's centre
//   hold SELECTOR MS           a finger on the element for MS milliseconds
//   swipe SELECTOR DX DY       a finger moved across the element in steps
//   eval EXPRESSION            the value of a script expression in the page
//   shot PATH                  a screenshot of the page
//   quit
"use strict";

const readline = require("readline");
const { chromium } = require("playwright-core");

const FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
  "--disable-dev-shm-usage"];

const RECORD_VIBRATION = `
  window.__vibrations = [];
  navigator.vibrate = function (pattern) { window.__vibrations.push(pattern); return true; };
`;

async function main() {
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || "/usr/bin/chromium", args: FLAGS });
  const context = await browser.newContext({
    viewport: { width: 844, height: 390 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true,
    userAgent: "Mozilla/5.0 (Linux; Android 14; Test Phone) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0 Mobile Safari/537.36",
  });
  await context.addInitScript(RECORD_VIBRATION);
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  const out = (obj) => process.stdout.write(JSON.stringify(obj) + "\n");

  async function centre(selector) {
    const box = await page.locator(selector).boundingBox();
    if (!box) throw new Error("not shown: " + selector);
    return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  }
  const touch = (type, points) => cdp.send("Input.dispatchTouchEvent", { type, touchPoints: points });

  const commands = {
    async open(url) { await page.goto(url, { waitUntil: "load" }); return {}; },
    async wait(selector, state) { await page.locator(selector).waitFor({ state, timeout: 8000 }); return {}; },
    async text(selector) { return { text: await page.locator(selector).textContent() }; },
    async fill(selector, ...words) { await page.locator(selector).fill(words.join(" ")); return {}; },
    async click(selector) { await page.locator(selector).tap(); return {}; },
    async hold(selector, ms) {
      const p = await centre(selector);
      await touch("touchStart", [p]);
      await page.waitForTimeout(Number(ms));
      await touch("touchEnd", []);
      return {};
    },
    async swipe(selector, dx, dy) {
      const p = await centre(selector);
      const steps = 10;
      await touch("touchStart", [p]);
      for (let i = 1; i <= steps; i++) {
        await touch("touchMove", [{ x: p.x + (Number(dx) * i) / steps, y: p.y + (Number(dy) * i) / steps }]);
        await page.waitForTimeout(20);
      }
      await touch("touchEnd", []);
      return {};
    },
    async eval(...words) { return { value: await page.evaluate(words.join(" ")) }; },
    async shot(path) { await page.screenshot({ path }); return {}; },
  };

  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    const [name, ...args] = line.trim().split(" ");
    if (name === "quit") break;
    try {
      if (!commands[name]) throw new Error("unknown command " + name);
      out(Object.assign({ ok: true }, await commands[name](...args)));
    } catch (e) {
      out({ ok: false, error: String(e && e.message || e) });
    }
  }
  await browser.close();
}

main().catch((e) => { process.stderr.write(String(e && e.stack || e) + "\n"); process.exit(1); });
