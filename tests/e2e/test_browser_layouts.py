"""The controller page at phone sizes in both orientations, in Debian's Chromium
driven by playwright-core as a phone's touch screen: every control on the screen and
big enough for a finger, each tap reaching a game as its PADSTATUS, several fingers
at once, a thumb sliding across the d-pad; the stick for games that drive gamepad
axes; pairing in words (a wrong code, the box brought back, the desktop's reasons
for BYE); the name the page gives itself; and an accessibility check with axe-core.

Needs node with tests/e2e/browser/node_modules (scripts/test installs it) and
/usr/bin/chromium. Run under the private namespace (ctest does):
    /work/shared/netns-run -- /usr/bin/python3 -m pytest -q tests/e2e/test_browser_layouts.py
"""

from __future__ import annotations

import json
import os
import shutil
import time
from pathlib import Path

import pytest

from test_browser_page import BrowserPage, browser_page, wait_until  # noqa: F401 (fixture)
from test_datagram import Game as GameClient
from test_gamepad import records
from test_web_games import WebServer

WEB = "http://127.0.0.1:30004/"
DEVICE = "Android Chrome"  # the driver's user agent: Android, Chrome
TOUCH = 48  # CSS pixels, the least a fingertip needs

# Every button and field on the screen: where it is, how big, whether its text
# spills out of it, and whether it lies
# under an open modal dialog (then only the dialog's own can be touched); and the
# viewport.
CONTROLS = """(() => {
  const out = [];
  const modal = [...document.querySelectorAll("dialog")].find((d) => d.open);
  for (const el of document.querySelectorAll("button, input, [role=button]")) {
    const r = el.getBoundingClientRect();
    if (!r.width || !r.height || getComputedStyle(el).visibility === "hidden") continue;
    const name = el.getAttribute("aria-label") || el.textContent.trim() || el.id;
    out.push({name: (el.closest("[id]") || el).id + ":" + name, x: r.left, y: r.top, w: r.width, h: r.height,
              under: !!modal && !modal.contains(el), cut: el.scrollWidth > el.clientWidth + 1});
  }
  return {controls: out, width: innerWidth, height: innerHeight};
})()"""

PAD_BUTTONS = ['#dpad>[data-control="up"]', '#dpad>[data-control="down"]', '#dpad>[data-control="left"]',
               '#dpad>[data-control="right"]', '#middle>[data-control="select"]',
               '#middle>[data-control="start"]', '#face>[data-control="a"]', '#face>[data-control="b"]',
               '#face>[data-control="x"]', '#face>[data-control="y"]']


class Game(GameClient):
    """A game on the game API port, counting the pad events it is sent."""

    def pad(self, count: int, timeout: float = 3.0) -> list[tuple[str, str]]:
        """The next count PADSTATUS events as (control, state)."""
        got = []
        deadline = time.monotonic() + timeout
        while len(got) < count:
            m = self.recv(max(0.0, deadline - time.monotonic()))
            assert m is not None, f"the game got {got}, expected {count} pad events"
            if m.get("op") == "PADSTATUS":
                assert m["cid"] == 1, m
                got.append((m["value"], m["state"]))
        return got

    def no_pad(self, timeout: float = 0.3):
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            m = self.recv(left)
            assert m is None or m.get("op") != "PADSTATUS", f"unexpected {m}"

    def close(self):
        self.sock.close()


def open_and_pair(page: BrowserPage, desktop, url: str = WEB, device: str = DEVICE) -> str:
    mark = desktop.mark()
    page.do("open", url)
    page.do("wait", "#codebox", "visible")
    code = desktop.pairing_code(device, timeout=5, since=mark)
    page.do("fill", "#code", code)
    page.do("click", "#codeok")
    page.do("wait", "#status.paired", "visible")
    return code


def check_layout(page: BrowserPage, what: str):
    """Every control inside the viewport and a fingertip or more, also those under a
    dialog; none of those that can be touched over another."""
    layout = page.value(CONTROLS)
    width, height, boxes = layout["width"], layout["height"], layout["controls"]
    assert boxes, what
    for b in boxes:
        assert b["x"] >= -0.5 and b["y"] >= -0.5, f"{what}: {b} starts off the screen"
        assert b["x"] + b["w"] <= width + 0.5 and b["y"] + b["h"] <= height + 0.5, \
            f"{what}: {b} ends off the {width}x{height} screen"
        assert b["w"] >= TOUCH - 0.5 and b["h"] >= TOUCH - 0.5, f"{what}: {b} is smaller than {TOUCH} px"
        assert not b["cut"], f"{what}: the text of {b} does not fit in it"
    touchable = [b for b in boxes if not b["under"]]
    for i, a in enumerate(touchable):
        for b in touchable[i + 1:]:
            dx = min(a["x"] + a["w"], b["x"] + b["w"]) - max(a["x"], b["x"])
            dy = min(a["y"] + a["h"], b["y"] + b["h"]) - max(a["y"], b["y"])
            assert dx <= 0.5 or dy <= 0.5, f"{what}: {a} and {b} overlap"
    return touchable


