"""The local game API on 127.0.0.1:30003, end to end: the real desktop, plain TCP
clients as games and the test phone as a controller.

Run under the private namespace (ctest does):
    /work/shared/netns-run -- /usr/bin/python3 -m pytest -q tests/e2e/test_game_api.py
"""

from __future__ import annotations

import select
import socket
import time

import pytest

GAME_PORT = 30003

POLICY_REQUEST = b"<policy-file-request/>\0"
POLICY_ANSWER = (
    b'<?xml version="1.0"?>'
    b'<!DOCTYPE cross-domain-policy SYSTEM '
    b'"http://www.adobe.com/xml/dtds/cross-domain-policy.dtd">'
    b'<cross-domain-policy><allow-access-from domain="*" to-ports="30003" />'
    b'</cross-domain-policy>\0'
)
INFO_EMPTY = b'{"op":"INFO", "controllercount":0}\0'
IDENTIFY = b'{"op":"info","game":"Demo","url":"http://game.test/"}\0'
BUFFER_CAPACITY = 32768


class Game:
    """A game on the game API: raw bytes out, NUL-terminated messages in."""

    def __init__(self, receive_buffer: int | None = None, timeout: float = 3.0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer is not None:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock.connect(("127.0.0.1", GAME_PORT))
                break
            except ConnectionRefusedError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)
        self.data = b""
        self.closed = False
        self.received = 0

    def send(self, data: bytes):
        self.sock.sendall(data)

    def _read(self, timeout: float) -> bool:
        if self.closed:
            return False
        ready, _, _ = select.select([self.sock], [], [], max(timeout, 0))
        if not ready:
            return False
        try:
            chunk = self.sock.recv(65536)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            self.closed = True
        self.data += chunk
        self.received += len(chunk)
        return True

    def read_bytes(self, count: int, timeout: float = 5.0) -> bytes:
        """Exactly count bytes (fails on time-out or close)."""
        deadline = time.monotonic() + timeout
        while len(self.data) < count:
            left = deadline - time.monotonic()
            assert left > 0 and not self.closed, (
                f"wanted {count} bytes, have {len(self.data)}: {self.data[:200]!r}"
                f"{' (closed)' if self.closed else ''}")
            self._read(left)
        out, self.data = self.data[:count], self.data[count:]
        return out

    def message(self, timeout: float = 5.0) -> bytes:
        """The next message with its NUL."""
        deadline = time.monotonic() + timeout
        while b"\0" not in self.data:
            left = deadline - time.monotonic()
            assert left > 0 and not self.closed, (
                f"no message within {timeout} s; have {self.data[:200]!r}"
                f"{' (closed)' if self.closed else ''}")
            self._read(left)
        end = self.data.index(b"\0") + 1
        out, self.data = self.data[:end], self.data[end:]
        return out

    def expect(self, op: bytes, timeout: float = 5.0) -> bytes:
        """The first message of that op; others before it are dropped."""
        deadline = time.monotonic() + timeout
        while True:
            m = self.message(max(deadline - time.monotonic(), 0.01))
            if m.startswith(b'{"op":"' + op + b'"'):
                return m

    def expect_nothing(self, timeout: float = 0.3):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and not self.closed:
            self._read(deadline - time.monotonic())
        assert self.data == b"", f"unexpected {self.data[:200]!r}"

    def read_to_close(self, timeout: float = 5.0) -> bytes:
        deadline = time.monotonic() + timeout
        while not self.closed:
            left = deadline - time.monotonic()
            assert left > 0, f"still open after {timeout} s; have {self.data[:200]!r}"
            self._read(left)
        out, self.data = self.data, b""
        return out

    def sync(self):
        """Returns once the desktop has accepted this game and handled its input:
        an "info" without a game changes nothing and is always answered."""
        self.send(b'{"op":"info"}\0')
        assert self.message().startswith(b'{"op":"INFO"')

    def identify(self):
        self.send(IDENTIFY)
        assert self.message().startswith(b'{"op":"INFO"')

    def close(self):
        self.sock.close()


@pytest.fixture
def new_game():
    games: list[Game] = []

    def make(sync: bool = True, **kw) -> Game:
        g = Game(**kw)
        games.append(g)
        # Events broadcast before the desktop has accepted a game do not reach it.
        if sync:
            g.sync()
        return g

    yield make
    for g in games:
        g.close()


def paired_phone(new_phone, desktop, **kw):
    phone = new_phone(**kw)
    phone.pair(desktop)
    return phone


def test_policy_exchange(auto_desktop, new_game):
    game = new_game(sync=False)
    game.send(POLICY_REQUEST)
    answer = game.read_to_close()
    assert len(answer) == 207
    assert answer == POLICY_ANSWER


