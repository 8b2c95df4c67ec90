"""Nothing from a phone that has not paired acts: every kind of input, on TCP and on
UDP, unsigned or signed with the empty key, and the pre-pairing limits (greeting
deadline, the cap on waiting connections) hold while a paired phone plays on.

Run under the private namespace (ctest does):
    /work/shared/netns-run -- /usr/bin/python3 -m pytest -q tests/e2e/test_gate.py
"""

from __future__ import annotations

import select
import socket
import time

import phone as phone_lib
from udp_phone import UdpPhone

GAME_PORT = 30003
IDENTIFY = b'{"op":"info","game":"Watcher","url":"http://game.test/"}\0'

# Every message kind a paired phone may send, with members that would act.
INPUT_MESSAGES = [
    ("MOU", dict(event="mot", x=40, y=30)),
    ("MOU", dict(event="clk", action="left")),
    ("TOU", dict(event="tap", tid="1", x=1, y=1)),
    ("PUSH", dict(id="urlgame", mode="url", url="http://evil.test/")),
    ("PAD", dict(value=["+a", "-a", "+up"])),
    ("KEY", dict(value="typed")),
    ("DLG", dict(key="k", action="ok")),
    ("OPTION", dict(choice="one")),
    ("MOT", dict(x=1.0, y=2.0, z=3.0)),
    ("ORI", dict(x=1.0, y=2.0, z=3.0)),
    ("NOTIFY", dict(event="background")),
    ("INFO", dict(value=["vibrate"])),
]

DATAGRAM_INPUT = ["MOU mot 40 30", "MOU clk left", "PUSH urlgame url http://evil.test/ chrome",
                  "PAD a down", "KEY typed"]


def game_watcher():
    """A game that has identified itself and read its answer: anything more it reads
    came from a controller."""
    sock = socket.create_connection(("127.0.0.1", GAME_PORT), timeout=3)
    sock.sendall(IDENTIFY)
    answer = game_bytes(sock, 1.0)
    assert answer.startswith(b'{"op":"INFO"'), answer
    return sock


def game_bytes(sock, wait=0.5) -> bytes:
    data = b""
    end = time.monotonic() + wait
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return data
        ready, _, _ = select.select([sock], [], [], left)
        if not ready:
            return data
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


def recorded(path) -> str:
    return path.read_text() if path.exists() else ""


def test_an_unpaired_stream_phone_moves_nothing(desktop, new_phone):
    game = game_watcher()
    p = new_phone(device="Intruder")
    p.hello()
    auth = p.expect("AUTH")
    assert auth.obj["auto"] == 0
    for op, members in INPUT_MESSAGES:
        p.send(op, 0, **members)                      # unsigned
        p.send(op, 0, signed=True, sign_key="", **members)  # signed with the empty key
    p.expect_nothing(0.5)  # no OK, no empty frame: nothing was handled
    assert not p.closed
    assert recorded(desktop.input_file) == ""
    assert recorded(desktop.launch_file) == ""
    assert game_bytes(game) == b""
    game.close()


def test_frames_without_a_greeting_or_with_a_broken_one_move_nothing(desktop):
    cases = [
        # no HELLO at all, the batch ends inside a frame
        [{"op": "MOU", "type": 0, "seq": 2, "tstamp": 1, "event": "mot", "x": 9, "y": 9}],
        # a HELLO without "did", then input in the same batch
        [{"op": "HELLO", "proto": "6", "type": 0, "seq": 1, "tstamp": 1, "platform": "a",
          "sw": "1", "srv": "s"},
         {"op": "PAD", "type": 0, "seq": 2, "tstamp": 1, "value": "+a"},
         {"op": "MOU", "type": 0, "seq": 3, "tstamp": 1, "event": "clk", "action": "left"}],
    ]
    for frames in cases:
        sock = socket.create_connection(("127.0.0.1", phone_lib.STREAM_PORT), timeout=3)
        data = b"".join(phone_lib.frame(phone_lib.json_bytes(f)) for f in frames)
        sock.sendall(data + b"\xc0\x00\x40{\"op\":")  # ends inside a frame
        time.sleep(0.3)
        sock.close()
    assert recorded(desktop.input_file) == ""


def test_an_unpaired_datagram_phone_moves_nothing(desktop):
    game = game_watcher()
    p = UdpPhone(device="UDP Intruder")
    try:
        p.hello()
        p.expect("AUTH")
        desktop.pairing_code("UDP Intruder")
        for line in DATAGRAM_INPUT:
            p.send_signed(line, key="")
        p.expect_nothing(0.5, command="OK")
        assert recorded(desktop.input_file) == ""
        assert recorded(desktop.launch_file) == ""
        assert game_bytes(game) == b""
    finally:
        p.close()
        game.close()


def test_a_connection_that_never_greets_is_closed_after_ten_seconds(desktop):
    sock = socket.create_connection(("127.0.0.1", phone_lib.STREAM_PORT), timeout=3)
    started = time.monotonic()
    sock.settimeout(15)
    assert sock.recv(16) == b""
    assert 9 <= time.monotonic() - started <= 13


def test_waiting_connections_are_capped_and_a_paired_phone_plays_on(desktop, new_phone):
    paired = new_phone(device="Player")
    paired.pair(desktop)
    idle = [socket.create_connection(("127.0.0.1", phone_lib.STREAM_PORT), timeout=3)
            for _ in range(200)]
    time.sleep(0.5)
    open_ones = 0
    for s in idle:
        s.setblocking(False)
        try:
            open_ones += s.recv(1) != b""
        except BlockingIOError:
            open_ones += 1
        except OSError:
            pass
    assert open_ones <= 32, f"{open_ones} idle connections still open"
    started = time.monotonic()
    seq = paired.send("KEY", 0, value="still here")
    ok = paired.expect("OK")
    assert ok.obj["src"] == seq
    assert time.monotonic() - started < 0.5
    for s in idle:
        s.close()