def keep_shot(page: BrowserPage, tmp_path: Path, name: str):
    shot = tmp_path / name
    page.do("shot", shot)
    assert shot.stat().st_size > 5000
    if os.environ.get("CORVANE_ARTEFACTS"):
        shutil.copy(shot, Path(os.environ["CORVANE_ARTEFACTS"]) / name)


@pytest.mark.parametrize("width,height", [(360, 640), (393, 851), (851, 393)])
def test_every_control_fits_and_reaches_the_game(desktop, browser_page, tmp_path, width, height):
    page = browser_page()
    page.do("viewport", width, height)
    mark = desktop.mark()
    page.do("open", WEB)
    page.do("wait", "#codebox", "visible")
    check_layout(page, f"code box at {width}x{height}")
    keep_shot(page, tmp_path, f"browser-code-{width}x{height}.png")
    # Put away, the box leaves the pad and a bar with its button to bring it back.
    page.do("click", "#codelater")
    page.do("wait", "#pairbtn", "visible")
    check_layout(page, f"unpaired pad at {width}x{height}")
    keep_shot(page, tmp_path, f"browser-unpaired-{width}x{height}.png")
    page.do("click", "#pairbtn")
    page.do("wait", "#codebox", "visible")
    page.do("fill", "#code", desktop.pairing_code(DEVICE, timeout=5, since=mark))
    page.do("click", "#codeok")
    page.do("wait", "#status.paired", "visible")
    assert page.value("document.getElementById('player').textContent") == "1"

    boxes = check_layout(page, f"pad at {width}x{height}")
    assert len([b for b in boxes if b["name"].split(":")[0] in ("dpad", "middle", "face")]) == 10
    keep_shot(page, tmp_path, f"browser-pad-{width}x{height}.png")
    # The d-pad and the face buttons are a thumb's width apart (or a row apart).
    dpad = page.value("JSON.parse(JSON.stringify(document.getElementById('dpad').getBoundingClientRect()))")
    face = page.value("JSON.parse(JSON.stringify(document.getElementById('face').getBoundingClientRect()))")
    assert face["left"] - dpad["right"] >= 24, (dpad, face)

    game = Game()
    try:
        time.sleep(0.3)  # the game is announced before the pad is touched
        for selector in PAD_BUTTONS:
            control = selector.split('"')[1]
            page.do("hold", selector, 60)
            assert game.pad(2) == [(control, "pressed"), (control, "released")], selector

        # Two fingers at once: two presses, then two releases.
        page.do("touch", '#dpad>[data-control="left"]', '#face>[data-control="a"]')
        assert sorted(game.pad(2)) == [("a", "pressed"), ("left", "pressed")]
        game.no_pad()
        page.do("lift")
        assert sorted(game.pad(2)) == [("a", "released"), ("left", "released")]

        # A thumb slid from up to right turns without lifting.
        page.do("slide", '#dpad>[data-control="up"]', '#dpad>[data-control="right"]')
        slid = game.pad(3)
        assert slid[0] == ("up", "pressed") and set(slid[1:]) == {("right", "pressed"), ("up", "released")}, slid
        game.no_pad()
        page.do("lift")
        assert game.pad(1) == [("right", "released")]
    finally:
        game.close()


def test_more_screens_fit(desktop, browser_page):
    page = browser_page()
    open_and_pair(page, desktop)
    for width, height in [(640, 360), (412, 915), (915, 412), (768, 1024), (1024, 768), (1280, 800)]:
        page.do("viewport", width, height)
        check_layout(page, f"pad at {width}x{height}")


