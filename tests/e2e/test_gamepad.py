"""The virtual gamepad end to end: phones whose game binds native gamepad controls
drive the reports (--gamepad record:FILE, or a stand-in HID device under a fake
sysfs root whose nodes are FIFOs), and a game's rumble read from the device comes
back to the phone as a vibration.

Run inside the private network namespace (ctest does this):
    /work/shared/netns-run -- /usr/bin/python3 -m pytest -q tests/e2e/test_gamepad.py
"""

from __future__ import annotations

import json
import os
import re
import select
import subprocess
import time
from pathlib import Path

import pytest

SERVER = Path(__file__).resolve().parents[1] / "unit" / "web" / "http_test_server.py"
REPORT_SIZE = 65
# "a" is button 1, "b" button 10, "right" pushes X to +127.
PROFILE = {"defaultcontroller": "2button", "configureall": True,
           "native": {"type": "simpleonly", "xaxis": {"use": "accelx"}},
           "keybindings": {"a": {"key": "space", "native": 0},
                           "b": {"key": "b", "native": 9},
                           "right": {"key": "right", "native": 129},
                           "fire": {"key": "f"}}}
# The descriptors of a device with only the write collection, and only the rumble one.
WRITE_ONLY = bytes([0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0xC0])
INPUT_ONLY = bytes([0x06, 0x00, 0xFF, 0x09, 0x02, 0xA1, 0x01, 0xC0])


class WebServer:
    """http_test_server.py on 127.0.0.1 serving the binding profile; stopped by its id."""

    def __init__(self, files: Path):
        self.proc = subprocess.Popen(["/usr/bin/python3", str(SERVER), "--files", str(files)],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        assert line.startswith("PORT "), f"test server did not start: {line!r}"
        self.host = f"127.0.0.1:{int(line.split()[1])}"

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(5)


@pytest.fixture
def web(tmp_path):
    files = tmp_path / "files"
    files.mkdir()
    (files / "binding.padgame").write_text(json.dumps(PROFILE))
    server = WebServer(files)
    yield server
    server.close()


def decode(line: str) -> tuple[int, int, int, int, int]:
    """(command byte, controller number, X, Y, buttons) of a recorded report line."""
    b = bytes.fromhex(line)
    assert len(b) == REPORT_SIZE and b[0] == 0x40, line
    assert not any(b[11:]), line
    signed = lambda v: v - 256 if v > 127 else v  # noqa: E731
    return b[1], b[2], signed(b[4]), signed(b[5]), b[9] | (b[10] << 8)


def records(path: Path) -> list[tuple[int, int, int, int, int]]:
    if not path.exists():
        return []
    return [decode(line) for line in path.read_text().splitlines()]


def wait_for(check, what: str, timeout: float = 5.0, seen=lambda: None):
    deadline = time.monotonic() + timeout
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}; seen: {seen()}")
        time.sleep(0.05)


def connect_phone(spawn_phone, web, did: str, number: int, *commands: str):
    """A phone that pairs, then runs commands (scripts start once it has paired)."""
    args = ["--did", did, "--srv", web.host]
    for c in commands:
        args += ["--send", c]
    phone = spawn_phone(*args, "--wait", "30")
    phone.wait_line(rf"^phone: paired as controller {number}$", timeout=5)
    return phone


PUSH = "PUSH padgame URL http://games.invalid/pad"


