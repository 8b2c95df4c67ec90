"""The controller page in Debian's Chromium, driven by playwright-core as a phone
would be used (touch screen, landscape, phone-sized): pairing with the code from
the desktop's log, a bound button, the touchpad, a game's pad layout and vibration
over the game socket, the screen kept awake while connected, and pairing again
without the code after a restart.

Needs node with tests/e2e/browser/node_modules (scripts/test installs it) and
/usr/bin/chromium. Run under the private namespace (ctest does):
    /work/shared/netns-run -- /usr/bin/python3 -m pytest -q tests/e2e/test_browser_page.py
"""

from __future__ import annotations

import asyncio
import json
import os
import re
import select
import shutil
import subprocess
import time
from pathlib import Path

import pytest
import websockets.client

from test_web_games import WebServer

HERE = Path(__file__).resolve().parent
DRIVER = HERE / "browser" / "drive.js"
WEB_PORT = 30004
GAME_ORIGIN = "http://localhost:8000"
DEVICE = "Android Chrome"  # what the page calls itself for the driver's Android user agent
PROFILE = {"keybindings": {"a": {"key": "space"}}}
SPACE_DOWN = re.compile(r"^key vk=0x20 scan=0x39 up=0 ")
SPACE_UP = re.compile(r"^key vk=0x20 scan=0x39 up=1 ")
MOUSE_MOVE = re.compile(r"^mouse flags=0x[0-9a-f]*[13579bdf] ")  # the move bit set