def test_pairing_in_words_and_a_second_browser(desktop, browser_page, tmp_path):
    page = browser_page()
    mark = desktop.mark()
    page.do("open", WEB)
    page.do("wait", "#codebox", "visible")
    code = desktop.pairing_code(DEVICE, timeout=5, since=mark)

    # A wrong code: said in words beside the box, which comes back for the new code.
    mark = desktop.mark()
    page.do("fill", "#code", f"{(int(code) + 1) % 10000:04d}")
    page.do("click", "#codeok")
    page.do("wait", "#codemsg", "visible")
    assert "Wrong code" in page.do("text", "#codemsg")["text"]
    page.do("wait", "#codebox", "visible")
    keep_shot(page, tmp_path, "browser-wrong-code.png")
    code = desktop.pairing_code(DEVICE, timeout=5, since=mark)

    # Put away with Escape, brought back by the bar's button.
    page.value("document.getElementById('code').focus()")
    page.do("key", "Escape")
    page.do("wait", "#codebox", "hidden")
    page.do("wait", "#pairbtn", "visible")
    page.do("click", "#pairbtn")
    page.do("wait", "#codebox", "visible")
    page.do("fill", "#code", code)
    page.do("click", "#codeok")
    page.do("wait", "#status.paired", "visible")
    assert page.value("document.getElementById('player').textContent") == "1"
    assert page.value("document.getElementById('pairbtn').hidden") is True

    # A second browser gets a code of its own and becomes player 2.
    other = browser_page()
    mark = desktop.mark()
    other.do("open", WEB)
    other.do("wait", "#codebox", "visible")
    other.do("fill", "#code", desktop.pairing_code(DEVICE, timeout=5, since=mark))
    other.do("click", "#codeok")
    other.do("wait", "#status.paired", "visible")
    assert other.value("document.getElementById('player').textContent") == "2"
    assert other.value("localStorage.getItem('corvane.did')") != page.value("localStorage.getItem('corvane.did')")


# How the page takes the desktop's BYE before pairing: (reason, or None for a BYE
# without one; whether the page proves a kept secret; what it then shows; whether
# it keeps its identity; whether it tries again by itself: True, False, or "later",
# after the lock of its address, without asking the person).
# A wrong code in answer to a kept secret means the desktop no longer knows it:
# proving it again would only be counted as another wrong code.
BYE_CASES = [
    ("wrong-code", False, "#codemsg", "Wrong code", True, True),
    (None, False, "#codemsg", "Wrong code", True, True),
    ("denied", False, "#status", "refused", True, False),
    ("timeout", False, "#status", "not entered in time", True, False),
    ("secret", True, "#status", "pair it again", False, True),
    (None, True, "#status", "pair it again", False, True),
    ("denied", True, "#status", "refused", True, False),
    ("wrong-code", True, "#status", "pair it again", False, True),
    ("locked", True, "#status", "for a while", True, "later"),
]


def test_the_desktops_reasons_for_bye(desktop, browser_page):
    page = browser_page()
    page.do("open", WEB)
    for reason, proving, where, words, kept, retries in BYE_CASES:
        case = f"BYE {reason} {'proving the secret' if proving else 'after a code'}"
        page.do("fake", reason or "none")
        page.value("localStorage.clear()")
        if proving:
            page.value("localStorage.setItem('corvane.secret', 's'.repeat(64))")
            page.value("localStorage.setItem('corvane.did', 'd'.repeat(32))")
        page.do("open", "about:blank")
        page.do("open", WEB)
        if not proving:
            page.do("wait", "#codebox", "visible")
            page.do("fill", "#code", "1234")
            page.do("click", "#codeok")
        wait_until(lambda: page.do("faked")["connects"] == 1, 5, case)
        wait_until(lambda: words in page.do("text", where)["text"], 5,
                   f"{case}: {where} says {page.do('text', where)['text']!r}")
        secret = page.value("localStorage.getItem('corvane.secret')")
        if proving:
            assert (secret == "s" * 64) == kept, case
            assert (page.value("localStorage.getItem('corvane.did')") == "d" * 32) == kept, case
        if retries == "later":
            time.sleep(2.5)
            assert page.do("faked")["hellos"] == 1, f"{case}: the page tried again at once"
            assert page.value("document.getElementById('pairbtn').hidden") is True, case
        elif retries:
            wait_until(lambda: page.do("faked")["hellos"] == 2, 5, f"{case}: the page did not try again")
        else:
            time.sleep(2.5)
            assert page.do("faked")["hellos"] == 1, f"{case}: the page tried again by itself"
            assert page.do("text", "#pairbtn")["text"] == "Try again", case
            page.do("click", "#pairbtn")
            wait_until(lambda: page.do("faked")["hellos"] == 2, 5, f"{case}: Try again did nothing")