def test_four_phones_get_four_slots_the_fifth_none_and_shutdown_zeroes_them(
        start_desktop, spawn_phone, web, tmp_path):
    record = tmp_path / "pad.rec"
    desktop = start_desktop("--pairing", "auto", "--web-host", web.host, "--gamepad", f"record:{record}")
    assert "gamepad: record (" in desktop.stderr_tail()

    # Five controllers in one phone process; the first game asked for binds them all
    # (configure-all), the other requests are turned down as a game is running.
    phones = spawn_phone("--controllers", "5", "--did", "pad", "--srv", web.host,
                         "--send", PUSH, "--send", "WAIT 3", "--send", "PAD +a", "--send", "PAD +fire",
                         "--wait", "30")
    numbers = set()
    for i in range(1, 6):
        numbers.add(int(phones.wait_line(rf"^\[{i}\] phone: paired as controller (\d+)$", 5).group(1)))
    assert numbers == {1, 2, 3, 4, 5}
    for i in range(1, 6):
        phones.wait_line(rf'^\[{i}\] recv signed \{{"op":"SPD"', timeout=6)

    def pressed():
        r = records(record)
        return r if all((9, n, 0, 0, 1) in r for n in range(1, 5)) else None
    r = wait_for(pressed, "four slots pressed", 8, lambda: records(record))
    # Each slot got exactly its press; the fifth controller has no slot.
    assert sorted(r) == [(9, n, 0, 0, 1) for n in range(1, 5)], r
    # "fire" is bound to a key: it reached the keyboard, not the gamepad.
    wait_for(lambda: any(line.startswith("key vk=0x46 ")
                         for line in desktop.input_file.read_text().splitlines()), "the f key",
             3, lambda: desktop.input_file.read_text()[-500:])

    assert desktop.stop() == 0
    r = records(record)[4:]
    # The controllers let go of everything and left; then every slot is zeroed, 1 to 4.
    assert r[-4:] == [(9, n, 0, 0, 0) for n in range(1, 5)], r
    assert all(x[2:] == (0, 0, 0) for x in r), r
    assert sorted(x for x in r if x[0] == 10) == [(10, n, 0, 0, 0) for n in range(1, 5)], r


def make_fifo_root(root: Path) -> tuple[Path, Path]:
    """A sysfs tree with two nodes of our device (write, rumble); FIFOs as nodes."""
    for name, descriptor in (("hidraw0", WRITE_ONLY), ("hidraw1", INPUT_ONLY)):
        device = root / "sys/class/hidraw" / name / "device"
        device.mkdir(parents=True)
        (device / "uevent").write_text("DRIVER=hid-generic\nHID_ID=0006:000090FF:0000BACC\nHID_NAME=Corvane\n")
        (device / "report_descriptor").write_bytes(descriptor)
    (root / "dev").mkdir()
    os.mkfifo(root / "dev/hidraw0")
    os.mkfifo(root / "dev/hidraw1")
    return root / "dev/hidraw0", root / "dev/hidraw1"


def read_reports(fd: int, count: int, timeout: float = 5.0) -> list[bytes]:
    data = b""
    deadline = time.monotonic() + timeout
    while len(data) < count * REPORT_SIZE:
        left = deadline - time.monotonic()
        assert left > 0, f"only {len(data)} bytes of reports arrived"
        select.select([fd], [], [], left)
        try:
            data += os.read(fd, 4096)
        except BlockingIOError:
            pass
    return [data[i:i + REPORT_SIZE] for i in range(0, len(data), REPORT_SIZE)]


def rumble(number: int, ms: int, strength: int = 200) -> bytes:
    return bytes([0x41, number, ms & 0xFF, ms >> 8, strength, 0, 0, 0])


def vibrations(phone) -> list[int]:
    out = []
    for line in phone.lines:
        if line.startswith('recv signed {"op":"VIB"'):
            out.append(json.loads(line[len("recv signed "):])["duration"])
    return out


