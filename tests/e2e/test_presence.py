"""A phone that vanishes without closing (Wi-Fi lost, battery) is noticed, and what it
held is released, within 15 s.

Needs one wire whose far end sits in the namespace "phone" (ctest does this):
    /work/shared/netns-run --veth 1 --split -- /usr/bin/python3 -m pytest -q tests/e2e/test_presence.py
The phone pairs across the wire and starts a drag (the left button held), then its
side of the wire goes down: no FIN, no RST, nothing more from it.
"""

from __future__ import annotations

import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
DESKTOP_ADDRESS = "10.77.1.1"
# Within this the desktop must have let go (the promise is 15 s; the rest is the
# test's own polling).
RELEASE_WITHIN = 15.0

# Runs in the phone's namespace: pairs, holds the left button, then stays silent.
PHONE_SCRIPT = f"""
import sys, time
sys.path.insert(0, {str(HERE)!r})
import phone
p = phone.Phone(host={DESKTOP_ADDRESS!r}, device="Vanisher")
p.pair()
p.send("MOU", event="drag", x=5, y=5)
p.recv(1.0)
print("held", flush=True)
time.sleep(120)
"""


def _phone_namespace() -> bool:
    names = [name for _, name in socket.if_nameindex()]
    if "veth1-a" not in names:
        return False
    return subprocess.run(["ip", "netns", "exec", "phone", "true"], capture_output=True).returncode == 0


pytestmark = pytest.mark.skipif(not _phone_namespace(),
                                reason="needs netns-run --veth 1 --split (the phone namespace)")

LEFTDOWN, LEFTUP = 0x2, 0x4


def left_held(desktop) -> bool:
    import re
    text = desktop.input_file.read_text() if desktop.input_file.exists() else ""
    held = False
    for m in re.finditer(r"^mouse flags=0x([0-9a-f]+)", text, re.M):
        flags = int(m.group(1), 16)
        if flags & LEFTDOWN:
            held = True
        if flags & LEFTUP:
            held = False
    return held


def wire(up: bool):
    subprocess.run(["ip", "netns", "exec", "phone", "ip", "link", "set", "veth1-b", "up" if up else "down"],
                   check=True)


def test_a_stream_phone_that_vanishes_is_released_within_15_seconds(start_desktop):
    desktop = start_desktop("--pairing", "auto")
    wire(True)
    phone = subprocess.Popen(["ip", "netns", "exec", "phone", sys.executable, "-c", PHONE_SCRIPT],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = phone.stdout.readline()
        assert line.strip() == "held", phone.stderr.read() if phone.poll() is not None else line
        desktop.wait_notification("Vanisher is now connected. Click here to disconnect...", timeout=5)
        assert left_held(desktop)
        mark = desktop.mark()
        wire(False)
        gone = time.monotonic()
        while left_held(desktop) and time.monotonic() - gone < RELEASE_WITHIN + 1:
            time.sleep(0.2)
        took = time.monotonic() - gone
        assert not left_held(desktop), f"still held {took:.1f} s after the phone vanished"
        assert took <= RELEASE_WITHIN, f"released only after {took:.1f} s"
        desktop.wait_notification("Vanisher has disconnected.", since=mark)
    finally:
        wire(True)
        phone.kill()
        phone.wait()
