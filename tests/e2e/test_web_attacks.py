"""The browser controller's web server (TCP 30004) against an attacker on the network,
end to end: a flood of half-open requests, pipelined requests from a peer that never
reads, a smuggled request behind two Content-Length headers, and WebSocket frames a
browser never sends (unmasked, floods of pings or empty pieces). Each holds a figure:
a paired phone's worst round trip, the desktop's descriptors, memory and CPU, and
what a well-behaved browser still gets.

Run under the private namespace (ctest does):
    /work/shared/netns-run -- /usr/bin/python3 -m pytest -q tests/e2e/test_web_attacks.py
"""

from __future__ import annotations

import base64
import errno
import json
import os
import resource
import socket
import struct
import time
from pathlib import Path

import pytest

from test_game_api_limits import cpu_seconds, open_descriptors

WEB_PORT = 30004
# The server's bounds on connections that have not become WebSockets.
HTTP_PER_SOURCE = 16
HTTP_LIMIT = 128
FLOOD = 10_000
FLOOD_SOURCES = 40  # 127.0.0.10 ... : each source passes its own bound many times over
PAGE_REQUEST = b"GET / HTTP/1.1\r\nHost: 127.0.0.1:30004\r\n\r\n"


def rss_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


def read_response(sock: socket.socket, timeout: float = 3.0) -> bytes:
    """Reads until the peer closes, the time-out, or one whole response with a body."""
    sock.settimeout(timeout)
    data = b""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        head, sep, body = data.partition(b"\r\n\r\n")
        if sep:
            length = [int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                      if line.lower().startswith(b"content-length:")]
            if length and len(body) >= length[0]:
                return data
        try:
            chunk = sock.recv(65536)
        except (socket.timeout, ConnectionResetError):
            break
        if not chunk:
            break
        data += chunk
    return data


def page_from(source: str) -> bytes:
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind((source, 0))
        s.settimeout(3)
        s.connect(("127.0.0.1", WEB_PORT))
        s.sendall(PAGE_REQUEST)
        return read_response(s)
    finally:
        s.close()


def closed_by_peer(sock: socket.socket, timeout: float = 2.0) -> bool:
    """True once the desktop has closed the connection (what it sent before is read
    and dropped)."""
    sock.settimeout(timeout)
    end = time.monotonic() + timeout
    try:
        while time.monotonic() < end:
            if not sock.recv(65536):
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False
    return False


def round_trip(phone) -> float:
    started = time.monotonic()
    seq = phone.send("KEY", value="x")
    assert phone.expect("OK", timeout=3).obj["src"] == seq
    return time.monotonic() - started