def test_policy_request_with_more_is_ordinary_input(auto_desktop, new_game):
    game = new_game(sync=False)
    game.send(POLICY_REQUEST + b'{"op":"info","game":"Demo"}\0')
    assert game.message() == INFO_EMPTY
    game.expect_nothing()
    assert not game.closed


def test_info_without_controller(auto_desktop, new_game):
    mark = auto_desktop.mark()
    game = new_game(sync=False)
    game.send(b'{"op":"info","game":"Demo"}\0')
    assert game.read_bytes(len(INFO_EMPTY)) == INFO_EMPTY
    auto_desktop.wait_notification("You can now start playing Demo", since=mark)
    # With a url the notice names it.
    game.send(IDENTIFY)
    assert game.message() == INFO_EMPTY
    auto_desktop.wait_notification("You can now start playing Demo [http://game.test/]",
                                   since=mark)


def test_unidentified_game_cannot_command(auto_desktop, new_game, new_phone):
    phone = paired_phone(new_phone, auto_desktop)
    game = new_game()
    game.send(b'{"op":"info","game":"Demo"}\0')
    game.expect(b"INFO")
    game.send(b'{"op":"pad","cid":1,"pad":"2button"}\0')
    phone.expect_nothing(0.5, op="SPD")


def test_controller_connects_and_leaves(auto_desktop, new_game, new_phone):
    game = new_game()
    game.identify()
    phone = paired_phone(new_phone, auto_desktop, name="Ann", info=["vibrate", "tilt"])
    assert game.message() == (b'{"op":"CONTROLLERSTATUS", "cid":1, "state":"connect", '
                              b'"playername":"Ann", "vibrate":true, "tilt":true}\0')
    game.send(b'{"op":"info","game":"Demo"}\0')
    assert game.message() == (b'{"op":"INFO", "controllers":[{"index":1, "playername":"Ann", '
                              b'"vibrate":true, "tilt":true}], "controllercount":1}\0')
    phone.close()
    assert game.message() == b'{"op":"CONTROLLERSTATUS", "cid":1, "state":"disconnect"}\0'


def test_padstatus_without_profile(auto_desktop, new_game, new_phone):
    phone = paired_phone(new_phone, auto_desktop)
    game = new_game()
    phone.send("PAD", value="+up")
    assert game.message() == b'{"op":"PADSTATUS", "cid":1, "value":"up", "state":"pressed"}\0'
    phone.send("PAD", value=["-up", "fire"])
    assert game.message() == b'{"op":"PADSTATUS", "cid":1, "value":"up", "state":"released"}\0'
    # A control without a state is not a PADSTATUS.
    game.expect_nothing()


def test_touch_gestures_and_drag_countdown(auto_desktop, new_game, new_phone):
    phone = paired_phone(new_phone, auto_desktop)
    game = new_game()

    def touch(event, x=None, y=None, action=None, seq=None):
        msg = phone.message("TOU", event=event, tid="pad", x=x, y=y, action=action)
        if seq is not None:
            msg["seq"] = seq
        phone.send_message(msg)

    touch("drag", 3, 4)
    touch("drag", 1, 1)
    for _ in range(4):
        touch("mot")
    assert game.message() == b'{"op":"STARTDRAG", "cid":1, "region":"pad", "dx":3, "dy":4}\0'
    assert game.message() == b'{"op":"UPDATEDRAG", "cid":1, "region":"pad", "dx":1, "dy":1}\0'
    game.expect_nothing()  # four motions without movement: still dragging, nothing sent
    touch("mot")  # the fifth ends the drag
    assert game.message() == b'{"op":"ENDDRAG", "cid":1, "region":"pad"}\0'
    touch("mot", -1, -1)
    assert game.message() == b'{"op":"TOUCHMOVE", "cid":1, "region":"pad", "dx":0, "dy":0}\0'
    touch("drag", 5, 0)  # no drag without both deltas
    touch("drag", 2, 2)
    touch("but", action="left")
    assert game.message() == b'{"op":"STARTDRAG", "cid":1, "region":"pad", "dx":2, "dy":2}\0'
    assert game.message() == b'{"op":"ENDDRAG", "cid":1, "region":"pad"}\0'
    assert game.message() == b'{"op":"LEFTCLICK", "cid":1, "region":"pad"}\0'
    touch("but", action="right")
    touch("end")
    assert game.message() == b'{"op":"RIGHTCLICK", "cid":1, "region":"pad"}\0'
    game.expect_nothing()


