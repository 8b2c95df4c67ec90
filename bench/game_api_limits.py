#!/usr/bin/env python3
"""Game API figures under abuse, measured against the real desktop.

    /work/shared/netns-run -- /usr/bin/python3 bench/game_api_limits.py [--build DIR]

Takes corvane-desktop and corvane-phone from --build (default: build/) and prints:

  1. a game that stops reading (default socket buffers) while a paired phone sends
     TEXT events: how many bytes the desktop sent it before dropping it, how long that
     took, and that a reading game beside it got every event;
  2. a game flooding "info" messages, each a distinct game, while the analytics host
     accepts connections and never answers: the desktop's resident memory before and
     after, and its descriptors;
  3. 64 silent connections, then a real game: how long until it is answered.

Bounded in time (well under a minute); nothing here is part of the test suite.
"""

from __future__ import annotations

import argparse
import os
import socket
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from conftest import Desktop  # noqa: E402
from phone import Phone  # noqa: E402
from test_game_api import GAME_PORT, Game  # noqa: E402


def rss_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def descriptors(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def start(build: Path, workdir: Path, *args) -> Desktop:
    workdir.mkdir(parents=True, exist_ok=True)
    return Desktop(build / "app" / "corvane-desktop", workdir, ("--pairing", "auto") + args).start()


def stalled_game(build: Path, tmp: Path):
    desktop = start(build, tmp / "stalled")
    try:
        phone = Phone()
        phone.pair(desktop)
        reader = Game()
        reader.sync()
        stalled = Game()
        stalled.sync()
        text = "t" * 1000
        one = len(b'{"op":"TEXT", "cid":1, "text":"' + text.encode() + b'"}\0')
        sent = 0
        received = 0
        began = time.monotonic()
        while time.monotonic() - began < 30 and game_connections() == 2:
            for _ in range(50):
                phone.send("KEY", value=text)
            sent += 50
            while phone.recv(0) is not None:
                pass
            received += len(reader.read_bytes(sent * one - received, timeout=10))
        took = time.monotonic() - began
        got = len(stalled.read_to_close(timeout=10))
        print(f"stalled game: dropped once {sent * one} bytes ({sent * one / 1048576:.1f} MiB) "
              f"had been produced for it, after {took:.2f} s; it had received {got} bytes "
              f"({got / 1048576:.1f} MiB); the reading game got all {received} bytes; "
              f"desktop RSS {rss_kib(desktop.pid)} KiB")
        phone.close()
    finally:
        desktop.stop()


def game_connections() -> int:
    """Established connections on the desktop's side of the game port."""
    count = 0
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        if fields[1].endswith(f":{GAME_PORT:04X}") and fields[3] == "01":
            count += 1
    return count


def report_flood(build: Path, tmp: Path):
    stuck = socket.socket()
    stuck.bind(("127.0.0.1", 0))
    stuck.listen(1024)  # connections complete and then hear nothing
    host = f"127.0.0.1:{stuck.getsockname()[1]}"
    desktop = start(build, tmp / "flood", "--analytics-host", host,
                    "--analytics-token", "0123456789abcdef0123456789abcdef")
    try:
        game = Game()
        game.sync()
        time.sleep(0.5)
        before = rss_kib(desktop.pid)
        flood = int(os.environ.get("FLOOD", "50000"))
        began = time.monotonic()
        for start_at in range(0, flood, 500):
            game.send(b"".join(b'{"op":"info","game":"g%d","identifier":"id%d"}\0' % (i, i)
                               for i in range(start_at, start_at + 500)))
            for _ in range(500):
                game.message(timeout=10)
        took = time.monotonic() - began
        after = rss_kib(desktop.pid)
        print(f"report flood: {flood} distinct games' info in {took:.1f} s with the analytics "
              f"host stuck: RSS {before} KiB before, {after} KiB after "
              f"({after - before:+d} KiB); {descriptors(desktop.pid)} descriptors")
        game.close()
    finally:
        desktop.stop()
        stuck.close()


def idle_table(build: Path, tmp: Path):
    desktop = start(build, tmp / "idle")
    try:
        idle = [socket.create_connection(("127.0.0.1", GAME_PORT)) for _ in range(64)]
        time.sleep(0.2)
        began = time.monotonic()
        game = Game()
        game.send(b'{"op":"info","game":"Late"}\0')
        game.message(timeout=5)
        print(f"64 silent connections: a new game was answered in "
              f"{(time.monotonic() - began) * 1000:.1f} ms")
        for s in idle:
            s.close()
        game.close()
    finally:
        desktop.stop()


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(REPO / "build"))
    args = parser.parse_args()
    build = Path(args.build)
    with tempfile.TemporaryDirectory() as tmp:
        stalled_game(build, Path(tmp))
        report_flood(build, Path(tmp))
        idle_table(build, Path(tmp))
    return 0


if __name__ == "__main__":
    sys.exit(main())
