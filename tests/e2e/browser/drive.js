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
//   touch SELECTOR...          a finger on each element's centre at once, kept down
//   slide FROM TO              a finger down on FROM, slid in steps to TO, kept down
//   lift                       every finger up
//   viewport WIDTH HEIGHT      the screen's size in CSS pixels
//   model NAME...              the phone's model, as User-Agent Client Hints tell it
//                              (before open)
//   axe                        the serious and critical findings of axe-core
//   key NAME                   a key pressed and released (Escape, Enter, ...)
//   fake REASON                from now on a scripted desktop answers on /controller:
//                              AUTH asking for the code, then BYE with REASON ("none":
//                              without one) after CONNECT; it answers from the next
//                              open of a page on
//   faked                      what the scripted desktop got: {hellos, connects}
//   eval EXPRESSION            the value of a script expression in the page
//   shot PATH                  a screenshot of the page
//   quit
"use strict";

const fs = require("fs");
const readline = require("readline");
const { chromium } = require("playwright-core");

const FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
  "--disable-dev-shm-usage"];

const USER_AGENT = "Mozilla/5.0 (Linux; Android 14; Test Phone) AppleWebKit/537.36 (KHTML, like Gecko) " +
  "Chrome/156.0 Mobile Safari/537.36";

// Vibrations and the Screen Wake Lock, recorded: a headless browser has neither.
const RECORD_DEVICE = `
  window.__vibrations = [];
  navigator.vibrate = function (pattern) { window.__vibrations.push(pattern); return true; };
  window.__wake = { requests: 0, held: 0 };
  Object.defineProperty(navigator, "wakeLock", { configurable: true, value: {
    request(type) {
      if (type !== "screen") return Promise.reject(new TypeError("type"));
      window.__wake.requests++;
      window.__wake.held++;
      const lock = new EventTarget();
      lock.released = false;
      lock.type = type;
      lock.release = () => {
        if (!lock.released) { lock.released = true; window.__wake.held--; lock.dispatchEvent(new Event("release")); }
        return Promise.resolve();
      };
      return Promise.resolve(lock);
    },
  } });
`;

async function main() {
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || "/usr/bin/chromium", args: FLAGS });
  const context = await browser.newContext({
    viewport: { width: 844, height: 390 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true,
    userAgent: USER_AGENT,
  });
  await context.addInitScript(RECORD_DEVICE);
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  const out = (obj) => process.stdout.write(JSON.stringify(obj) + "\n");

  async function centre(selector) {
    const box = await page.locator(selector).boundingBox();
    if (!box) throw new Error("not shown: " + selector);
    return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  }
  const touch = (type, points) => cdp.send("Input.dispatchTouchEvent", { type, touchPoints: points });
  let fingers = [];  // the touch points kept down, with their ids
  // Armed by the next open, so that a page still open from before counts for nothing.
  const fake = { routed: false, armed: false, reason: "none", hellos: 0, connects: 0 };
  function fakeDesktop(ws) {
    let seq = 100;
    const send = (m) => ws.send(JSON.stringify(Object.assign(m, { seq: seq++, tstamp: 0 })));
    ws.onMessage((text) => {
      let m;
      try { m = JSON.parse(text); } catch (e) { return; }
      if (!fake.armed) return;
      if (m.op === "HELLO") {
        fake.hellos++;
        send({ op: "AUTH", type: 1, nonce: "n".repeat(64), timestamp: "20260101'T'000000", platform: "windows", auto: 0 });
      } else if (m.op === "CONNECT") {
        fake.connects++;
        const bye = { op: "BYE", type: 1 };
        if (fake.reason !== "none") bye.reason = fake.reason;
        send(bye);
        ws.close();
      }
    });
  }

  const commands = {
    async open(url) {
      if (url !== "about:blank") fake.armed = true;
      await page.goto(url, { waitUntil: "load" });
      return {};
    },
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
    async touch(...selectors) {
      fingers = [];
      for (const [i, selector] of selectors.entries()) fingers.push(Object.assign({ id: i }, await centre(selector)));
      await touch("touchStart", fingers);
      return {};
    },
    async slide(from, to) {
      const a = await centre(from), b = await centre(to);
      const steps = 10;
      fingers = [{ id: 0, x: a.x, y: a.y }];
      await touch("touchStart", fingers);
      for (let i = 1; i <= steps; i++) {
        fingers = [{ id: 0, x: a.x + ((b.x - a.x) * i) / steps, y: a.y + ((b.y - a.y) * i) / steps }];
        await touch("touchMove", fingers);
        await page.waitForTimeout(20);
      }
      return {};
    },
    async lift() {
      fingers = [];
      await touch("touchEnd", []);
      return {};
    },
    async viewport(width, height) {
      await page.setViewportSize({ width: Number(width), height: Number(height) });
      return {};
    },
    async model(...words) {
      await cdp.send("Emulation.setUserAgentOverride", {
        userAgent: USER_AGENT,
        userAgentMetadata: {
          brands: [{ brand: "Chromium", version: "156" }], fullVersion: "156.0.0.0", platform: "Android",
          platformVersion: "14", architecture: "", model: words.join(" "), mobile: true,
        },
      });
      return {};
    },
    async axe() {
      // Evaluated by the browser's debugger, which the page's script policy does not govern.
      await page.evaluate(fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8"));
      const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
      const findings = result.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
        .map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(" ")) }));
      return { findings };
    },
    async key(name) { await page.keyboard.press(name); return {}; },
    async fake(reason) {
      Object.assign(fake, { reason, armed: false, hellos: 0, connects: 0 });
      if (!fake.routed) await page.routeWebSocket(/\/controller$/, fakeDesktop);
      fake.routed = true;
      return {};
    },
    async faked() { return { hellos: fake.hellos, connects: fake.connects }; },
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
