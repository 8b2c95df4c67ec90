"""Datagram phones ("V3" text over UDP 30001) against the real desktop: the AUTH
datagram, pairing by code and by the timer, numbering, the same phone from a new
port, signatures, acknowledgements, reliable resends, pings and the silent drop.
Some tests wait for the desktop's real timers (2 s resends, 5 s pings)."""

from __future__ import annotations

import json
import re
import socket
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from udp_phone import UdpPhone, parse  # noqa: E402

GAME_PORT = 30003


@pytest.fixture
def udp_phone():
    phones: list[UdpPhone] = []

    def make(**kw) -> UdpPhone:
        p = UdpPhone(**kw)
        phones.append(p)
        return p

    yield make
    for p in phones:
        p.close()


class Game:
    """A game on the game API port: NUL-terminated JSON both ways."""

    def __init__(self):
        self.sock = socket.create_connection(("127.0.0.1", GAME_PORT), timeout=3)
        self.buffer = b""

    def send(self, obj):
        self.sock.sendall(json.dumps(obj).encode() + b"\0")

    def recv(self, timeout: float = 2.0):
        deadline = time.monotonic() + timeout
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                return None
            if not chunk:
                return None
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def expect(self, op: str, timeout: float = 3.0, where=None):
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            m = self.recv(left)
            if m is not None and m.get("op") == op and (where is None or where(m)):
                return m
        raise AssertionError(f"the game got no {op} within {timeout} s")

    def close(self):
        self.sock.close()


@pytest.fixture
def game():
    games: list[Game] = []

    def make() -> Game:
        g = Game()
        games.append(g)
        return g

    yield make
    for g in games:
        g.close()


def test_hello_is_answered_with_one_auth_of_the_exact_form(desktop, udp_phone):
    p = udp_phone(device="Form Phone")
    before = int(time.time())
    p.hello()
    auth = p.recv(2.0)
    after = int(time.time())
    assert auth is not None, "no answer to HELLO"
    m = re.fullmatch(rb"AUTH (\d+) 0 ([A-Za-z0-9]{64}) (\d{8}'T'\d{6})\n", auth.raw)
    assert m, auth.raw
    assert before <= int(m.group(1)) <= after
    p.expect_nothing(0.3)

    # Greetings with a word too many or too few, or another version, get nothing.
    for line in ("HELLO V3 1 did x 2.0 srv", "HELLO V3 1 did x 2.0 srv name more",
                 "HELLO V2 1 did x 2.0 srv name"):
        q = udp_phone()
        q.send_raw(line)
        q.expect_nothing(0.3)


def test_a_new_phone_pairs_by_code_and_later_by_the_timer_from_a_new_port(desktop, udp_phone):
    p = udp_phone(device="Code Phone")
    mark = desktop.mark()
    p.hello()
    auth = p.expect("AUTH")
    p.nonce, p.hello_time = auth.args
    p.ack(auth.seq)
    code = desktop.pairing_code("Code Phone", since=mark)
    # Without the code nothing pairs it.
    p.expect_nothing(2.0, command="CONFIRM")

    proved = time.monotonic()
    p.connect_code(code)
    confirm = p.expect("CONFIRM", 1.0)
    assert time.monotonic() - proved < 0.5
    assert re.fullmatch(rb"CONFIRM \d+ 1 [A-Za-z0-9]{64} 1\n", confirm.raw), confirm.raw
    p.key, p.number = confirm.args[0], int(confirm.args[1])
    p.ack(confirm.seq)
    desktop.wait_notification("Code Phone is now connected. Click here to disconnect...")

    seq = p.send_signed("KEY hello")
    ok = p.expect("OK")
    assert ok.acked == seq

    # The same phone from a new port: known now, so the timer pairs it 1.5 s after
    # HELLO without a code, and its old connection is gone.
    again = udp_phone(did=p.did, device="Code Phone")
    mark = desktop.mark()
    greeted = time.monotonic()
    again.hello()
    auth = again.expect("AUTH")
    again.ack(auth.seq)
    confirm = again.expect("CONFIRM", 3.0)
    waited = time.monotonic() - greeted
    assert 1.3 <= waited <= 2.5, waited
    assert confirm.seq == 1
    assert confirm.args[1] == "1", "the old connection still held number 1"
    assert not [line for line in desktop.lines[mark:] if line.startswith("pairing code:")]
    again.key = confirm.args[0]
    again.ack(confirm.seq)

    # The old port is a stranger now: its signed lines are dropped.
    p.send_signed("KEY stale")
    p.expect_nothing(0.5)


