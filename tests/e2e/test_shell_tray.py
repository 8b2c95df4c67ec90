"""The tray front end on a real X server: Xvfb with trayer as the notification
area, the desktop started without --headless, a phone over TCP, and the user's
clicks through xdotool. Screenshots of the pairing prompt and the tray menu go to
build/artefacts/ (or $CORVANE_ARTEFACTS)."""

from __future__ import annotations

import os
import re
import shutil
import struct
import subprocess
import time
import zlib
from pathlib import Path

import pytest

import conftest

TOOLS = ("Xvfb", "trayer", "xdotool", "xwininfo", "xwd")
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
    def __init__(self, tmp: Path):
        self.tmp = tmp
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
        self.env = dict(os.environ, DISPLAY=self.display,
                        DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent")
        self.tray = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype",
                                      "request", "--height", "32", "--SetDockType", "false"],
                                     env=self.env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.wait(lambda: self.windows(r"^trayer$") or None, 5, "trayer did not start")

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
        for p in (self.tray, self.xvfb):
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


def test_pair_and_disconnect_from_the_tray_then_quit(screen, desktop_path, new_phone, tmp_path):
    workdir = tmp_path / "tray"
    workdir.mkdir()
    # No session bus: the icon docks in trayer through XEmbed, never through a
    # StatusNotifier host the machine might happen to run.
    desktop = conftest.Desktop(desktop_path, workdir, (), {
        "DISPLAY": screen.display, "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent"})
    desktop.argv.remove("--headless")
    desktop.start()
    try:
        desktop_tray_session(screen, desktop, new_phone)
    finally:
        if desktop.alive():
            desktop.stop()


def desktop_tray_session(screen, desktop, new_phone):
    desktop.wait_line(r"^tray: shown$")
    icon = screen.wait(screen.docked_icon, 5, "the icon did not appear in the tray")

    # A second start exits at once, saying why, and without a second icon.
    second = subprocess.run(desktop.argv, env=desktop.env, capture_output=True, timeout=10)
    assert second.returncode == 0 and second.stdout == b""
    assert second.stderr == b"corvane-desktop is already running\n"

    # First run: the tutorial opens by itself after 3 s; Escape closes it.
    tutorial = screen.wait(lambda: screen.windows("^Corvane Tutorial$"), 5, "no tutorial")[0]
    screen.run("xdotool", "windowfocus", tutorial)
    screen.run("xdotool", "key", "Escape")
    screen.wait(lambda: not screen.windows("^Corvane Tutorial$"), 3, "the tutorial stayed open")

    # A new phone greets: the prompt opens, titled with the code it shows.
    phone = new_phone(device="Ann's <Pixel> & Co")
    mark = desktop.mark()
    phone.hello()
    assert phone.expect("AUTH").obj["auto"] == 0
    code = desktop.pairing_code(phone.device, since=mark)
    assert re.fullmatch(r"\d{4}", code)
    prompt = screen.wait(lambda: screen.windows(f"^{code}$"), 3, "no pairing prompt")
    screen.screenshot("pairing-dialog")

    # The proof closes it and the connection balloon appears.
    mark = desktop.mark()
    phone.connect_code(code)
    phone.expect("CONFIRM", 4, where=lambda m: bool(m.obj.get("cookie")))
    phone.answer_info()
    desktop.wait_line(r"^pairing: closed$", since=mark)
    desktop.wait_notification(f"{phone.device} is now connected. Click here to disconnect...",
                              since=mark)
    screen.wait(lambda: not screen.windows(f"^{code}$"), 3, "the prompt stayed open")
    assert prompt

    # The menu lists the phone; its item disconnects it.
    mark = desktop.mark()
    screen.open_menu(icon)
    line = desktop.wait_line(r"^menu: (.*)$", since=mark).group(1)
    assert line.endswith("[Ann's <Pixel> && Co - Disconnect] [Q&uit]"), line
    assert line.startswith("[Corvane Online] [Live Help!] [&Tutorial] [&About] [&Preferences]"), line
    time.sleep(0.3)
    screen.screenshot("tray-menu", (440, 0, 360, 190))
    assert not desktop.notifications(mark), "opening the menu acted on its own"
    screen.menu_keys("Up", "Up", "Return")
    assert phone.wait_closed(3), "the phone was not disconnected"
    desktop.wait_notification(f"{phone.device} has disconnected.", since=mark)

    # Two new phones: the second one's code replaces the prompt, and the first one
    # leaving does not close the prompt that now belongs to the second.
    first, second = new_phone(device="First"), new_phone(device="Second")
    mark = desktop.mark()
    first.hello()
    first_code = desktop.pairing_code("First", since=mark)
    screen.wait(lambda: screen.windows(f"^{first_code}$"), 3, "no prompt for the first phone")
    second.hello()
    second_code = desktop.pairing_code("Second", since=mark)
    screen.wait(lambda: screen.windows(f"^{second_code}$"), 3, "no prompt for the second phone")
    if second_code != first_code:
        screen.wait(lambda: not screen.windows(f"^{first_code}$"), 3, "the first prompt stayed")
    first.close()
    # It never paired: the tray lists only the second now, and no notice says it left.
    desktop.wait_line(r"^tooltip: Corvane: Second$", since=mark)
    time.sleep(0.3)
    assert "First has disconnected." not in desktop.notifications(mark)
    assert screen.windows(f"^{second_code}$"), "the first phone's leaving closed the second's prompt"
    assert not [line for line in desktop.lines[mark:] if line == "pairing: closed"]
    second.close()
    desktop.wait_line(r"^pairing: closed$", since=mark)
    screen.wait(lambda: not screen.windows(f"^{second_code}$"), 3, "the prompt outlived its phone")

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