def test_pad_and_vib_reach_the_phone(auto_desktop, new_game, new_phone):
    phone = paired_phone(new_phone, auto_desktop)
    game = new_game()
    game.identify()
    game.send(b'{"op":"vib","cid":1,"duration":300}\0')  # no pad shown yet: ignored
    phone.expect_nothing(0.3, op="VIB")
    game.send(b'{"op":"pad","cid":1,"pad":"2button"}\0')
    spd = phone.expect("SPD")
    assert spd.signed and spd.sig_ok
    assert spd.obj["use"] == "NES"
    assert spd.obj["format"] == "stateevents"
    game.send(b'{"op":"vib","cid":1,"duration":300}\0')
    vib = phone.expect("VIB")
    assert vib.obj["duration"] == 300
    game.send(b'{"op":"vib","cid":1,"duration":1.5}\0{"op":"vib","cid":2,"duration":5}\0')
    phone.expect_nothing(0.3, op="VIB")


def test_two_games_receive_every_broadcast_in_order(auto_desktop, new_game, new_phone):
    first = new_game()
    second = new_game()
    phone = paired_phone(new_phone, auto_desktop, name="Ann", info=[])
    for i in range(20):
        phone.send("PAD", value=f"+b{i}")
        phone.send("KEY", value=f"text {i}")
    expected = [b'{"op":"CONTROLLERSTATUS", "cid":1, "state":"connect", "playername":"Ann"}\0']
    for i in range(20):
        expected.append(b'{"op":"PADSTATUS", "cid":1, "value":"b%d", "state":"pressed"}\0' % i)
        expected.append(b'{"op":"TEXT", "cid":1, "text":"text %d"}\0' % i)
    for game in (first, second):
        assert [game.message() for _ in expected] == expected


def test_message_split_over_reads(auto_desktop, new_game):
    game = new_game()
    message = b'{"op":"info","game":"Demo"}\0'
    for piece in (message[:4], message[4:11], message[11:20]):
        game.send(piece)
        time.sleep(0.05)  # separate reads on the desktop
    game.expect_nothing(0.1)
    game.send(message[20:])
    assert game.message() == INFO_EMPTY


def test_two_messages_in_one_read(auto_desktop, new_game):
    game = new_game()
    message = b'{"op":"info","game":"Demo"}\0'
    game.send(message + message + message[:9])
    assert game.message() == INFO_EMPTY
    assert game.message() == INFO_EMPTY
    game.expect_nothing(0.1)
    game.send(message[9:])
    assert game.message() == INFO_EMPTY


def test_oversized_buffer_closes_only_that_connection(auto_desktop, new_game, new_phone):
    phone = paired_phone(new_phone, auto_desktop)
    good = new_game()
    good.identify()
    bad = new_game()
    # The largest message still passes.
    head = b'{"op":"info","game":"Demo","x":"'
    largest = head + b"y" * (BUFFER_CAPACITY - 1 - len(head) - 2) + b'"}\0'
    assert len(largest) == BUFFER_CAPACITY
    bad.send(largest)
    assert bad.message().startswith(b'{"op":"INFO"')
    bad.send(b"z" * (BUFFER_CAPACITY + 1))
    assert bad.read_to_close() == b""
    # The other game and the phone go on.
    good.send(b'{"op":"info","game":"Demo"}\0')
    assert good.expect(b"INFO").startswith(b'{"op":"INFO", "controllers":[{"index":1')
    phone.send("KEY", value="still")
    assert good.message() == b'{"op":"TEXT", "cid":1, "text":"still"}\0'


def test_game_that_never_reads_is_dropped(auto_desktop, new_game, new_phone):
    phone = paired_phone(new_phone, auto_desktop)
    reader = new_game()
    stalled = new_game(receive_buffer=4096)
    region = "r" * 1500
    one = (b'{"op":"TOUCHMOVE", "cid":1, "region":"' + region.encode() +
           b'", "dx":1, "dy":1}\0')
    # More than the stalled game's socket buffers and its output queue on the desktop.
    count = 1200
    assert count * len(one) > 1_000_000
    got = b""
    for i in range(count):
        phone.send("TOU", event="mot", tid=region, x=1, y=1)
        if i % 50 == 49:
            # Pace the phone by the reading game, so that only the stalled one falls
            # behind, and keep the phone's own link drained.
            while phone.recv(0) is not None:
                pass
            got += reader.read_bytes((i + 1) * len(one) - len(got), timeout=10)
    got += reader.read_bytes(count * len(one) - len(got), timeout=10)
    assert got == one * count
    # The stalled game got far less than was sent, then the desktop closed it.
    stalled_bytes = len(stalled.read_to_close(timeout=5))
    assert stalled_bytes < count * len(one)
    # Phones and the remaining game keep going.
    phone.send("KEY", value="after")
    assert reader.message() == b'{"op":"TEXT", "cid":1, "text":"after"}\0'
    assert auto_desktop.alive()