def test_a_wrong_proof_is_refused(desktop, udp_phone):
    p = udp_phone(device="Guessing Phone")
    mark = desktop.mark()
    p.hello()
    auth = p.expect("AUTH")
    p.nonce, p.hello_time = auth.args
    code = desktop.pairing_code("Guessing Phone", since=mark)
    p.connect_code(f"{(int(code) + 1) % 10000:04d}")
    bye = p.expect("BYE")
    assert bye.kind == "plain"
    # Refused means gone: the right code now finds no greeted controller.
    p.connect_code(code)
    p.expect("BYE")
    p.expect_nothing(0.5, command="CONFIRM")


def test_signed_commands_acknowledgements_and_a_repeated_push(start_desktop, udp_phone, game,
                                                             tmp_path):
    launches = tmp_path / "launches.rec"
    desktop = start_desktop("--pairing", "auto", "--launch", f"record:{launches}")
    g = game()
    g.send({"op": "info", "game": "Demo", "url": "http://demo.invalid/"})
    g.expect("INFO")
    p = udp_phone(device="Signing Phone")
    p.pair(desktop)
    g.expect("CONTROLLERSTATUS", where=lambda m: m["state"] == "connect" and m["cid"] == 1)

    # Another key: no acknowledgement, no effect.
    p.send_signed("KEY forged", key="x" * 64)
    p.expect_nothing(0.5)
    assert g.recv(0.3) is None

    seq = p.send_signed("KEY hello")
    assert p.expect("OK").acked == seq
    text = g.expect("TEXT")
    assert text == {"op": "TEXT", "cid": 1, "text": "hello"}

    # No binding profile: the pad state goes to the game, nothing is acknowledged.
    p.send_signed("PAD fire pressed")
    status = g.expect("PADSTATUS")
    assert status == {"op": "PADSTATUS", "cid": 1, "value": "fire", "state": "pressed"}
    p.expect_nothing(0.3, command="OK")

    mark = desktop.mark()
    push = "PUSH game-1 URL http://games.invalid/play"
    seq = p.send_signed(push)
    assert p.expect("OK").acked == seq
    p.send_signed(push, seq=seq)
    assert p.expect("OK").acked == seq
    desktop.wait_notification("Launching http://games.invalid/play...", since=mark)
    time.sleep(0.3)
    launched = [line for line in desktop.notifications(mark) if line.startswith("Launching")]
    assert launched == ["Launching http://games.invalid/play..."]
    assert len(launches.read_text().splitlines()) == 1


def test_numbers_pings_and_the_silent_drop(auto_desktop, udp_phone, game):
    g = game()
    # A game that never says who it is would be closed after 10 s of silence.
    g.send({"op": "info", "game": "Listener"})
    g.expect("INFO")
    a = udp_phone(device="Phone A")
    b = udp_phone(device="Phone B")
    mark = auto_desktop.mark()
    assert a.pair(auto_desktop).args[1] == "1"
    silent_since = time.monotonic()
    assert b.pair(auto_desktop).args[1] == "2"

    # A says nothing more; B keeps sending valid messages. A gets three signed pings, five seconds
    # apart, and is dropped when the fourth period passes.
    pings = []
    b_next = time.monotonic()
    gone = None
    while time.monotonic() - silent_since < 24 and gone is None:
        if time.monotonic() >= b_next:
            b.send_signed("KEY alive")  # a valid message (stray acknowledgements keep nobody alive)
            b_next += 2
        d = a.recv(0.2)
        if d is not None:
            assert d.command == "PING" and d.sig_ok(a.key), d
            pings.append(time.monotonic() - silent_since)
        if any(line == "notify: Phone A has disconnected." for line in auto_desktop.lines[mark:]):
            gone = time.monotonic() - silent_since
    assert len(pings) == 3, pings
    for i, at in enumerate(pings):
        assert abs(at - 5 * (i + 1)) < 1.0, pings
    assert gone is not None and 19 <= gone <= 21.5, gone
    g.expect("CONTROLLERSTATUS", where=lambda m: m == {"op": "CONTROLLERSTATUS", "cid": 1,
                                                         "state": "disconnect"})
    # B was kept alive by its datagrams and never pinged.
    b.expect_nothing(0.1, command="PING")
    assert not [d for d in b.received if d.command == "PING"]

    c = udp_phone(device="Phone C")
    assert c.pair(auto_desktop).args[1] == "1"


