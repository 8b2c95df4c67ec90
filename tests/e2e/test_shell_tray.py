"""The tray front end on a real X server: Xvfb with trayer as the notification
area (or without one), a private session bus, the desktop started without
--headless, phones over TCP, and the user's clicks through xdotool. The windows
are read as a screen reader reads them (AT-SPI) and photographed: the pairing
window, the phones window, the status window and the tray menu go to
build/artefacts/ (or $CORVANE_ARTEFACTS)."""

from __future__ import annotations

import os
import json
import re
import shutil
import struct
import subprocess
import time
import zlib
from pathlib import Path

import pytest

import conftest

TOOLS = ("Xvfb", "trayer", "xdotool", "xwininfo", "xwd", "dbus-daemon", "dbus-send")
HERE = Path(__file__).resolve().parent
pytestmark = pytest.mark.skipif(any(shutil.which(t) is None for t in TOOLS),
                                reason="needs " + ", ".join(TOOLS))


def artefact_dir() -> Path:
    d = Path(os.environ.get("CORVANE_ARTEFACTS", conftest.REPO / "build" / "artefacts"))
    d.mkdir(parents=True, exist_ok=True)
    return d


def xwd_to_png(xwd: bytes, out: Path, box=None):
    """A 24/32-bit ZPixmap dump of the screen (or the box x, y, w, h of it) as a PNG."""
    f = struct.unpack(">25I", xwd[:100])
    header_size, width, height = f[0], f[4], f[5]
    left, top = 0, 0
    full_width = width
    if box:
        left, top, width, height = box
    byte_order, bpp, bpl, ncolors = f[7], f[11], f[12], f[19]
    masks = f[14:17]
    assert bpp in (24, 32), f"unexpected {bpp} bits per pixel"
    step = bpp // 8
    data = xwd[header_size + ncolors * 12:]
    shifts = [(m & -m).bit_length() - 1 for m in masks]
    order = "little" if byte_order == 0 else "big"
    rows = bytearray()
    for y in range(top, top + height):
        rows.append(0)
        start = y * bpl + left * step
        line = data[start:start + min(width, full_width - left) * step]
        for x in range(0, len(line), step):
            px = int.from_bytes(line[x:x + step], order)
            rows += bytes(((px & m) >> s) & 0xFF for m, s in zip(masks, shifts))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b"")
    out.write_bytes(png)


