"""An attacker on the same network, against the real desktop: a copied device
identifier, wrong codes from one address, replayed and forged datagrams, a HELLO
flood, and a drag left held by a phone that goes away.

Run under the private namespace (ctest does):
    /work/shared/netns-run -- /usr/bin/python3 -m pytest -q tests/e2e/test_attacks.py
"""

from __future__ import annotations

import re
import select
import signal
import socket
import statistics
import struct
import time

import pytest

import phone as phone_lib
from phone import Phone
from udp_phone import UdpPhone, DATAGRAM_PORT
from test_game_api_limits import LOW_NOFILE, assert_calm_without_descriptors, limited_desktop  # noqa: F401

OTHER_ADDRESS = "127.0.0.2"


def phone_from(source: str, **kw) -> Phone:
    """A stream phone whose connection comes from another loopback address."""
    p = Phone(connect_now=False, **kw)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind((source, 0))
    sock.settimeout(3)
    sock.connect((p.host, p.port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    p.sock = sock
    p.local_port = sock.getsockname()[1]
    return p


def udp_from(source: str, **kw) -> UdpPhone:
    p = UdpPhone(**kw)
    p.sock.close()
    p.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    p.sock.bind((source, 0))
    p.local_port = p.sock.getsockname()[1]
    return p


def mouse_lines(desktop) -> list[int]:
    text = desktop.input_file.read_text() if desktop.input_file.exists() else ""
    return [int(m.group(1), 16) for m in re.finditer(r"^mouse flags=0x([0-9a-f]+)", text, re.M)]


LEFTDOWN, LEFTUP = 0x2, 0x4
# Pairing prompts the desktop shows per second at most (kPromptsPerSecond).
PROMPTS_PER_SECOND = 8


def left_held(desktop) -> bool:
    held = False
    for flags in mouse_lines(desktop):
        if flags & LEFTDOWN:
            held = True
        if flags & LEFTUP:
            held = False
    return held


def wait_released(desktop, timeout=3.0) -> bool:
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if not left_held(desktop):
            return True
        time.sleep(0.05)
    return False


def test_a_copied_identifier_from_another_address_needs_the_code(desktop, new_phone):
    real = new_phone(device="Real")
    real.pair(desktop)
    real.close()
    # Known now; it comes back from its own address without a code ...
    back = new_phone(did=real.did, device="Real")
    back.hello()
    assert back.expect("AUTH").obj["auto"] == 1
    back.expect("CONFIRM", where=lambda m: bool(m.obj.get("cookie")))
    back.answer_info()
    # ... but the same identifier from another address must prove the code, and the
    # real phone's link stays up.
    thief = phone_from(OTHER_ADDRESS, did=real.did, device="Thief")
    thief.hello()
    assert thief.expect("AUTH").obj["auto"] == 0
    thief.expect_nothing(2.0, op="CONFIRM")
    seq = back.send("KEY", value="still mine")
    assert back.expect("OK").obj["src"] == seq
    thief.close()


def test_a_copied_identifier_in_one_datagram_closes_nobody(desktop):
    real = UdpPhone(device="UDP Real")
    real.pair(desktop)
    thief = udp_from(OTHER_ADDRESS, did=real.did, device="UDP Thief")
    try:
        thief.hello()
        thief.expect("AUTH")
        thief.expect_nothing(2.0, command="CONFIRM")
        seq = real.send_signed("KEY still-mine")
        ok = real.expect("OK")
        assert ok.acked == seq
    finally:
        thief.close()
        real.close()


def test_wrong_codes_lock_their_address_only(desktop, new_phone):
    for i in range(5):
        p = phone_from(OTHER_ADDRESS, device=f"Guess{i}")
        p.hello()
        p.expect("AUTH")
        p.connect_code("0000" if i % 2 else "9999")
        assert p.wait_closed(), "a wrong code closes the connection"
    # The guessing address is locked now, even with the right code.
    locked = phone_from(OTHER_ADDRESS, device="Locked")
    mark = desktop.mark()
    locked.hello()
    locked.expect("AUTH")
    locked.connect_code(desktop.pairing_code("Locked", since=mark))
    assert locked.wait_closed()
    # A phone at another address pairs with its code.
    honest = new_phone(device="Honest")
    honest.pair(desktop)
    assert honest.cid is not None


def test_a_replayed_datagram_moves_the_pointer_once(auto_desktop):
    p = UdpPhone(device="Replayer")
    try:
        p.pair(auto_desktop)
        body = f"{int(time.time())} 77 MOU mot 40 30"
        raw = (phone_lib.digest(body, p.key) + " " + body).encode()
        p.send_raw(raw)
        p.expect("OK")
        time.sleep(0.3)
        once = len(mouse_lines(auto_desktop))
        assert once > 0
        for _ in range(3):
            p.send_raw(raw)
        time.sleep(0.5)
        assert len(mouse_lines(auto_desktop)) == once
    finally:
        p.close()


def test_a_forged_hello_draws_at_most_three_times_its_bytes(desktop):
    victim = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    victim.bind(("127.0.0.1", 0))
    hello = b"HELLO V3 1 forged-did unused 2.0 srv.invalid Victim"
    victim.sendto(hello, ("127.0.0.1", DATAGRAM_PORT))
    got = 0
    end = time.monotonic() + 7.0  # AUTH resends every 2 s, a ping after 5 s
    while (left := end - time.monotonic()) > 0:
        ready, _, _ = select.select([victim], [], [], left)
        if ready:
            got += len(victim.recv(4096))
    victim.close()
    assert 0 < got <= 3 * len(hello)


def rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def test_identical_hellos_from_one_socket_do_not_grow_memory(desktop):
    # Each greeting is answered by an AUTH that waits for its acknowledgement; one
    # socket repeating its greeting must not pile them up.
    flooder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    before = rss_kib(desktop.pid)
    sent = 0
    deadline = time.monotonic() + 3
    try:
        while time.monotonic() < deadline:
            for _ in range(200):
                flooder.sendto(b"HELLO V3 1 flood u 2.0 s F", ("127.0.0.1", DATAGRAM_PORT))
                sent += 1
            time.sleep(0.002)
    finally:
        flooder.close()
    time.sleep(0.5)
    grown = rss_kib(desktop.pid) - before
    # Before the bound, this flood grew the desktop by tens of megabytes.
    assert sent > 50_000, sent
    assert grown < 8 * 1024, (grown, sent)
    assert desktop.alive()


def test_a_hello_flood_leaves_a_paired_phone_quick(desktop, new_phone):
    player = new_phone(device="Player")
    player.pair(desktop)
    time.sleep(1.1)  # the player's own prompt is a second old
    mark = desktop.mark()
    flooders = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(200)]
    rtts = []
    started_flood = time.monotonic()
    try:
        for round_ in range(20):
            for i, s in enumerate(flooders):
                s.sendto(f"HELLO V3 1 flood-{round_}-{i} u 2.0 s F{i}".encode(),
                         ("127.0.0.1", DATAGRAM_PORT))
            started = time.monotonic()
            seq = player.send("KEY", value="x")
            assert player.expect("OK").obj["src"] == seq
            rtts.append(time.monotonic() - started)
    finally:
        for s in flooders:
            s.close()
    # A stalled loop shows as tens of milliseconds; a loaded machine (the suite runs its
    # groups side by side) adds a few.
    assert statistics.median(rtts) < 0.05, rtts
    # Thousands of new phones greeted; at most a few prompts a second (each phone has
    # its own) reached the front end.
    time.sleep(1.2)
    seconds = time.monotonic() - started_flood
    prompts = [line for line in desktop.lines[mark:] if line.startswith("pairing code:")]
    assert 1 <= len(prompts) <= PROMPTS_PER_SECOND * (int(seconds) + 1), (len(prompts), seconds)


DISCONNECTS = ["fin", "rst", "bye", "replaced", "shutdown"]



@pytest.mark.parametrize("how", DISCONNECTS)
def test_a_drag_is_released_when_the_phone_goes(auto_desktop, new_phone, how):
    p = new_phone(device="Dragger")
    p.pair(auto_desktop)
    p.send("MOU", event="drag", x=5, y=5)
    p.recv(1.0)  # the empty frame that answers a pointer message
    assert left_held(auto_desktop), mouse_lines(auto_desktop)
    if how == "fin":
        p.close()
    elif how == "rst":
        p.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        p.close()
    elif how == "bye":
        p.send("BYE", 0)
    elif how == "replaced":
        again = new_phone(did=p.did, device="Dragger")
        again.pair(auto_desktop)
    elif how == "shutdown":
        assert auto_desktop.stop() == 0
    assert wait_released(auto_desktop), mouse_lines(auto_desktop)


def test_out_of_descriptors_the_controller_port_waits_and_a_paired_phone_plays_on(limited_desktop):
    desktop = limited_desktop(LOW_NOFILE, "--pairing", "auto")
    player = Phone(device="Player")
    player.pair(desktop)
    idle = [socket.create_connection(("127.0.0.1", phone_lib.STREAM_PORT), timeout=3)
            for _ in range(2 * LOW_NOFILE)]
    try:
        assert_calm_without_descriptors(desktop, "controller stream")
        seq = player.send("KEY", value="still here")
        assert player.expect("OK").obj["src"] == seq
    finally:
        for s in idle:
            s.close()
        player.close()