def test_the_name_the_page_gives_itself(desktop, browser_page):
    page = browser_page()
    page.do("model", "Pixel", "7")
    open_and_pair(page, desktop, device="Pixel 7")
    desktop.wait_notification("Pixel 7 is now connected. Click here to disconnect...")
    agents = {
        "Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
        "Mobile Safari/537.36": "Android Chrome",
        "Mozilla/5.0 (Android 14; Mobile; rv:125.0) Gecko/125.0 Firefox/125.0": "Android Firefox",
        "Mozilla/5.0 (Linux; Android 13; SAMSUNG SM-S911B) AppleWebKit/537.36 (KHTML, like Gecko) "
        "SamsungBrowser/24.0 Chrome/117.0.0.0 Mobile Safari/537.36": "Android Samsung Internet",
        "Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
        "Mobile Safari/537.36 EdgA/124.0.0.0": "Android Edge",
        "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
        "Version/17.4 Mobile/15E148 Safari/604.1": "iPhone Safari",
        "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
        "CriOS/124.0.6367.88 Mobile/15E148 Safari/604.1": "iPhone Chrome",
        "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
        "Safari/537.36": "Linux Chrome",
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:125.0) Gecko/20100101 Firefox/125.0": "Windows Firefox",
        "curl/8.0": "Browser",
    }
    for agent, name in agents.items():
        assert page.value(f"window.corvane.nameFromAgent({json.dumps(agent)}, 0)") == name, agent
    # An iPad that asks for the desktop site says Macintosh, with a touch screen.
    ipad = ("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
            "Version/17.4 Safari/605.1.15")
    assert page.value(f"window.corvane.nameFromAgent({json.dumps(ipad)}, 5)") == "iPad Safari"
    assert page.value(f"window.corvane.nameFromAgent({json.dumps(ipad)}, 0)") == "Mac Safari"


def test_accessibility_of_the_code_box_and_the_pad(desktop, browser_page):
    page = browser_page()
    mark = desktop.mark()
    page.do("open", WEB)
    page.do("wait", "#codebox", "visible")
    # The check can fail: a button without a name, put in for a moment, is found.
    page.value("document.getElementById('codeform').append(Object.assign(document.createElement('button'),"
               " {id: 'nameless', type: 'button'}))")
    assert "button-name" in [f["id"] for f in page.do("axe")["findings"]]
    page.value("document.getElementById('nameless').remove()")
    assert page.do("axe")["findings"] == [], "the code box"
    page.do("fill", "#code", desktop.pairing_code(DEVICE, timeout=5, since=mark))
    page.do("click", "#codeok")
    page.do("wait", "#status.paired", "visible")
    assert page.do("axe")["findings"] == [], "the paired pad"
    page.value("document.getElementById('stick').hidden = false")
    assert page.do("axe")["findings"] == [], "the stick"
    # Focus moves through the bar and then the pad, in reading order.
    order = page.value("""[...document.querySelectorAll('button:not([hidden])')]
        .filter((b) => b.getClientRects().length && !b.closest('dialog')).map((b) => b.tabIndex)""")
    assert order and all(i == 0 for i in order), order


def test_a_stick_for_games_that_drive_gamepad_axes(start_desktop, browser_page, tmp_path):
    files = tmp_path / "files"
    files.mkdir()
    profile = {"defaultcontroller": "4button", "native": {"type": "continuous"},
               "keybindings": {d: {"key": d, "native": n} for d, n in
                               (("left", 128), ("right", 129), ("up", 130), ("down", 131))}}
    (files / "binding.stickgame").write_text(json.dumps(profile))
    (files / "binding.plaingame").write_text(json.dumps({"defaultcontroller": "4button",
                                                         "keybindings": {"a": {"key": "space"}}}))
    record = tmp_path / "pad.rec"
    bindings = WebServer(files)
    try:
        desktop = start_desktop("--gamepad", f"record:{record}")
        page = browser_page()
        open_and_pair(page, desktop, url=f"{WEB}?srv={bindings.host}")
        assert page.value("document.getElementById('stick').hidden") is True

        page.value('window.corvane.send("PUSH", {id: "stickgame", mode: "none", url: "http://stick.invalid/"})')
        page.do("wait", "#stick", "visible")
        page.do("wait", "#dpad", "hidden")
        check_layout(page, "the stick")
        page.do("viewport", 360, 640)
        check_layout(page, "the stick at 360x640")
        keep_shot(page, tmp_path, "browser-stick-360x640.png")
        page.do("viewport", 851, 393)
        page.do("slide", "#knob", '#stick>[data-control="right"]')
        wait_until(lambda: (9, 1, 127, 0, 0) in records(record), 5, f"no X axis: {records(record)}")
        page.do("lift")
        wait_until(lambda: records(record)[-1][2:4] == (0, 0), 5, f"X stays: {records(record)}")
        page.do("slide", "#knob", '#stick>[data-control="up"]')
        wait_until(lambda: (9, 1, 0, -127, 0) in records(record), 5, f"no Y axis: {records(record)}")
        page.do("lift")
        keep_shot(page, tmp_path, "browser-stick.png")

        # A game without axes brings the d-pad back.
        page.value('window.corvane.send("PUSH", {id: "plaingame", mode: "none", url: "http://plain.invalid/"})')
        page.do("wait", "#dpad", "visible")
        page.do("wait", "#stick", "hidden")
    finally:
        bindings.close()