def test_hid_device_gets_reports_and_its_rumble_vibrates_the_phone(
        start_desktop, spawn_phone, web, tmp_path):
    write_node, rumble_node = make_fifo_root(tmp_path / "root")
    desktop = start_desktop("--pairing", "auto", "--web-host", web.host,
                            "--gamepad", "hid", "--gamepad-root", str(tmp_path / "root"))
    err = desktop.stderr_tail()
    assert f"gamepad: hid ({write_node})" in err, err
    # The search's own steps are for --log-level debug only.
    assert "Found my device" not in err, err
    reports = os.open(write_node, os.O_RDONLY | os.O_NONBLOCK)
    game = os.open(rumble_node, os.O_WRONLY | os.O_NONBLOCK)
    try:
        phone = connect_phone(spawn_phone, web, "hid-1", 1, PUSH, "WAIT 2", "PAD +a", "PAD +b",
                              "PAD +right", "PAD -a", "PAD +fire", "MOT -4.9 0 0", "WAIT 4", "BYE")
        phone.wait_line(r'^recv signed \{"op":"SPD"', timeout=6)
        got = read_reports(reports, 5, 6)
        # One report per change: button 1, button 10, X +127, button 1 up; the key
        # binding sends none; tilting left past the dead zone turns X to -127.
        assert [decode(r.hex()) for r in got] == [(9, 1, 0, 0, 0x0001), (9, 1, 0, 0, 0x0201),
                                                  (9, 1, 127, 0, 0x0201), (9, 1, 127, 0, 0x0200),
                                                  (9, 1, -127, 0, 0x0200)]

        # What the device says that is not a rumble for a slot moves nothing; a
        # flood vibrates the phone once per gap, each capped.
        os.write(game, bytes([0x41, 5, 100, 0, 200, 0, 0, 0]) + bytes([0x41, 1, 0, 0, 200, 0, 0, 0])
                 + bytes([0x42] * 8) + bytes([0x41, 1, 1]))
        time.sleep(0.3)
        os.write(game, rumble(1, 300))
        phone.wait_line(r'^recv signed \{"op":"VIB"', timeout=3)
        time.sleep(0.5)
        os.write(game, rumble(1, 60000) * 40)
        wait_for(lambda: len(vibrations(phone)) >= 2, "the second vibration", 3)
        time.sleep(0.5)
        assert vibrations(phone) == [300, 2000], phone.lines

        # The phone says goodbye: it lets go of everything, then its slot is released.
        got = [decode(r.hex()) for r in read_reports(reports, 19, 8)]
        # Buttons 1-9 were up already, 10 goes up, 11-16 stay up; then the axes.
        assert got == [(9, 1, -127, 0, 0x0200)] * 9 + [(9, 1, -127, 0, 0)] * 7 \
            + [(9, 1, 0, 0, 0)] * 2 + [(10, 1, 0, 0, 0)], got
    finally:
        os.close(game)
    assert desktop.stop() == 0
    # Shutdown: all four slots zeroed, in number order.
    got = [decode(r.hex()) for r in read_reports(reports, 4, 3)]
    os.close(reports)
    assert got == [(9, n, 0, 0, 0) for n in range(1, 5)], got


@pytest.mark.parametrize("level, detail", [("info", False), ("debug", True)])
def test_without_a_device_the_log_says_why_and_keys_still_work(start_desktop, tmp_path, level, detail):
    root = tmp_path / "empty"
    (root / "sys/class/hidraw").mkdir(parents=True)
    desktop = start_desktop("--log-level", level, env={"CORVANE_GAMEPAD_ROOT": str(root)})
    err = desktop.stderr_tail(200000)
    assert ("Failure: Could not find our HID device \n" in err) == detail, err
    assert (f"gamepad: none (no companion device; uinput: cannot open {root}/dev/uinput: "
            "No such file or directory)") in err, err


def test_the_companion_says_clearly_what_it_cannot_open(desktop_path, tmp_path):
    companion = Path(desktop_path).resolve().parents[1] / "tools" / "gamepad" / "corvane-gamepad"
    if not companion.is_file():
        pytest.fail(f"corvane-gamepad is not built beside the desktop ({companion})")
    run = subprocess.run([str(companion), "--uinput", str(tmp_path / "uinput")],
                         capture_output=True, text=True, timeout=5)
    assert run.returncode == 1
    assert run.stderr == f"corvane-gamepad: uinput: cannot open {tmp_path}/uinput: No such file or directory\n"
    (tmp_path / "uinput").write_text("")
    run = subprocess.run([str(companion), "--uinput", str(tmp_path / "uinput"), "--uhid", str(tmp_path / "uhid")],
                         capture_output=True, text=True, timeout=5)
    assert run.returncode == 1
    assert run.stderr == f"corvane-gamepad: uhid: cannot open {tmp_path}/uhid: No such file or directory\n"
    run = subprocess.run([str(companion), "--bogus"], capture_output=True, text=True, timeout=5)
    assert run.returncode == 2 and "unknown or incomplete option --bogus" in run.stderr
