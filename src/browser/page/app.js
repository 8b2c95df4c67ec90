// The browser controller: speaks the controller protocol (family 6) to the desktop
// over a WebSocket, one JSON message per text frame. The session key lives only in
// this page's memory; the device identifier and the long-term secret the desktop
// gives at every pairing (a new one each time) are kept in local storage, so that
// this browser comes back without the code.
"use strict";

(function () {
  const PROTOCOL = "6";
  const RECONNECT_MS = 2000;
  const RETRY_SOON_MS = 400;      // after a wrong code: the computer shows a new one at once
  const RETRY_LOCKED_MS = 30000;  // after "locked": the computer refuses this address a while
  const NAME_WAIT_MS = 500;       // how long the model name may take to arrive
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

  // ---- the name the computer shows for this browser ---------------------------

  // "Android Chrome", "iPhone Safari": the platform and the browser, from the user
  // agent. The first word inside its brackets says "Linux" for every Android phone.
  function nameFromAgent(ua, touchPoints) {
    let platform = "";
    if (/iPhone|iPod/.test(ua)) platform = "iPhone";
    else if (/iPad/.test(ua) || (/Macintosh/.test(ua) && touchPoints > 1)) platform = "iPad";
    else if (/Android/.test(ua)) platform = "Android";
    else if (/CrOS/.test(ua)) platform = "Chromebook";
    else if (/Windows/.test(ua)) platform = "Windows";
    else if (/Macintosh|Mac OS X/.test(ua)) platform = "Mac";
    else if (/Linux|X11/.test(ua)) platform = "Linux";
    const browsers = [
      [/SamsungBrowser\//, "Samsung Internet"], [/EdgA?\/|EdgiOS\//, "Edge"],
      [/OPR\/|OPT\/|Opera/, "Opera"], [/Firefox\/|FxiOS\//, "Firefox"],
      [/CriOS\/|Chrome\/|Chromium\//, "Chrome"], [/Safari\//, "Safari"],
    ];
    let browser = "";
    for (const [pattern, name] of browsers) {
      if (pattern.test(ua)) { browser = name; break; }
    }
    return [platform, browser].filter(Boolean).join(" ") || "Browser";
  }

  // The phone's model where the browser tells it (User-Agent Client Hints, on pages
  // it trusts), else the platform and the browser.
  async function deviceName() {
    const fallback = nameFromAgent(navigator.userAgent, navigator.maxTouchPoints || 0);
    const hints = navigator.userAgentData;
    if (!hints || typeof hints.getHighEntropyValues !== "function") return fallback;
    try {
      const late = new Promise((resolve) => setTimeout(() => resolve({}), NAME_WAIT_MS));
      const values = await Promise.race([hints.getHighEntropyValues(["model"]), late]);
      const model = String((values && values.model) || "").trim();
      // A reduced user agent names every Android phone "K": no model at all.
      if (model && model !== "K") return model.slice(0, 64);
    } catch (e) { /* hints refused: the fallback names us */ }
    return fallback;
  }
  const nameReady = deviceName();

  const $ = (id) => document.getElementById(id);
  const ui = {
    status: $("status"), player: $("player"), pad: $("pad"), face: $("face"),
    dpad: $("dpad"), stick: $("stick"), knob: $("knob"), middle: $("middle"),
    touchpad: $("touchpad"), mode: $("mode"), typing: $("typing"), pairbtn: $("pairbtn"),
    textform: $("textform"), text: $("text"),
    codebox: $("codebox"), codeform: $("codeform"), code: $("code"), codemsg: $("codemsg"),
    codelater: $("codelater"),
    ask: $("ask"), asktitle: $("asktitle"), askbody: $("askbody"),
  };

  function setStatus(text, kind) {
    ui.status.textContent = text;
    ui.status.className = kind || "";
  }

  // Player colours, as the player badge shows them.
  const PLAYER_COLOURS = ["#5aa0f0", "#ff6b81", "#45c97e", "#ffd166", "#c39bf5", "#ffa45c", "#4fd3e3", "#f5a3c7"];
  function showPlayer(cid) {
    ui.player.hidden = !cid;
    if (!cid) {
      document.documentElement.style.removeProperty("--player");
      return;
    }
    const colour = PLAYER_COLOURS[(cid - 1) % PLAYER_COLOURS.length];
    ui.player.textContent = String(cid);
    ui.player.style.setProperty("--player", colour);
    ui.player.setAttribute("aria-label", "Player " + cid);
    document.documentElement.style.setProperty("--player", colour);
  }

  // ---- the link ---------------------------------------------------------------

  const link = {
    ws: null, seq: 1, cookie: "", paired: false, nonce: "", timestamp: "",
    did: deviceId(), cid: 0, retry: null,
    provingSecret: false,  // CONNECT sent with the kept secret
    provedSecret: "",      // the secret that CONNECT proved
    codeSent: false,       // CONNECT sent with a typed code
    awaitingCode: false,   // this connection waits for the code
    ended: "",             // why the desktop said BYE
    stopped: false,        // no reconnecting until the person asks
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
  // Before pairing only the greeting and the proof go out: the desktop would drop
  // anything else.
  function send(op, members, type) {
    if (!link.paired && op !== "HELLO" && op !== "CONNECT") return false;
    const msg = Object.assign({ op: op, type: type || 0 }, members || {});
    msg.seq = link.seq++;
    msg.tstamp = Math.floor(Date.now() / 1000);
    if (!link.paired) return rawSend(msg);
    const packet = JSON.stringify(msg);
    return rawSend({ sig: digest(packet, link.cookie), packet: packet });
  }

  function hello(name) {
    const params = new URLSearchParams(location.search);
    send("HELLO", {
      proto: PROTOCOL, platform: "browser", did: link.did, sw: "1.0",
      srv: params.get("srv") || "", device: name,
      name: params.get("name") || "Browser", appname: "corvane",
    });
  }

  function connect() {
    clearTimeout(link.retry);
    link.paired = false;
    link.cookie = "";
    link.stopped = false;
    link.ended = "";
    updatePairButton();
    if (!ui.codemsg.textContent) setStatus("Connecting…", "");
    let ws;
    try { ws = new WebSocket(socketUrl()); } catch (e) { scheduleReconnect(RECONNECT_MS); return; }
    link.ws = ws;
    ws.onopen = () => {
      nameReady.then((name) => {
        if (link.ws !== ws) return;
        if (!ui.codemsg.textContent) setStatus("Greeting…", "waiting");
        hello(name);
      });
    };
    ws.onmessage = (ev) => { if (typeof ev.data === "string") receive(ev.data); };
    ws.onclose = () => {
      if (link.ws !== ws) return;
      link.ws = null;
      link.paired = false;
      link.cookie = "";
      link.awaitingCode = false;
      link.codeSent = false;
      link.provingSecret = false;
      releaseAll(false);
      letSleep();
      showPlayer(0);
      ended(link.ended);
    };
  }

  // What the page says and does when the desktop closed the link, by its reason.
  function ended(reason) {
    link.ended = "";
    if (reason === "wrong-code") {
      ui.codemsg.textContent = "Wrong code. Enter the new code the computer shows now.";
      setStatus("Wrong code", "problem");
      showCodeBox();
      scheduleReconnect(RETRY_SOON_MS);
    } else if (reason === "secret") {
      ui.codemsg.textContent = "";
      setStatus("The computer no longer knows this browser: pair it again", "problem");
      scheduleReconnect(RETRY_SOON_MS);
    } else if (reason === "locked") {
      // Too many wrong codes or secrets were tried: ours is still good, later.
      ui.codemsg.textContent = "";
      setStatus("Too many wrong tries: the computer refuses pairing for a while, trying again later", "problem");
      scheduleReconnect(RETRY_LOCKED_MS);
    } else if (reason === "denied" || reason === "timeout") {
      ui.codemsg.textContent = "";
      if (ui.codebox.open) ui.codebox.close();
      setStatus(reason === "denied" ? "The computer refused this browser"
        : "The code was not entered in time", "problem");
      link.stopped = true;
    } else {
      if (ui.codebox.open) ui.codebox.close();
      setStatus("Disconnected, reconnecting…", "");
      scheduleReconnect(RECONNECT_MS);
    }
    updatePairButton();
  }

  function scheduleReconnect(ms) {
    clearTimeout(link.retry);
    link.retry = setTimeout(connect, ms);
  }

  function receive(text) {
    let msg;
    try { msg = JSON.parse(text); } catch (e) { return; }
    if (!msg || typeof msg !== "object") return;
    if (typeof msg.sig === "string" && typeof msg.packet === "string") {
      if (digest(msg.packet, link.cookie) !== msg.sig) return;  // not from our desktop
      try { msg = JSON.parse(msg.packet); } catch (e) { return; }
    }
    if (!msg || typeof msg !== "object") return;
    const handler = Object.prototype.hasOwnProperty.call(handlers, msg.op) ? handlers[msg.op] : null;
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
        link.provedSecret = secret;
        setStatus("Pairing…", "waiting");
        send("CONNECT", { auth: digest((link.nonce + secret + link.timestamp).trim()) });
      } else if (m.auto === 0) {
        link.awaitingCode = true;
        if (!ui.codemsg.textContent) setStatus("Enter the code shown on the computer", "waiting");
        showCodeBox();
      } else {
        setStatus("Pairing…", "waiting");
      }
      updatePairButton();
    },
    CONFIRM(m) {
      if (typeof m.cookie === "string" && m.cookie.length > 0) {
        link.cookie = m.cookie;
        link.paired = true;
        link.provingSecret = false;
        link.codeSent = false;
        link.awaitingCode = false;
        if (typeof m.secret === "string" && m.secret.length > 0) keepSecret(m.secret);
        link.cid = m.cid | 0;
        ui.codemsg.textContent = "";
        if (ui.codebox.open) ui.codebox.close();
        setStatus(link.cid ? "Connected as player " + link.cid : "Connected", "paired");
        showPlayer(link.cid);
        updatePairButton();
        keepAwake();
      }
    },
    INFO() { send("INFO", { value: capabilities() }, 1); },
    BYE(m) {
      let reason = typeof m.reason === "string" ? m.reason : "";
      // An older desktop says no reason: a bare BYE right after our proof refuses it.
      if (!reason && !link.paired && link.provingSecret) reason = "secret";
      else if (!reason && !link.paired && link.codeSent) reason = "wrong-code";
      // Our secret taken for a code: the computer no longer knows this browser.
      if (reason === "wrong-code" && !link.paired && link.provingSecret) reason = "secret";
      // Forgotten only if no other tab of this browser has been given a newer one since.
      if (reason === "secret" && storedSecret() === link.provedSecret) forgetIdentity();
      link.ended = reason;
      link.provingSecret = false;
      link.codeSent = false;
      if (link.ws) link.ws.close();
    },
    VIB(m) { vibrate(m.duration); },
    BEEP(m) { beep(m.duration); },
    SPD(m) { layout(String(m.use || ""), m.axes === true); },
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

  // ---- the code box: it can be put away, never lost -----------------------------

  function showCodeBox() {
    ui.code.value = "";
    if (!ui.codebox.open) ui.codebox.showModal();
    ui.code.focus();
    updatePairButton();
  }

  // The bar's button brings the code box back, or tries again after a refusal.
  function updatePairButton() {
    if (link.stopped) {
      ui.pairbtn.textContent = "Try again";
      ui.pairbtn.hidden = false;
    } else if ((link.awaitingCode || ui.codemsg.textContent) && !ui.codebox.open && !link.paired) {
      ui.pairbtn.textContent = "Enter code";
      ui.pairbtn.hidden = false;
    } else {
      ui.pairbtn.hidden = true;
    }
  }
  ui.pairbtn.addEventListener("click", () => {
    if (link.stopped) connect();
    else showCodeBox();
  });
  ui.codebox.addEventListener("close", updatePairButton);
  ui.codelater.addEventListener("click", () => ui.codebox.close());
  ui.code.addEventListener("input", () => {
    if (ui.codemsg.textContent) ui.codemsg.textContent = "";
  });

  ui.codeform.addEventListener("submit", (ev) => {
    ev.preventDefault();
    const code = ui.code.value.trim();
    if (!/^[0-9]{4}$/.test(code)) {
      ui.codemsg.textContent = "The code is four digits.";
      return;
    }
    if (!link.awaitingCode) {
      ui.codemsg.textContent = "Still connecting to the computer: try again in a moment.";
      return;
    }
    const proof = digest((link.nonce + code + link.timestamp).trim());
    link.awaitingCode = false;
    link.codeSent = true;
    send("CONNECT", { auth: proof });
    ui.codebox.close();
    setStatus("Checking the code…", "waiting");
  });

  // ---- staying awake while connected ----------------------------------------------

  // The Screen Wake Lock where the browser gives it (not every browser does on a
  // plain http page); without it the page plays on and says nothing.
  const wake = { want: false, lock: null };
  async function keepAwake() {
    wake.want = true;
    if (wake.lock || document.hidden || !navigator.wakeLock) return;
    try {
      const lock = await navigator.wakeLock.request("screen");
      if (!wake.want) { lock.release().catch(() => {}); return; }
      wake.lock = lock;
      lock.addEventListener("release", () => { if (wake.lock === lock) wake.lock = null; });
    } catch (e) { /* refused here: play on */ }
  }
  function letSleep() {
    wake.want = false;
    const lock = wake.lock;
    wake.lock = null;
    if (lock) lock.release().catch(() => {});
  }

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

  // The desktop names a layout: two buttons, four, or the pointer; a profile that
  // drives gamepad axes gets the stick in place of the d-pad.
  function layout(use, axes) {
    if (use === "SKB") { showKeyboard(true, false); return; }
    const pointer = use === "mouse" || use === "accmouse" || use === "DPADMOUSE";
    setTouchpad(pointer);
    ui.face.classList.toggle("two", use === "NES" || use === "1BTN");
    if (axes === !ui.stick.hidden) return;
    releaseAll(true);
    ui.stick.hidden = !axes;
    ui.dpad.hidden = axes;
  }

  function showKeyboard(show, numbers) {
    ui.textform.hidden = !show;
    ui.typing.setAttribute("aria-pressed", show ? "true" : "false");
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

  // ---- controls -------------------------------------------------------------------

  // A control is pressed while anything holds it (a finger, a key) and released
  // when the last lets go, so two fingers on one button send one press.
  const holders = new Map();  // control -> count
  function hold(control) {
    const n = holders.get(control) || 0;
    holders.set(control, n + 1);
    if (n === 0) {
      mark(control, true);
      send("PAD", { value: "+" + control });
    }
  }
  function unhold(control) {
    const n = holders.get(control) || 0;
    if (n === 0) return;
    if (n > 1) { holders.set(control, n - 1); return; }
    holders.delete(control);
    mark(control, false);
    send("PAD", { value: "-" + control });
  }
  function mark(control, down) {
    for (const el of document.querySelectorAll('.ctl[data-control="' + control + '"]')) el.classList.toggle("down", down);
  }
  // Lets go of everything; tells the desktop when the link is still there.
  function releaseAll(tell) {
    for (const entry of fingers.values()) entry.set.clear();
    fingers.clear();
    for (const control of Array.from(holders.keys())) {
      if (tell) { holders.set(control, 1); unhold(control); } else mark(control, false);
    }
    holders.clear();
    centreKnob();
  }

  // Which directions a point gives on a round control: none near the middle, one
  // along an arm, two between arms (the diagonals are narrower on the d-pad).
  function directionsAt(el, x, y, dead, slope) {
    const r = el.getBoundingClientRect();
    const dx = x - (r.left + r.width / 2), dy = y - (r.top + r.height / 2);
    const out = [];
    if (Math.hypot(dx, dy) < dead) return out;
    if (Math.abs(dx) >= Math.abs(dy) * slope) out.push(dx < 0 ? "left" : "right");
    if (Math.abs(dy) >= Math.abs(dx) * slope) out.push(dy < 0 ? "up" : "down");
    return out;
  }
  const cellOf = (el) => el.getBoundingClientRect().width / 3;

  // Each finger holds a set of controls; as it slides, the set follows it.
  const fingers = new Map();  // pointerId -> {zone, set}
  function follow(finger, controls) {
    for (const c of finger.set) if (!controls.includes(c)) { finger.set.delete(c); unhold(c); }
    for (const c of controls) if (!finger.set.has(c)) { finger.set.add(c); hold(c); }
  }
  function controlsAt(zone, x, y) {
    if (zone === ui.dpad) return directionsAt(zone, x, y, cellOf(zone) * 0.3, 0.5);
    if (zone === ui.stick) {
      moveKnob(x, y);
      return directionsAt(zone, x, y, cellOf(zone) * 0.45, 0.414);
    }
    // Buttons: the one under the finger, within the group it started in.
    const el = document.elementFromPoint(x, y);
    const ctl = el && el.closest(".ctl");
    return ctl && zone.contains(ctl) && ctl.dataset.control && getComputedStyle(ctl).visibility !== "hidden"
      ? [ctl.dataset.control] : [];
  }
  function moveKnob(x, y) {
    const r = ui.stick.getBoundingClientRect();
    let dx = x - (r.left + r.width / 2), dy = y - (r.top + r.height / 2);
    const reach = r.width / 3, d = Math.hypot(dx, dy);
    if (d > reach) { dx *= reach / d; dy *= reach / d; }
    ui.knob.style.transform = "translate(" + dx.toFixed(1) + "px, " + dy.toFixed(1) + "px)";
  }
  function centreKnob() { ui.knob.style.transform = ""; }

  for (const zone of [ui.dpad, ui.stick, ui.face, ui.middle]) {
    zone.addEventListener("pointerdown", (ev) => {
      ev.preventDefault();
      try { zone.setPointerCapture(ev.pointerId); } catch (e) { /* a finger already gone */ }
      const finger = { zone: zone, set: new Set() };
      fingers.set(ev.pointerId, finger);
      follow(finger, controlsAt(zone, ev.clientX, ev.clientY));
    });
    zone.addEventListener("pointermove", (ev) => {
      const finger = fingers.get(ev.pointerId);
      if (!finger || finger.zone !== zone) return;
      ev.preventDefault();
      follow(finger, controlsAt(zone, ev.clientX, ev.clientY));
    });
    const up = (ev) => {
      const finger = fingers.get(ev.pointerId);
      if (!finger || finger.zone !== zone) return;
      fingers.delete(ev.pointerId);
      follow(finger, []);
      if (zone === ui.stick && ![...fingers.values()].some((f) => f.zone === ui.stick)) centreKnob();
    };
    zone.addEventListener("pointerup", up);
    zone.addEventListener("pointercancel", up);
    zone.addEventListener("lostpointercapture", up);
    zone.addEventListener("contextmenu", (ev) => ev.preventDefault());
  }

  // A keyboard (or a switch) holds a focused control while its key is down.
  const keysDown = new Map();  // key -> control
  for (const el of document.querySelectorAll(".ctl")) {
    el.addEventListener("keydown", (ev) => {
      if (ev.key !== " " && ev.key !== "Enter") return;
      ev.preventDefault();
      if (ev.repeat || keysDown.has(ev.key)) return;
      keysDown.set(ev.key, el.dataset.control);
      hold(el.dataset.control);
    });
    el.addEventListener("keyup", (ev) => {
      const control = keysDown.get(ev.key);
      if (control === undefined) return;
      ev.preventDefault();
      keysDown.delete(ev.key);
      unhold(control);
    });
    el.addEventListener("blur", () => {
      for (const [key, control] of Array.from(keysDown)) { keysDown.delete(key); unhold(control); }
    });
  }

  // ---- touchpad -----------------------------------------------------------------

  function setTouchpad(on) {
    if (on) releaseAll(true);
    ui.touchpad.hidden = !on;
    document.body.classList.toggle("pointer", on);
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
    if (document.hidden) releaseAll(link.paired);
    else if (wake.want) keepAwake();
    if (link.paired) send("NOTIFY", { event: document.hidden ? "background" : "resume" });
  });

  // For people debugging a page and for the tests: the link, read-only in spirit.
  window.corvane = { send: send, link: link, digest: digest, nameFromAgent: nameFromAgent, nameReady: nameReady };
  connect();
})();