class Screen:
    def __init__(self, tmp: Path, tray: bool = True):
        self.tmp = tmp
        self.tray = None
        self.bus = None
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "800x600x24",
                                      "-nolisten", "tcp", "-noreset"], pass_fds=(w,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        deadline = time.monotonic() + 10
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            piece = os.read(r, 16)
            if not piece:
                break
            number += piece
        os.close(r)
        assert number.strip(), "Xvfb did not start"
        self.display = ":" + number.decode().strip()
        # A session bus of our own: no StatusNotifier host (the icon docks in trayer
        # through XEmbed), no notification server unless a test brings one, and the
        # accessibility bus that screen readers use.
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        address = self.bus.stdout.readline().strip()
        assert address, "dbus-daemon did not start"
        self.env = dict(os.environ, DISPLAY=self.display, DBUS_SESSION_BUS_ADDRESS=address,
                        QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        self.run("dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                 "org.a11y.Bus.GetAddress", check=False)
        if tray:
            self.tray = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype",
                                          "request", "--height", "32", "--SetDockType", "false"],
                                         env=self.env, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
            self.wait(lambda: self.windows(r"^trayer$") or None, 5, "trayer did not start")

    def desktop_env(self) -> dict:
        return {k: self.env[k] for k in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                                         "QT_LINUX_ACCESSIBILITY_ALWAYS_ON")}

    def accessible(self) -> dict[str, list[str]]:
        """The desktop's shown windows by name, each with the names a screen reader
        reads in it."""
        out = subprocess.run(["/usr/bin/python3", str(HERE / "a11y_tree.py"), "Corvane"],
                             env=self.env, capture_output=True, text=True, timeout=20).stdout
        windows = {}
        for line in out.splitlines():
            w = json.loads(line)
            if w["showing"]:
                windows[w["window"]] = w["texts"]
        return windows

    def press(self, window: str, button: str):
        """Presses a button through the accessibility interface."""
        out = subprocess.run(["/usr/bin/python3", str(HERE / "a11y_tree.py"), "Corvane", "--press",
                              window, button], env=self.env, capture_output=True, text=True,
                             timeout=20).stdout
        assert json.loads(out) == {"pressed": True}, f"could not press {button} in {window}: {out}"

    def wait_accessible(self, title: str, want=(), timeout: float = 5.0, absent=()) -> list[str]:
        """The texts of the window named title once they hold every text in want and
        none in absent."""
        last = {}

        def ready():
            nonlocal last
            last = self.accessible()
            texts = last.get(title)
            if texts is None or any(t not in texts for t in want) or any(t in texts for t in absent):
                return None
            return texts
        try:
            return self.wait(ready, timeout, "")
        except AssertionError:
            raise AssertionError(f"window {title!r} never read {list(want)} without {list(absent)}: "
                                 f"{last}") from None

    def window_box(self, title_regex: str):
        """The screen box of the largest shown window with that name."""
        ids = self.run("xdotool", "search", "--onlyvisible", "--name", title_regex, check=False).split()
        assert ids, f"no window {title_regex}"
        boxes = []
        for wid in ids:
            geo = dict(line.split("=", 1) for line in
                       self.run("xdotool", "getwindowgeometry", "--shell", wid).split())
            x, y, w, h = (int(geo[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
            x, y = max(0, x), max(0, y)
            boxes.append((x, y, min(w, 800 - x), min(h, 600 - y)))
        return max(boxes, key=lambda b: b[2] * b[3])

    def run(self, *argv, check=True) -> str:
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=10,
                              check=check).stdout

    def windows(self, name_regex: str) -> list[str]:
        return self.run("xdotool", "search", "--name", name_regex, check=False).split()

    @staticmethod
    def wait(fn, timeout, what):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = fn()
            if value:
                return value
            time.sleep(0.05)
        raise AssertionError(what)

    def docked_icon(self) -> str | None:
        """The desktop's icon window when it sits inside the tray (not at the root)."""
        tree = self.run("xwininfo", "-root", "-tree")
        root_children = set()
        for line in tree.splitlines():
            m = re.match(r"^     (0x[0-9a-f]+) ", line)
            if m:
                root_children.add(m.group(1))
        for line in tree.splitlines():
            m = re.match(r"^\s+(0x[0-9a-f]+) \"Corvane\": \(\"corvane-desktop\"", line)
            if m and m.group(1) not in root_children:
                return m.group(1)
        return None

    def screenshot(self, name: str, box=None) -> Path:
        dump = self.tmp / (name + ".xwd")
        self.run("xwd", "-root", "-silent", "-out", str(dump))
        out = artefact_dir() / (name + ".png")
        xwd_to_png(dump.read_bytes(), out, box)
        return out

    def open_menu(self, icon: str):
        self.run("xdotool", "mousemove", "--window", icon, "6", "2", "click", "3")

    def menu_keys(self, *keys):
        """Keys to the open menu: it pops up under the pointer; without a window
        manager it gets the keyboard only when focused."""
        where = self.run("xdotool", "getmouselocation", "--shell")
        window = re.search(r"^WINDOW=(\d+)$", where, re.M).group(1)
        self.run("xdotool", "windowfocus", window)
        self.run("xdotool", "key", *keys)

    def close(self):
        for p in (self.tray, self.bus, self.xvfb):
            if p is None:
                continue
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()


@pytest.fixture
def screen(tmp_path):
    s = Screen(tmp_path)
    yield s
    s.close()


@pytest.fixture
def bare_screen(tmp_path):
    s = Screen(tmp_path, tray=False)
    yield s
    s.close()


def start_gui_desktop(desktop_path, workdir: Path, screen: Screen) -> conftest.Desktop:
    workdir.mkdir()
    desktop = conftest.Desktop(desktop_path, workdir, (), screen.desktop_env())
    desktop.argv.remove("--headless")
    desktop.start()
    return desktop


def pairing_title(name: str) -> str:
    return f"Pairing {name}"


def second_start(desktop) -> subprocess.CompletedProcess:
    """The desktop started again in the same session, with the same folders."""
    return subprocess.run(desktop.argv, env=desktop.env, capture_output=True, timeout=10)


def test_allow_and_deny_in_the_pairing_window(screen, desktop_path, new_phone, tmp_path):
    desktop = start_gui_desktop(desktop_path, tmp_path / "answers", screen)
    try:
        desktop.wait_line(r"^tray: shown$")
        # A phone that waits for CONFIRM and never sends a code: Allow pairs it.
        phone = new_phone(device="Dee's Phone")
        mark = desktop.mark()
        phone.hello()
        assert phone.expect("AUTH").obj["auto"] == 0
        code = desktop.pairing_code("Dee's Phone", since=mark)
        texts = screen.wait_accessible(pairing_title("Dee's Phone"), [
            "Dee's Phone", code, "Enter this code on Dee's Phone, or allow it here", "Allow", "Deny"])
        assert texts[:2] == ["Dee's Phone", code], texts
        screen.press(pairing_title("Dee's Phone"), "Allow")
        confirm = phone.expect("CONFIRM", 4, where=lambda m: bool(m.obj.get("cookie")))
        assert confirm.obj["cid"] == 1
        phone.answer_info()
        desktop.wait_notification("Dee's Phone is now connected. Click here to disconnect...", since=mark)
        screen.wait(lambda: not screen.windows("^Pairing "), 3, "the pairing window stayed open")
        # Paired for real: its signed messages are answered.
        seq = phone.send("KEY", value="a")
        assert phone.expect("OK").obj["src"] == seq

        # Deny: the second phone is told why and let go; the first stays.
        other = new_phone(device="Eve")
        mark = desktop.mark()
        other.hello()
        other.expect("AUTH")
        code = desktop.pairing_code("Eve", since=mark)
        screen.wait_accessible(pairing_title("Eve"), ["Eve", code, "Deny"])
        screen.press(pairing_title("Eve"), "Deny")
        bye = other.expect("BYE", 4)
        assert bye.obj.get("reason") == "denied", bye.obj
        assert other.wait_closed(3), "the denied phone stayed connected"
        assert not [m for m in other.skipped if m.op == "CONFIRM"]
        screen.wait(lambda: not screen.windows("^Pairing Eve$"), 3, "the pairing window stayed open")
        seq = phone.send("KEY", value="b")
        assert phone.expect("OK").obj["src"] == seq
    finally:
        if desktop.alive():
            desktop.stop()


def test_pair_and_disconnect_from_the_tray_then_quit(screen, desktop_path, new_phone, tmp_path):
    desktop = start_gui_desktop(desktop_path, tmp_path / "tray", screen)
    try:
        desktop_tray_session(screen, desktop, new_phone)
    finally:
        if desktop.alive():
            desktop.stop()


def desktop_tray_session(screen, desktop, new_phone):
    desktop.wait_line(r"^tray: shown$")
    icon = screen.wait(screen.docked_icon, 5, "the icon did not appear in the tray")
    time.sleep(0.3)
    screen.screenshot("tray-icon", (736, 0, 64, 32))

    # First run: the tutorial opens by itself after 3 s; Escape closes it.
    tutorial = screen.wait(lambda: screen.windows("^Corvane Tutorial$"), 5, "no tutorial")[0]
    screen.run("xdotool", "windowfocus", tutorial)
    screen.run("xdotool", "key", "Escape")
    screen.wait(lambda: not screen.windows("^Corvane Tutorial$"), 3, "the tutorial stayed open")

    # A new phone greets: its pairing window names it, shows the code and asks.
    name = "Ann's <Pixel> & Co"
    phone = new_phone(device=name)
    mark = desktop.mark()
    phone.hello()
    assert phone.expect("AUTH").obj["auto"] == 0
    code = desktop.pairing_code(phone.device, since=mark)
    assert re.fullmatch(r"\d{4}", code)
    texts = screen.wait_accessible(pairing_title(name), [
        name, code, f"Enter this code on {name}, or allow it here", "Allow", "Deny"])
    assert texts[:2] == [name, code], texts
    time.sleep(0.3)
    screen.screenshot("pairing-window", screen.window_box("^Pairing "))

    # The proof ends the request: the window goes and the connection notice appears.
    mark = desktop.mark()
    phone.connect_code(code)
    phone.expect("CONFIRM", 4, where=lambda m: bool(m.obj.get("cookie")))
    phone.answer_info()
    desktop.wait_line(r"^pairing: closed$", since=mark)
    desktop.wait_notification(f"{phone.device} is now connected. Click here to disconnect...",
                              since=mark)
    screen.wait(lambda: not screen.windows("^Pairing "), 3, "the pairing window stayed open")

    # A left click on the icon opens the phones window, which lists the phone.
    screen.run("xdotool", "mousemove", "--window", icon, "6", "2", "click", "1")
    texts = screen.wait_accessible("Corvane Phones", [name, "Disconnect", "Forget"])
    assert any(t.startswith("Player 1 · stream · 127.0.0.1 · last seen ") for t in texts), texts
    time.sleep(0.3)
    screen.screenshot("phones-window", screen.window_box("^Corvane Phones$"))

    # A second start says so and leaves, without a second icon; the running
    # desktop keeps its one phones window at the front.
    second = second_start(desktop)
    assert second.returncode == 0 and second.stdout == b"", second
    assert second.stderr == b"corvane-desktop is already running\n", second.stderr
    assert len(screen.windows("^Corvane Phones$")) == 1

    # The menu lists the phone; its item disconnects it. The vendor's pages are
    # left out: their host is an .invalid name.
    mark = desktop.mark()
    screen.open_menu(icon)
    line = desktop.wait_line(r"^menu: (.*)$", since=mark).group(1)
    assert line.endswith("[Ann's <Pixel> && Co - Disconnect] [Q&uit]"), line
    assert line.startswith("[P&hones…] [&Tutorial] [&About] [&Preferences]"), line
    assert "Corvane Online" not in line and "Live Help!" not in line, line
    time.sleep(0.3)
    screen.screenshot("tray-menu", (440, 0, 360, 190))
    assert not desktop.notifications(mark), "opening the menu acted on its own"
    screen.menu_keys("Up", "Up", "Return")
    assert phone.wait_closed(3), "the phone was not disconnected"
    desktop.wait_notification(f"{phone.device} has disconnected.", since=mark)
    # The phones window follows: known, no longer connected.
    screen.wait_accessible("Corvane Phones", [name, "Forget"], absent=["Disconnect"])

    # Two new phones: each has its own request and its own window, and the first
    # one leaving closes only its own.
    first, second = new_phone(device="First"), new_phone(device="Second")
    mark = desktop.mark()
    first.hello()
    first_code = desktop.pairing_code("First", since=mark)
    screen.wait(lambda: screen.windows("^Pairing First$"), 3, "no window for the first phone")
    second.hello()
    second_code = desktop.pairing_code("Second", since=mark)
    screen.wait(lambda: screen.windows("^Pairing Second$"), 3, "no window for the second phone")
    assert screen.windows("^Pairing First$"), "the second request closed the first one's window"
    screen.wait_accessible(pairing_title("First"), ["First", first_code])
    screen.wait_accessible(pairing_title("Second"), ["Second", second_code])
    mark = desktop.mark()
    first.close()
    desktop.wait_line(r"^pairing: closed$", since=mark)
    screen.wait(lambda: not screen.windows("^Pairing First$"), 3, "the window outlived its phone")
    assert screen.windows("^Pairing Second$"), "the first phone's leaving closed the second's window"
    # A phone that never paired leaves without a word.
    assert not [n for n in desktop.notifications(mark) if n.startswith("First")]
    mark = desktop.mark()
    second.close()
    desktop.wait_line(r"^pairing: closed$", since=mark)
    screen.wait(lambda: not screen.windows("^Pairing Second$"), 3, "the window outlived its phone")

    # Quit: the icon goes at once, the program ends within the 4 s deadline.
    mark = desktop.mark()
    screen.open_menu(icon)
    desktop.wait_line(r"^menu: .*\[Q&uit\]$", since=mark)
    time.sleep(0.2)
    asked = time.monotonic()
    screen.menu_keys("Up", "Return")
    desktop.wait_line(r"^tray: hidden$", since=mark)
    screen.wait(lambda: screen.docked_icon() is None, 2, "the icon stayed in the tray")
    desktop.proc.wait(6)
    assert time.monotonic() - asked < 5.5
    assert desktop.proc.returncode == 0
    desktop.wait_line(r"^quit$", since=mark)


def test_without_a_tray_a_status_window_stands_in(bare_screen, desktop_path, new_phone, tmp_path):
    screen = bare_screen
    desktop = start_gui_desktop(desktop_path, tmp_path / "bare", screen)
    try:
        desktop.wait_line(r"^tray: no system tray in this session .*; showing the status window$")
        assert not [line for line in desktop.lines if line == "tray: shown"]
        texts = screen.wait_accessible("Corvane", [f"Desktop: {desktop.name}", "No phones connected.",
                                                   "Phones…", "About", "Preferences", "Quit"])
        assert any(t.startswith("Play from a browser: http://") for t in texts), texts
        assert "Corvane Online" not in texts

        # A second start in this session brings the running desktop's phones window up.
        assert not screen.windows("^Corvane Phones$")
        second = second_start(desktop)
        assert second.returncode == 0, second
        assert second.stderr == b"corvane-desktop is already running\n", second.stderr
        screen.wait_accessible("Corvane Phones", [])

        # A phone pairs: its window asks, and the status window lists it.
        phone = new_phone(device="Bo")
        mark = desktop.mark()
        phone.hello()
        phone.expect("AUTH")
        code = desktop.pairing_code("Bo", since=mark)
        screen.wait_accessible("Corvane", [f"Waiting: Bo, code {code}"])
        screen.wait_accessible(pairing_title("Bo"), ["Enter this code on Bo, or allow it here"])
        phone.connect_code(code)
        phone.expect("CONFIRM", 4, where=lambda m: bool(m.obj.get("cookie")))
        phone.answer_info()
        screen.wait_accessible("Corvane", ["Player 1: Bo", "Bo - Disconnect"],
                               absent=[f"Waiting: Bo, code {code}"])
        time.sleep(0.3)
        screen.screenshot("status-window", screen.window_box("^Corvane$"))

        # Its entries work as the menu's do: About opens the box, laid out to fit.
        screen.press("Corvane", "About")
        screen.wait_accessible("About Corvane", ["Corvane Desktop", "Phones on your network as game controllers.",
                                                 "OK"])
        time.sleep(0.3)
        screen.screenshot("about-box", screen.window_box("^About Corvane$"))
    finally:
        if desktop.alive():
            assert desktop.stop() == 0


def test_a_german_session_reads_german(bare_screen, desktop_path, tmp_path):
    screen = bare_screen
    env = dict(screen.desktop_env(), LANG="de_DE.UTF-8", LANGUAGE="de_DE:de")
    (tmp_path / "de").mkdir()
    desktop = conftest.Desktop(desktop_path, tmp_path / "de", (), env)
    desktop.argv.remove("--headless")
    desktop.start()
    try:
        desktop.wait_line(r"^tray: language de")
        screen.wait_accessible("Corvane", [f"Computer: {desktop.name}", "Keine Handys verbunden.",
                                           "Handys…", "Anleitung", "Beenden"])
        # What phones and games read is not translated: the notices keep their words.
        assert [n for n in desktop.notifications() if n.startswith("Install complete")]
    finally:
        if desktop.alive():
            desktop.stop()


class FakeNotifications:
    def __init__(self, env: dict):
        self.proc = subprocess.Popen(["/usr/bin/python3", str(HERE / "fake_notifications.py")],
                                     env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        assert json.loads(self.proc.stdout.readline()) == {"ready": True}

    def notice(self) -> dict:
        return json.loads(self.proc.stdout.readline())

    def send(self, line: str):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        assert json.loads(self.proc.stdout.readline()) == {"done": line}

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def test_notices_go_to_the_notification_service(screen, desktop_path, new_phone, tmp_path):
    server = FakeNotifications(screen.env)
    desktop = start_gui_desktop(desktop_path, tmp_path / "notices", screen)
    try:
        desktop.wait_line(r"^notices: desktop notification service$")
        first_run = server.notice()
        assert first_run["summary"] == "Corvane" and first_run["actions"] == []

        phone = new_phone(device="Cy")
        phone.pair(desktop)
        notice = server.notice()
        assert notice["body"] == "Cy is now connected. Click here to disconnect..."
        assert notice["actions"] == ["disconnect", "Disconnect"]
        assert notice["app"] == "Corvane" and notice["timeout"] == 12000

        # Clicking the notice or closing it only dismisses it.
        for line in (f"action {notice['id']} default", f"close {notice['id']} 2"):
            mark = desktop.mark()
            server.send(line)
            assert not phone.wait_closed(0.7), line
            assert not [x for x in desktop.lines[mark:] if x.startswith("notice action")], line

        # A fresh notice's Disconnect button disconnects that phone.
        phone.close()
        phone = new_phone(device="Cy")
        phone.pair(desktop)
        while True:
            notice = server.notice()
            if notice["body"].startswith("Cy is now connected"):
                break
        server.send(f"action {notice['id']} disconnect")
        assert phone.wait_closed(3), "the Disconnect button did not disconnect"
    finally:
        if desktop.alive():
            desktop.stop()
        server.close()