class BrowserPage:
    """drive.js in Chromium; do() sends one command and returns its answer."""

    def __init__(self):
        if not (HERE / "browser" / "node_modules" / "playwright-core").is_dir():
            pytest.fail("playwright-core is missing: npm ci --prefix tests/e2e/browser (scripts/test does)")
        if not Path("/usr/bin/chromium").exists():
            pytest.fail("Debian's chromium is missing (scripts/deps.sh installs it)")
        self.proc = subprocess.Popen(["node", str(DRIVER)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, cwd=HERE / "browser")

    def do(self, *words, timeout: float = 20.0) -> dict:
        # One command a line: an expression over several lines is joined into one.
        self.proc.stdin.write(" ".join(str(w) for w in words).replace("\n", " ") + "\n")
        self.proc.stdin.flush()
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        assert ready, f"the browser did not answer {words} within {timeout} s"
        line = self.proc.stdout.readline()
        assert line, f"the browser driver ended: {self.proc.stderr.read()[-2000:]}"
        answer = json.loads(line)
        assert answer["ok"], f"{words}: {answer['error']}"
        return answer

    def value(self, expression: str):
        return self.do("eval", expression).get("value")  # undefined comes back as None

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.proc.wait(10)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def browser_page():
    pages = []

    def make() -> BrowserPage:
        p = BrowserPage()
        pages.append(p)
        return p

    yield make
    for p in pages:
        p.close()


def input_lines(desktop) -> list[str]:
    return desktop.input_file.read_text().splitlines() if desktop.input_file.exists() else []


def wait_until(check, timeout: float, what: str):
    deadline = time.monotonic() + timeout
    while not check():
        assert time.monotonic() < deadline, what
        time.sleep(0.1)


def test_a_phone_browser_pairs_plays_and_comes_back(start_desktop, browser_page, tmp_path):
    files = tmp_path / "files"
    files.mkdir()
    (files / "binding.padgame").write_text(json.dumps(PROFILE))
    bindings = WebServer(files)
    try:
        options = ("--game-origin", GAME_ORIGIN)
        desktop = start_desktop(*options)
        page = browser_page()
        mark = desktop.mark()
        page.do("open", f"http://127.0.0.1:{WEB_PORT}/?srv={bindings.host}")

        # A browser the desktop has never seen enters the code shown on the desktop.
        page.do("wait", "#codebox", "visible")
        code = desktop.pairing_code(DEVICE, timeout=5, since=mark)
        page.do("fill", "#code", code)
        page.do("click", "#codeok")
        page.do("wait", "#status.paired", "visible")
        desktop.wait_notification(f"{DEVICE} is now connected. Click here to disconnect...", since=mark)
        # The page keeps the secret it was given, and the session key nowhere.
        first_secret = page.value("localStorage.getItem('corvane.secret')")
        assert len(first_secret) == 64
        assert page.value("Object.keys(localStorage).sort()") == ["corvane.did", "corvane.secret"]
        # Connected, the screen is kept awake.
        wait_until(lambda: page.value("window.__wake.held") == 1, 3, f"wake lock: {page.value('window.__wake')}")
        shot = tmp_path / "browser-controller.png"
        page.do("shot", shot)
        if os.environ.get("CORVANE_ARTEFACTS"):
            shutil.copy(shot, Path(os.environ["CORVANE_ARTEFACTS"]) / shot.name)
        assert shot.stat().st_size > 10000

        # A game's bindings, fetched from the controller's server host, turn A into space.
        page.value('window.corvane.send("PUSH", {id: "padgame", mode: "none", url: "http://padgame.invalid/"})')
        bindings.wait_for(r"^/api/binding/padgame$")

        def pressed():
            page.do("hold", '[data-control="a"]', 80)
            lines = input_lines(desktop)
            return any(SPACE_DOWN.search(l) for l in lines) and any(SPACE_UP.search(l) for l in lines)
        wait_until(pressed, 5, f"A never pressed space: {input_lines(desktop)}")

        # The touchpad moves the pointer.
        page.do("click", "#mode")
        page.do("wait", "#touchpad", "visible")
        before = len(input_lines(desktop))
        page.do("swipe", "#touchpad", 120, 60)
        wait_until(lambda: any(MOUSE_MOVE.search(l) for l in input_lines(desktop)[before:]), 3,
                   f"no pointer motion: {input_lines(desktop)[before:]}")

        # A web game on an allowed origin sets the pad and vibrates the phone.
        async def game():
            async with websockets.client.connect(f"ws://127.0.0.1:{WEB_PORT}/game", origin=GAME_ORIGIN,
                                                 open_timeout=3) as ws:
                await ws.send(json.dumps({"op": "info", "game": "Demo", "url": "http://game.test/"}))
                info = json.loads(await asyncio.wait_for(ws.recv(), 3))
                assert info["op"] == "INFO" and info["controllercount"] == 1
                await ws.send(json.dumps({"op": "pad", "cid": 1, "pad": "2button"}))
                await asyncio.sleep(0.3)
                await ws.send(json.dumps({"op": "vib", "cid": 1, "duration": 300}))
                await asyncio.sleep(0.3)
        asyncio.run(asyncio.wait_for(game(), 10))
        wait_until(lambda: page.value("window.__vibrations") == [300], 3,
                   f"vibrations: {page.value('window.__vibrations')}")
        hidden = page.value('getComputedStyle(document.querySelector(\'[data-control="x"]\')).visibility')
        assert hidden == "hidden", "a two-button pad shows no X and Y"
        assert page.value("document.getElementById('touchpad').hidden") is True

        # Restarted, the desktop knows this browser: it pairs again without a code.
        assert desktop.stop() == 0
        page.do("wait", "#status.paired", "hidden")
        wait_until(lambda: page.value("window.__wake.held") == 0, 3, "the wake lock outlived the link")
        again = start_desktop(*options, "--data-dir", str(desktop.data_dir),
                              "--config-dir", str(desktop.config_dir))
        page.do("wait", "#status.paired", "visible")
        again.wait_notification(f"{DEVICE} is now connected. Click here to disconnect...")
        assert not [l for l in again.lines if l.startswith("pairing code:")]
        assert page.value("document.getElementById('codebox').open") is False
        # It was given a new secret, kept in place of the one it proved.
        wait_until(lambda: page.value("localStorage.getItem('corvane.secret')") != first_secret, 3,
                   "the page kept the secret it proved")
        assert len(page.value("localStorage.getItem('corvane.secret')")) == 64
        wait_until(lambda: page.value("window.__wake") == {"requests": 2, "held": 1}, 3,
                   f"wake lock: {page.value('window.__wake')}")
    finally:
        bindings.close()


def test_the_page_keeps_each_new_secret_and_its_identity_until_the_desktop_forgets_it(
        start_desktop, browser_page, desktop_path):
    desktop = start_desktop()
    page = browser_page()

    def stored(key):
        return page.value(f"localStorage.getItem('corvane.{key}')")

    def control(*args):
        out = subprocess.run([str(desktop_path), "--data-dir", str(desktop.data_dir), *args],
                             capture_output=True, text=True, timeout=10, env=desktop.env)
        assert out.returncode == 0, out.stderr

    mark = desktop.mark()
    page.do("open", f"http://127.0.0.1:{WEB_PORT}/")
    page.do("wait", "#codebox", "visible")
    page.do("fill", "#code", desktop.pairing_code(DEVICE, timeout=5, since=mark))
    page.do("click", "#codeok")
    page.do("wait", "#status.paired", "visible")
    did, secrets = stored("did"), [stored("secret")]

    # Disconnected from the desktop (a BYE that refuses nothing), the page keeps its
    # identity, comes back with its secret and keeps the new one it is given.
    for _ in range(2):
        control("--disconnect", did)
        page.do("wait", "#status.paired", "hidden")
        page.do("wait", "#status.paired", "visible")
        wait_until(lambda: stored("secret") not in secrets, 3, "the page kept its old secret")
        secrets.append(stored("secret"))
        assert len(secrets[-1]) == 64
        assert stored("did") == did

    # Forgotten by the desktop, its secret is taken for a wrong code: the page starts
    # over as a new browser with the code, once, instead of proving it again and again.
    mark = desktop.mark()
    control("--forget", did)
    page.do("wait", "#codebox", "visible")
    wait_until(lambda: stored("did") not in (None, did), 5, "the page kept its forgotten identity")
    assert stored("secret") is None
    time.sleep(1.5)
    wrong = [n for n in desktop.notifications(mark) if n.endswith("entered a wrong pairing code.")]
    assert len(wrong) == 1, wrong
