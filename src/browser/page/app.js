// The browser controller: speaks the controller protocol (family 6) to the desktop
// over a WebSocket, one JSON message per text frame. The session key lives only in
// this page's memory; the device identifier and the long-term secret the desktop
// gives at the first pairing are kept in local storage, so that this browser comes
// back without the code.
"use strict";

(function () {
  const PROTOCOL = "6";
  const RECONNECT_MS = 2000;
  const STORE_DID = "corvane.did";
  const STORE_SECRET = "corvane.secret";
  const MOVE_INTERVAL_MS = 16;
  const TAP_MS = 250;
  const TAP_SLOP = 8;

  // SHA-1 of bytes, as 40 lower-case hex digits. Our own: the Web Crypto digest is
  // missing on pages served over plain http from a local address.
  function sha1Hex(bytes) {
    const len = bytes.length;
    const words = new Uint32Array((((len + 8) >> 6) + 1) * 16);
    for (let i = 0; i < len; i++) words[i >> 2] |= bytes[i] << (24 - (i % 4) * 8);
    words[len >> 2] |= 0x80 << (24 - (len % 4) * 8);
    words[words.length - 1] = len * 8;
    words[words.length - 2] = Math.floor(len / 0x20000000);
    let h0 = 0x67452301, h1 = 0xefcdab89, h2 = 0x98badcfe, h3 = 0x10325476, h4 = 0xc3d2e1f0;
    const w = new Uint32Array(80);
    for (let block = 0; block < words.length; block += 16) {
      for (let t = 0; t < 16; t++) w[t] = words[block + t];
      for (let t = 16; t < 80; t++) {
        const x = w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16];
        w[t] = (x << 1) | (x >>> 31);
      }
      let a = h0, b = h1, c = h2, d = h3, e = h4;
      for (let t = 0; t < 80; t++) {
        let f, k;
        if (t < 20) { f = (b & c) | (~b & d); k = 0x5a827999; }
        else if (t < 40) { f = b ^ c ^ d; k = 0x6ed9eba1; }
        else if (t < 60) { f = (b & c) | (b & d) | (c & d); k = 0x8f1bbcdc; }
        else { f = b ^ c ^ d; k = 0xca62c1d6; }
        const temp = (((a << 5) | (a >>> 27)) + f + e + k + w[t]) >>> 0;
        e = d; d = c; c = (b << 30) | (b >>> 2); b = a; a = temp;
      }
      h0 = (h0 + a) >>> 0; h1 = (h1 + b) >>> 0; h2 = (h2 + c) >>> 0;
      h3 = (h3 + d) >>> 0; h4 = (h4 + e) >>> 0;
    }
    return [h0, h1, h2, h3, h4].map((v) => (v >>> 0).toString(16).padStart(8, "0")).join("");
  }
  const encoder = new TextEncoder();
  const digest = (text, key) => sha1Hex(encoder.encode(text + (key || "")));

  function deviceId() {
    let did = null;
    try { did = localStorage.getItem(STORE_DID); } catch (e) { /* storage off */ }
    if (!did || !/^[0-9a-f]{32}$/.test(did)) {
      const bytes = new Uint8Array(16);
      crypto.getRandomValues(bytes);
      did = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
      try { localStorage.setItem(STORE_DID, did); } catch (e) { /* kept for this visit */ }
    }
    return did;
  }

  function storedSecret() {
    try { return localStorage.getItem(STORE_SECRET) || ""; } catch (e) { return ""; }
  }
  function keepSecret(secret) {
    try { localStorage.setItem(STORE_SECRET, secret); } catch (e) { /* asks for the code next time */ }
  }
  // The desktop refused our secret: start over as a new browser, with the code.
  function forgetIdentity() {
    try { localStorage.removeItem(STORE_SECRET); localStorage.removeItem(STORE_DID); } catch (e) { /* */ }
    link.did = deviceId();
  }

  function deviceName() {
    const ua = navigator.userAgent;
    const m = /\(([^;)]+)/.exec(ua);
    const where = m ? m[1].trim() : "phone";
    return ("Browser on " + where).slice(0, 64);
  }

  const $ = (id) => document.getElementById(id);
  const ui = {
    status: $("status"), player: $("player"), pad: $("pad"), face: $("face"),
    touchpad: $("touchpad"), mode: $("mode"), typing: $("typing"),
    textform: $("textform"), text: $("text"),
    codebox: $("codebox"), codeform: $("codeform"), code: $("code"),
    ask: $("ask"), asktitle: $("asktitle"), askbody: $("askbody"),
  };

  function setStatus(text, kind) {
    ui.status.textContent = text;
    ui.status.className = kind || "";
  }

  // ---- the link ---------------------------------------------------------------

  const link = {
    ws: null, seq: 1, cookie: "", paired: false, nonce: "", timestamp: "",
    did: deviceId(), cid: 0, retry: null, provingSecret: false,
  };

  function socketUrl() {
    return "ws://" + location.host + "/controller";
  }

  function rawSend(obj) {
    if (!link.ws || link.ws.readyState !== WebSocket.OPEN) return false;
    link.ws.send(JSON.stringify(obj));
    return true;
  }

  // Sends one message: sequenced, and signed with the session key once paired.
  function send(op, members, type) {
    const msg = Object.assign({ op: op, type: type || 0 }, members || {});
    msg.seq = link.seq++;
    msg.tstamp = Math.floor(Date.now() / 1000);
    if (!link.paired) return rawSend(msg);
    const packet = JSON.stringify(msg);
    return rawSend({ sig: digest(packet, link.cookie), packet: packet });
  }

  function hello() {
    const params = new URLSearchParams(location.search);
    send("HELLO", {
      proto: PROTOCOL, platform: "browser", did: link.did, sw: "1.0",
      srv: params.get("srv") || "", device: deviceName(),
      name: params.get("name") || "Browser", appname: "corvane",
    });
  }

  function connect() {
    clearTimeout(link.retry);
    link.paired = false;
    link.cookie = "";
    setStatus("Connecting…", "");
    let ws;
    try { ws = new WebSocket(socketUrl()); } catch (e) { scheduleReconnect(); return; }
    link.ws = ws;
    ws.onopen = () => { setStatus("Greeting…", "waiting"); hello(); };
    ws.onmessage = (ev) => { if (typeof ev.data === "string") receive(ev.data); };
    ws.onclose = () => {
      if (link.ws !== ws) return;
      link.ws = null;
      link.paired = false;
      link.cookie = "";
      releaseAll();
      if (ui.codebox.open) ui.codebox.close();
      setStatus("Disconnected, reconnecting…", "");
      scheduleReconnect();
    };
  }

  function scheduleReconnect() {
    clearTimeout(link.retry);
    link.retry = setTimeout(connect, RECONNECT_MS);
  }

  function receive(text) {
    let msg;
    try { msg = JSON.parse(text); } catch (e) { return; }
    if (!msg || typeof msg !== "object") return;
    if (typeof msg.sig === "string" && typeof msg.packet === "string") {
      if (digest(msg.packet, link.cookie) !== msg.sig) return;  // not from our desktop
      try { msg = JSON.parse(msg.packet); } catch (e) { return; }
    }
    const handler = handlers[msg.op];
    if (handler) handler(msg);
  }

  const handlers = {
    AUTH(m) {
      link.nonce = String(m.nonce || "");
      link.timestamp = String(m.timestamp || "");
      const secret = storedSecret();
      if (m.auto === 0 && secret) {
        // Back again: prove the secret we were given instead of typing the code.
        link.provingSecret = true;
        setStatus("Pairing…", "waiting");
        send("CONNECT", { auth: digest((link.nonce + secret + link.timestamp).trim()) });
      } else if (m.auto === 0) {
        setStatus("Enter the code shown on the computer", "waiting");
        ui.code.value = "";
        if (!ui.codebox.open) ui.codebox.showModal();
        ui.code.focus();
      } else {
        setStatus("Pairing…", "waiting");
      }
    },
    CONFIRM(m) {
      if (typeof m.cookie === "string" && m.cookie.length > 0) {
        link.cookie = m.cookie;
        link.paired = true;
        link.provingSecret = false;
        if (typeof m.secret === "string" && m.secret.length > 0) keepSecret(m.secret);
        link.cid = m.cid | 0;
        if (ui.codebox.open) ui.codebox.close();
        setStatus("Connected", "paired");
        ui.player.textContent = link.cid ? "Player " + link.cid : "";
      }
    },
    INFO() { send("INFO", { value: capabilities() }, 1); },
    BYE() {
      if (link.provingSecret && !link.paired) forgetIdentity();
      link.provingSecret = false;
      if (link.ws) link.ws.close();
    },
    VIB(m) { vibrate(m.duration); },
    BEEP(m) { beep(m.duration); },
    SPD(m) { layout(String(m.use || "")); },
    SKB(m) { showKeyboard(m.restrictions !== "dismiss", m.restrictions === "numbers"); },
    DLG(m) { showDialog(String(m.title || ""), String(m.body || ""), String(m.key || "")); },
    SPEAK(m) { speak(String(m.text || "")); },
  };

  function capabilities() {
    const list = ["pad", "mouse", "keyboard", "dialog", "beep"];
    if (navigator.vibrate) list.push("vibrate");
    if (window.speechSynthesis) list.push("speak");
    return list;
  }

  ui.codeform.addEventListener("submit", (ev) => {
    ev.preventDefault();
    const code = ui.code.value.trim();
    if (!/^[0-9]{4}$/.test(code)) return;
    const proof = digest((link.nonce + code + link.timestamp).trim());
    send("CONNECT", { auth: proof });
    ui.codebox.close();
    setStatus("Checking the code…", "waiting");
  });

  // ---- what the desktop asks of the page --------------------------------------

  function vibrate(ms) {
    const duration = Math.max(1, Math.min(5000, Number(ms) || 500));
    if (navigator.vibrate) navigator.vibrate(duration);
  }

  let audio = null;
  function beep(ms) {
    const duration = Math.max(10, Math.min(3000, Number(ms) || 200)) / 1000;
    const Context = window.AudioContext || window.webkitAudioContext;
    if (!Context) return;
    if (!audio) audio = new Context();
    const osc = audio.createOscillator();
    const gain = audio.createGain();
    osc.frequency.value = 880;
    gain.gain.value = 0.2;
    osc.connect(gain).connect(audio.destination);
    osc.start();
    osc.stop(audio.currentTime + duration);
  }

  function speak(text) {
    if (!window.speechSynthesis || !text) return;
    window.speechSynthesis.speak(new SpeechSynthesisUtterance(text.slice(0, 500)));
  }

  // The desktop names a layout: two buttons, four, or the pointer.
  function layout(use) {
    if (use === "SKB") { showKeyboard(true, false); return; }
    const pointer = use === "mouse" || use === "accmouse" || use === "DPADMOUSE";
    setTouchpad(pointer);
    ui.face.classList.toggle("two", use === "NES" || use === "1BTN");
  }

  function showKeyboard(show, numbers) {
    ui.textform.hidden = !show;
    ui.text.inputMode = numbers ? "numeric" : "text";
    if (show) ui.text.focus();
  }

  let askKey = "";
  function showDialog(title, body, key) {
    askKey = key;
    ui.asktitle.textContent = title;
    ui.askbody.textContent = body;
    if (!ui.ask.open) ui.ask.showModal();
  }
  ui.ask.addEventListener("close", () => {
    if (!askKey) return;
    if (ui.ask.returnValue === "ok") send("DLG", { key: askKey, action: "ok" });
    else send("DLG", { key: askKey, cancel: true });
    askKey = "";
  });

  // ---- buttons ------------------------------------------------------------------

  const held = new Map();  // pointerId -> control
  function press(control, el) {
    el.classList.add("down");
    send("PAD", { value: "+" + control });
  }
  function release(control, el) {
    el.classList.remove("down");
    send("PAD", { value: "-" + control });
  }
  function releaseAll() {
    for (const [id, entry] of held) {
      entry.el.classList.remove("down");
      held.delete(id);
    }
  }

  for (const el of document.querySelectorAll(".ctl")) {
    const control = el.dataset.control;
    el.addEventListener("pointerdown", (ev) => {
      ev.preventDefault();
      el.setPointerCapture(ev.pointerId);
      held.set(ev.pointerId, { control: control, el: el });
      press(control, el);
    });
    const up = (ev) => {
      const entry = held.get(ev.pointerId);
      if (!entry) return;
      held.delete(ev.pointerId);
      release(entry.control, entry.el);
    };
    el.addEventListener("pointerup", up);
    el.addEventListener("pointercancel", up);
    el.addEventListener("contextmenu", (ev) => ev.preventDefault());
  }

  // ---- touchpad -----------------------------------------------------------------

  function setTouchpad(on) {
    ui.touchpad.hidden = !on;
    ui.mode.setAttribute("aria-pressed", on ? "true" : "false");
  }
  ui.mode.addEventListener("click", () => setTouchpad(ui.touchpad.hidden));
  ui.typing.addEventListener("click", () => showKeyboard(ui.textform.hidden, false));

  const touches = new Map();  // pointerId -> {x, y, startX, startY, t}
  let pendingX = 0, pendingY = 0, moveTimer = null, maxTouches = 0;

  function flushMove() {
    moveTimer = null;
    const dx = Math.round(pendingX), dy = Math.round(pendingY);
    if (dx === 0 && dy === 0) return;
    pendingX -= dx;
    pendingY -= dy;
    send("MOU", { event: "mot", x: dx, y: dy });
  }

  ui.touchpad.addEventListener("pointerdown", (ev) => {
    ev.preventDefault();
    ui.touchpad.setPointerCapture(ev.pointerId);
    touches.set(ev.pointerId, { x: ev.clientX, y: ev.clientY, startX: ev.clientX, startY: ev.clientY, t: performance.now() });
    maxTouches = Math.max(maxTouches, touches.size);
  });
  ui.touchpad.addEventListener("pointermove", (ev) => {
    const t = touches.get(ev.pointerId);
    if (!t) return;
    ev.preventDefault();
    if (touches.size === 1) {
      pendingX += (ev.clientX - t.x) * 1.5;
      pendingY += (ev.clientY - t.y) * 1.5;
      if (!moveTimer) moveTimer = setTimeout(flushMove, MOVE_INTERVAL_MS);
    }
    t.x = ev.clientX;
    t.y = ev.clientY;
  });
  const touchEnd = (ev) => {
    const t = touches.get(ev.pointerId);
    if (!t) return;
    touches.delete(ev.pointerId);
    const still = Math.abs(t.x - t.startX) < TAP_SLOP && Math.abs(t.y - t.startY) < TAP_SLOP;
    if (touches.size === 0) {
      if (still && performance.now() - t.t < TAP_MS && ev.type === "pointerup") {
        send("MOU", { event: "but", action: maxTouches >= 2 ? "right" : "left" });
      }
      maxTouches = 0;
    }
  };
  ui.touchpad.addEventListener("pointerup", touchEnd);
  ui.touchpad.addEventListener("pointercancel", touchEnd);

  // ---- text ---------------------------------------------------------------------

  ui.textform.addEventListener("submit", (ev) => {
    ev.preventDefault();
    const value = ui.text.value;
    if (value) send("KEY", { value: value });
    ui.text.value = "";
  });

  document.addEventListener("visibilitychange", () => {
    if (link.paired) send("NOTIFY", { event: document.hidden ? "background" : "resume" });
  });

  // For people debugging a page and for the tests: the link, read-only in spirit.
  window.corvane = { send: send, link: link, digest: digest };
  connect();
})();