def test_an_unacknowledged_vibration_is_sent_six_times_and_the_next_waits(auto_desktop,
                                                                          udp_phone, game):
    p = udp_phone(device="Buzz Phone")
    p.pair(auto_desktop)
    g = game()
    g.send({"op": "info", "game": "Demo", "url": "http://demo.invalid/"})
    g.expect("INFO")
    g.send({"op": "pad", "cid": 1, "pad": "2button"})
    layout = p.expect("SPD")
    assert layout.sig_ok(p.key) and layout.args == ["NES", "stateevents"]
    p.ack(layout.seq)

    g.send({"op": "vib", "cid": 1, "duration": 100})
    g.send({"op": "vib", "cid": 1, "duration": 200})
    started = time.monotonic()
    sends = []
    second = None
    while time.monotonic() - started < 14 and second is None:
        d = p.recv(0.5)
        if d is None:
            continue
        if d.command == "VIB" and d.args == ["100"]:
            sends.append((time.monotonic() - started, d.raw))
            if len(sends) == 2:
                p.ack(d.seq + 1000)  # an acknowledgement for nothing changes nothing
        elif d.command == "VIB":
            second = (time.monotonic() - started, d)
    assert len(sends) == 6, sends
    assert len({raw for _, raw in sends}) == 1, "a resend must repeat the datagram unchanged"
    for i, (at, _) in enumerate(sends):
        assert abs(at - 2 * i) < 0.6, sends
    assert second is not None, "the second vibration never went out"
    at, d = second
    assert 11.4 <= at <= 12.8, at
    assert d.args == ["200"] and d.sig_ok(p.key)
    assert d.seq == parse(sends[0][1]).seq + 1
    p.ack(d.seq)
    p.expect_nothing(2.5, command="VIB")


def test_the_phone_tool_speaks_datagrams(desktop, spawn_phone, run_phone):
    did = "udp-tool-phone"
    phone = spawn_phone("--udp", "--did", did, "--device", "Tool Phone", "--code", "-",
                        "--send", "KEY hello", "--send", "UNSIGNED KEY forged", "--wait", "0.3")
    code = desktop.pairing_code("Tool Phone")
    phone.wait_line(r"^recv AUTH \d+ 0 [A-Za-z0-9]{64} \d{8}'T'\d{6}$")
    phone.write(code + "\n")
    phone.wait_line(r"^phone: paired as controller 1$", timeout=4)
    assert phone.wait(5) == 0, "\n".join(phone.lines)
    out = "\n".join(phone.lines)
    seq = re.search(r"^send signed [0-9a-f]{40} \d+ (\d+) KEY hello$", out, re.M).group(1)
    acks = re.findall(r"^recv \d+ \d+ OK (\d+)$", out, re.M)
    assert acks == [seq], out  # the unsigned line is dropped
    assert re.search(r"^send signed [0-9a-f]{40} \d+ \d+ BYE$", out, re.M), out

    # Known now: the timer pairs it from a new port without a code.
    mark = desktop.mark()
    again = run_phone("--udp", "--did", did, "--device", "Tool Phone", "--send", "KEY back")
    assert again.returncode == 0, again.stdout + again.stderr
    assert "phone: paired as controller 1" in again.stdout
    assert not [line for line in desktop.lines[mark:] if line.startswith("pairing code:")]

    refused = run_phone("--udp", "--send", "MOT 1 2 3")
    assert refused.returncode == 1 and "no datagram form" in refused.stderr