@pytest.fixture
def many_descriptors():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = FLOOD + 1024
    if hard < want:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
        except (ValueError, OSError):
            pytest.skip(f"cannot open {FLOOD} sockets (descriptor limit {hard})")
    else:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_a_flood_of_half_open_requests_leaves_a_paired_phone_quick(auto_desktop, new_phone,
                                                                    many_descriptors):
    player = new_phone(device="Player")
    player.pair(auto_desktop)
    pid = auto_desktop.pid
    descriptors_before = open_descriptors(pid)
    rss_before = rss_kib(pid)
    rtts = [round_trip(player)]
    flood: list[socket.socket] = []
    most_descriptors = 0
    try:
        for i in range(FLOOD):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.bind((f"127.0.0.{10 + i % FLOOD_SOURCES}", 0))
            flood.append(s)
            err = s.connect_ex(("127.0.0.1", WEB_PORT))
            if err in (0, errno.EINPROGRESS):
                try:
                    # A request begun and never finished.
                    s.send(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:30004\r\n")
                except OSError:
                    pass
            if i % 250 == 249:
                rtts.append(round_trip(player))
                most_descriptors = max(most_descriptors, open_descriptors(pid))
        # A browser from an address of its own still gets the page in the middle of it.
        during = page_from("127.0.0.200")
        for _ in range(10):
            rtts.append(round_trip(player))
        most_descriptors = max(most_descriptors, open_descriptors(pid))
        rss_during = rss_kib(pid)
    finally:
        for s in flood:
            s.close()
    assert max(rtts) < 0.1, f"worst round trip {max(rtts) * 1000:.0f} ms: {rtts}"
    assert during.startswith(b"HTTP/1.1 200"), during[:200]
    assert most_descriptors <= descriptors_before + HTTP_LIMIT + 8, most_descriptors
    assert rss_during - rss_before < 16 * 1024, (rss_before, rss_during)
    assert page_from("127.0.0.10").startswith(b"HTTP/1.1 200")


def test_one_source_keeps_at_most_its_share_and_its_oldest_idle_goes_first(desktop):
    source = "127.0.0.7"
    idle = []
    for _ in range(HTTP_PER_SOURCE + 4):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((source, 0))
        s.settimeout(3)
        s.connect(("127.0.0.1", WEB_PORT))
        idle.append(s)
        time.sleep(0.01)  # the order the desktop sees them in
    try:
        # The four oldest made room for the four newest; the rest stay open.
        for s in idle[:4]:
            assert closed_by_peer(s), "an old idle connection was kept past the bound"
        for s in idle[4:]:
            s.sendall(PAGE_REQUEST)
            assert read_response(s).startswith(b"HTTP/1.1 200")
        # Other sources are not touched by this one's bound.
        assert page_from("127.0.0.8").startswith(b"HTTP/1.1 200")
    finally:
        for s in idle:
            s.close()


def test_pipelined_requests_never_read_leave_the_desktop_idle(desktop):
    pid = desktop.pid
    request = b"GET /app.js HTTP/1.1\r\nHost: 127.0.0.1:30004\r\n\r\n"
    attackers = []
    try:
        for i in range(8):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
            s.bind((f"127.0.0.{20 + i}", 0))
            s.connect(("127.0.0.1", WEB_PORT))
            s.setblocking(False)
            payload = request * 200
            sent = 0
            end = time.monotonic() + 1.0
            while sent < len(payload) and time.monotonic() < end:
                try:
                    sent += s.send(payload[sent:])
                except BlockingIOError:
                    time.sleep(0.01)
            attackers.append(s)
        time.sleep(0.5)  # the first replies fill the sockets
        rss_before = rss_kib(pid)
        before = cpu_seconds(pid)
        time.sleep(2.0)
        used = cpu_seconds(pid) - before
        assert used < 0.1, f"the desktop used {used:.2f} s of CPU in 2 s for peers that do not read"
        assert rss_kib(pid) - rss_before < 4 * 1024
        # The server still answers a browser that reads.
        assert page_from("127.0.0.1").startswith(b"HTTP/1.1 200")
    finally:
        for s in attackers:
            s.close()


def test_pipelined_requests_are_all_answered_in_order_to_a_peer_that_reads(desktop):
    s = socket.create_connection(("127.0.0.1", WEB_PORT), timeout=3)
    try:
        s.sendall(b"GET /app.js HTTP/1.1\r\nHost: 127.0.0.1:30004\r\n\r\n" * 3 + PAGE_REQUEST)
        data = b""
        end = time.monotonic() + 5
        while data.count(b"HTTP/1.1 200") < 4 and time.monotonic() < end:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        assert data.count(b"HTTP/1.1 200") == 4, data.count(b"HTTP/1.1 200")
        assert data.rindex(b"text/html") > data.rindex(b"text/javascript")
    finally:
        s.close()


SMUGGLED = b"GET /app.js HTTP/1.1\r\nHost: 127.0.0.1:30004\r\n\r\n"
# Requests carrying what could pass for a second request behind them.
SMUGGLING = {
    "two lengths": b"Content-Length: 0\r\nContent-Length: %d\r\n" % len(SMUGGLED),
    "two equal lengths": b"Content-Length: 0\r\nContent-Length: 0\r\n",
    "a body on a GET": b"Content-Length: %d\r\n" % len(SMUGGLED),
    "a chunked body": b"Transfer-Encoding: chunked\r\n",
}


@pytest.mark.parametrize("case", SMUGGLING)
def test_a_request_with_two_lengths_or_a_body_is_refused_and_nothing_behind_it_served(desktop, case):
    s = socket.create_connection(("127.0.0.1", WEB_PORT), timeout=3)
    try:
        s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:30004\r\n" + SMUGGLING[case] + b"\r\n" + SMUGGLED)
        data = b""
        s.settimeout(2)
        try:
            while chunk := s.recv(65536):
                data += chunk
        except (socket.timeout, ConnectionResetError):
            pass
        assert b"HTTP/1.1 200" not in data, data[:300]
        assert b"javascript" not in data
        assert data == b"" or data.startswith(b"HTTP/1.1 400"), data[:300]
    finally:
        s.close()


def test_a_plain_get_with_an_empty_length_is_served(desktop):
    s = socket.create_connection(("127.0.0.1", WEB_PORT), timeout=3)
    try:
        s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:30004\r\nContent-Length: 0\r\n\r\n")
        assert read_response(s).startswith(b"HTTP/1.1 200")
    finally:
        s.close()


# WebSocket frames as a test client writes them, masked as a browser does unless told.
def ws_frame(opcode: int, payload: bytes = b"", fin: bool = True, masked: bool = True, rsv: int = 0) -> bytes:
    head = bytes([(0x80 if fin else 0) | rsv | opcode])
    mask_bit = 0x80 if masked else 0
    n = len(payload)
    if n < 126:
        head += bytes([mask_bit | n])
    else:
        head += bytes([mask_bit | 126]) + struct.pack("!H", n)
    if not masked:
        return head + payload
    mask = os.urandom(4)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def ws_open(path: str = "/controller", origin: str = "http://127.0.0.1:30004") -> socket.socket:
    s = socket.create_connection(("127.0.0.1", WEB_PORT), timeout=3)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{WEB_PORT}\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
               f"Origin: {origin}\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        assert chunk, "closed during the upgrade"
        head += chunk
    assert head.startswith(b"HTTP/1.1 101"), head
    return s


def hello(seq: int) -> bytes:
    """A browser's greeting: the socket stays open after it, waiting for the code."""
    return json.dumps({"op": "HELLO", "type": 0, "proto": "6", "platform": "browser",
                       "did": "web-attacker", "sw": "1.0", "srv": "srv.invalid",
                       "device": "Attacker", "name": "Tester", "seq": seq,
                       "tstamp": int(time.time())}, separators=(",", ":")).encode()


FRAME_ATTACKS = {
    # Greeted (masked), then the same again without a mask.
    "unmasked text": [ws_frame(1, hello(1)), ws_frame(1, hello(2), masked=False)],
    "unmasked ping": [ws_frame(1, hello(1)), ws_frame(9, b"p", masked=False)],
    "unmasked pong": [ws_frame(1, hello(1)), ws_frame(10, b"p", masked=False)],
    "unmasked close": [ws_frame(1, hello(1)), ws_frame(8, struct.pack("!H", 1000), masked=False)],
    "unmasked continuation": [ws_frame(1, b"{", fin=False), ws_frame(0, b"}", masked=False)],
    "a reserved bit": [ws_frame(1, hello(1), rsv=0x40)],
    "an unknown opcode": [ws_frame(3, b"x")],
    "a ping of 126 bytes": [ws_frame(9, b"p" * 126)],
    "a fragmented ping": [ws_frame(9, b"p", fin=False)],
    "a continuation of nothing": [ws_frame(0, b"x")],
    "a new message inside a fragmented one": [ws_frame(1, b"{", fin=False), ws_frame(1, b"{}")],
    "text that is not UTF-8": [ws_frame(1, b'{"op":"\xc0\xaf"}')],
    "a ping a millisecond": "pings",
    "1000 empty pieces": [ws_frame(1, b"{", fin=False)] + [ws_frame(0, b"", fin=False)] * 1000,
}


@pytest.mark.parametrize("attack", FRAME_ATTACKS)
def test_frames_a_browser_never_sends_close_the_socket(desktop, attack):
    s = ws_open()
    try:
        if FRAME_ATTACKS[attack] == "pings":
            # Kept up as a flooding client would, each ping its own write.
            end = time.monotonic() + 4
            s.setblocking(False)
            while time.monotonic() < end:
                try:
                    s.send(ws_frame(9, b"p"))
                    s.recv(65536)
                except BlockingIOError:
                    pass
                except OSError:
                    break
                time.sleep(0.001)
            s.setblocking(True)
        for chunk in FRAME_ATTACKS[attack] if FRAME_ATTACKS[attack] != "pings" else []:
            try:
                s.sendall(chunk)
            except (BrokenPipeError, ConnectionResetError):
                break
        assert closed_by_peer(s), f"{attack}: the socket stayed open"
    finally:
        s.close()


def frames_until_closed(sock: socket.socket, timeout: float = 2.0) -> list[tuple[int, bytes]]:
    """The frames the desktop sends (opcode, payload) until it closes the connection."""
    data = b""
    sock.settimeout(timeout)
    try:
        while chunk := sock.recv(65536):
            data += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    frames = []
    while len(data) >= 2:
        assert not data[1] & 0x80, "the desktop masked a frame"
        n, at = data[1] & 0x7F, 2
        if n == 126:
            n, at = struct.unpack("!H", data[2:4])[0], 4
        elif n == 127:
            n, at = struct.unpack("!Q", data[2:10])[0], 10
        frames.append((data[0] & 0x0F, data[at:at + n]))
        data = data[at + n:]
    return frames


@pytest.mark.parametrize("frames,code", [
    ([ws_frame(1, b"{}", masked=False)], 1002),
    ([ws_frame(1, b"\xff")], 1007),
    ([ws_frame(1, b"x" * 9000)], 1009),
    ([ws_frame(2, b"x")], 1003),
    ([ws_frame(8, struct.pack("!H", 1000) + b"bye")], 1000),
    ([ws_frame(8, struct.pack("!H", 4001))], 4001),
], ids=["unmasked", "not UTF-8", "too big", "binary", "closed by the browser", "closed with its own code"])
def test_the_socket_ends_with_a_close_frame_that_says_why(desktop, frames, code):
    s = ws_open()
    try:
        s.sendall(b"".join(frames))
        sent = frames_until_closed(s)
        assert sent and sent[-1][0] == 8, sent
        assert struct.unpack("!H", sent[-1][1][:2])[0] == code, sent
    finally:
        s.close()


def test_a_ping_is_answered_with_its_payload(desktop):
    s = ws_open()
    try:
        s.sendall(ws_frame(9, b"are you there"))
        s.settimeout(2)
        assert s.recv(64) == bytes([0x8A, 13]) + b"are you there"
    finally:
        s.close()


def test_pings_at_a_browsers_pace_keep_the_socket(desktop):
    s = ws_open()
    try:
        s.sendall(ws_frame(1, hello(1)))
        for _ in range(20):
            s.sendall(ws_frame(9, b"p"))
            time.sleep(0.01)
        assert not closed_by_peer(s, 0.5)
    finally:
        s.close()
