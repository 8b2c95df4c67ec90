"""The game API port against peers that are not well-behaved games, end to end: a
desktop out of descriptors, a web page's HTTP request, idle connections filling the
table, and a game flooding the web queue with reports.

Run under the private namespace (ctest does):
    /work/shared/netns-run -- /usr/bin/python3 -m pytest -q tests/e2e/test_game_api_limits.py
"""

from __future__ import annotations

import os
import re
import socket
import subprocess
import time
import urllib.request
import ssl
from pathlib import Path

import pytest

from conftest import Desktop
from test_game_api import GAME_PORT, IDENTIFY, Game

SERVER = Path(__file__).resolve().parents[1] / "unit" / "web" / "http_test_server.py"
TOKEN = "0123456789abcdef0123456789abcdef"
# Table size and web queue bound of the desktop.
GAME_LIMIT = 64
QUEUE_MAX = 256
# Descriptors the desktop may hold in the exhaustion test: what it needs to run
# (about 14) and room for a handful of games.
LOW_NOFILE = 32


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def open_descriptors(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def closed_by_peer(sock: socket.socket, timeout: float = 3.0) -> bool:
    sock.settimeout(timeout)
    try:
        return sock.recv(4096) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def assert_calm_without_descriptors(desktop: Desktop, listener: str):
    """The desktop, flooded with connections past its descriptor limit, takes in what
    it can, then waits without spinning and says so once."""
    time.sleep(0.3)  # it takes in what it can
    assert open_descriptors(desktop.pid) <= LOW_NOFILE
    before = cpu_seconds(desktop.pid)
    time.sleep(1.0)
    used = cpu_seconds(desktop.pid) - before
    assert used < 0.3, f"the desktop used {used:.2f} s of CPU in 1 s while out of descriptors"
    complaints = [line for line in desktop.stderr_tail(20000).splitlines()
                  if line.startswith(f"{listener}: cannot accept")]
    assert complaints == [f"{listener}: cannot accept: Too many open files; "
                          "pausing new connections"]
    assert desktop.alive()


@pytest.fixture
def limited_desktop(desktop_path, tmp_path):
    """start(nofile, *args): the desktop with its descriptor limit (soft and hard)."""
    started: list[Desktop] = []

    def start(nofile: int, *args) -> Desktop:
        d = Desktop(desktop_path, tmp_path / f"limited{len(started)}", args)
        d.argv = ["/usr/bin/prlimit", f"--nofile={nofile}:{nofile}", "--"] + d.argv
        started.append(d)
        return d.start()

    yield start
    for d in started:
        assert d.stop() == 0, d.stderr_tail()


def test_out_of_descriptors_the_desktop_waits_instead_of_spinning(limited_desktop):
    desktop = limited_desktop(LOW_NOFILE, "--pairing", "auto")
    games = [socket.create_connection(("127.0.0.1", GAME_PORT), timeout=3)
             for _ in range(2 * LOW_NOFILE)]
    try:
        assert_calm_without_descriptors(desktop, "game API")
    finally:
        for g in games:
            g.close()
    # Once the games have gone a new one is taken in and served.
    game = Game()
    try:
        game.send(b'{"op":"info"}\0')
        assert game.message(timeout=3).startswith(b'{"op":"INFO"')
    finally:
        game.close()


def test_an_http_post_carrying_game_messages_is_closed_unread(auto_desktop, new_phone):
    phone = new_phone()
    phone.pair(auto_desktop)
    mark = auto_desktop.mark()
    body = (b"\0" + b'{"op":"info","game":"Evil","url":"http://evil.test/"}' + b"\0" +
            b'{"op":"pad","cid":1,"pad":"2button"}' + b"\0" +
            b'{"op":"vib","cid":1,"duration":500}' + b"\0")
    request = (b"POST / HTTP/1.1\r\nHost: 127.0.0.1:30003\r\nOrigin: http://evil.test\r\n"
               b"Content-Type: text/plain\r\nContent-Length: %d\r\n\r\n" % len(body)) + body
    page = socket.create_connection(("127.0.0.1", GAME_PORT), timeout=3)
    try:
        page.sendall(request)
        assert closed_by_peer(page), "the desktop kept the HTTP request open"
    finally:
        page.close()
    phone.expect_nothing(0.5, op="SPD")
    phone.expect_nothing(0.1, op="VIB")
    assert not [n for n in auto_desktop.notifications(mark) if "Evil" in n]
    deadline = time.monotonic() + 3
    while "an HTTP request, not a game" not in auto_desktop.stderr_tail():
        assert time.monotonic() < deadline, auto_desktop.stderr_tail()
        time.sleep(0.05)
    assert re.search(r"game API: closed 127\.0\.0\.1:\d+: an HTTP request, not a game",
                     auto_desktop.stderr_tail())
    # A real game on the same port is served as before.
    game = Game()
    try:
        game.send(IDENTIFY)
        assert game.message().startswith(b'{"op":"INFO"')
    finally:
        game.close()


def test_idle_connections_filling_the_table_do_not_lock_out_a_game(auto_desktop):
    idle = [socket.create_connection(("127.0.0.1", GAME_PORT), timeout=3)
            for _ in range(GAME_LIMIT)]
    try:
        time.sleep(0.2)
        game = Game()
        try:
            game.send(IDENTIFY)
            assert game.message(timeout=3).startswith(b'{"op":"INFO"')
        finally:
            game.close()
        # The oldest silent connection made room; the youngest is still open.
        assert closed_by_peer(idle[0])
        assert not closed_by_peer(idle[-1], timeout=0.2)
    finally:
        for s in idle:
            s.close()


class GatedServer:
    """http_test_server.py over TLS whose requests wait while the gate file exists."""

    def __init__(self, tls_dir: Path, gate: Path):
        self.tls_dir = tls_dir
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", str(SERVER), "--tls", str(tls_dir), "--gate", str(gate)],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        assert line.startswith("PORT "), f"test server did not start: {line!r}"
        self.host = f"127.0.0.1:{int(line.split()[1])}"

    def log(self) -> list[str]:
        context = ssl.create_default_context(cafile=str(self.tls_dir / "ca.pem"))
        with urllib.request.urlopen(f"https://{self.host}/log", timeout=3, context=context) as r:
            return r.read().decode().splitlines()

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(5)


def test_a_flood_of_game_reports_keeps_the_web_queue_bounded(start_desktop, tmp_path):
    ca = tmp_path / "ca"
    subprocess.run(["/usr/bin/python3", str(SERVER), "--make-ca", str(ca)], check=True)
    gate = tmp_path / "gate"
    gate.touch()
    server = GatedServer(ca, gate)
    try:
        desktop = start_desktop("--pairing", "auto", "--analytics-host", server.host,
                                "--analytics-token", TOKEN, "--ca-file", str(ca / "ca.pem"))
        game = Game()
        # Distinct games, so that no report is a repeat of the one before; the
        # analytics service is stuck meanwhile.
        flood = 2000
        for start in range(0, flood, 100):
            game.send(b"".join(b'{"op":"info","game":"g%d","identifier":"id%d"}\0' % (i, i)
                               for i in range(start, start + 100)))
            for _ in range(100):
                assert game.message().startswith(b'{"op":"INFO"')
        game.close()
        gate.unlink()
        # The worker was inside the first report all along; what it takes next shows
        # what the queue kept: only the newest reports, the older ones dropped.
        deadline = time.monotonic() + 10
        while True:
            ids = [int(m.group(1)) for m in
                   (re.search(r"event=ConsumerConnect&.*identifier=id(\d+)&", line)
                    for line in server.log()) if m]
            if len(ids) >= 4:
                break
            assert time.monotonic() < deadline, f"reports so far: {ids}"
            time.sleep(0.1)
        assert ids[0] == 0, ids
        assert min(ids[1:]) >= flood - QUEUE_MAX - 1, ids
        assert ids[1:] == sorted(ids[1:]), ids
        assert desktop.alive()
    finally:
        if gate.exists():
            gate.unlink()
        server.close()


def test_invalid_utf8_in_a_game_name_is_shown_replaced(auto_desktop):
    mark = auto_desktop.mark()
    game = Game()
    try:
        game.send(b'{"op":"info","game":"Bad\xff\xfe\xc3Name"}\0')
        assert game.message().startswith(b'{"op":"INFO"')
    finally:
        game.close()
    auto_desktop.wait_notification("You can now start playing Bad\ufffd\ufffd\ufffdName", since=mark)
