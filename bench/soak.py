#!/usr/bin/env python3
"""Every attack at once against the real desktop, for a bounded time.

    /work/shared/netns-run -- /usr/bin/python3 bench/soak.py [--seconds 300] [--build DIR]

While a paired phone sends a KEY every 100 ms and times the OK, other threads keep
up, side by side: idle TCP connections that never greet, greeted phones that send
every kind of input without proving their code, wrong code proofs from several
loopback addresses, malformed frames, a UDP HELLO flood from many ports, a replayed
signed datagram, forged HELLOs from an address that never answers, HTTP requests and
silent connections on the game API port, and a game flooding distinct "info"
messages. Every 10 s it prints the desktop's resident memory, its open descriptors,
its CPU time and the paired phone's round trips (median and worst); at the end,
whether the desktop is alive, how long SIGTERM took and its exit status.

Nothing here is part of the test suite; it stops by itself.
"""

from __future__ import annotations

import argparse
import os
import random
import socket
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

import phone as phone_lib  # noqa: E402
from conftest import Desktop  # noqa: E402
from phone import Phone  # noqa: E402
from udp_phone import DATAGRAM_PORT, UdpPhone  # noqa: E402

GAME_PORT = 30003
HOST = "127.0.0.1"


def rss_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def fds(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


class Soak:
    def __init__(self, desktop: Desktop, seconds: float):
        self.desktop = desktop
        self.end = time.monotonic() + seconds
        self.rtts: list[float] = []
        self.errors: list[str] = []
        self.lock = threading.Lock()

    def running(self) -> bool:
        return time.monotonic() < self.end

    def guard(self, name, fn):
        def run():
            while self.running():
                try:
                    fn()
                except (OSError, AssertionError, phone_lib.ConnectionClosed):
                    time.sleep(0.05)  # refused or closed: that is the point
                except Exception as e:  # noqa: BLE001  a soak reports, never stops
                    with self.lock:
                        self.errors.append(f"{name}: {e!r}")
                    time.sleep(0.2)
        t = threading.Thread(target=run, name=name, daemon=True)
        t.start()
        return t

    # -- attacks -----------------------------------------------------------
    def idle_connections(self):
        socks = [socket.create_connection((HOST, phone_lib.STREAM_PORT), timeout=2) for _ in range(50)]
        time.sleep(0.5)
        for s in socks:
            s.close()

    def unpaired_input(self):
        p = Phone(device="Intruder")
        p.hello()
        for op, members in [("MOU", dict(event="mot", x=9, y=9)), ("PAD", dict(value="+a")),
                            ("KEY", dict(value="x")), ("PUSH", dict(id="g", mode="url", url="http://x.test/"))]:
            p.send(op, 0, **members)
            p.send(op, 0, signed=True, sign_key="", **members)
        p.close()

    def wrong_codes(self):
        source = f"127.0.0.{random.randint(2, 9)}"
        p = Phone(connect_now=False, device="Guesser")
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((source, 0))
        s.settimeout(2)
        s.connect((HOST, phone_lib.STREAM_PORT))
        p.sock = s
        p.hello()
        p.expect("AUTH", 2)
        p.connect_code(f"{random.randint(0, 9999):04d}")
        p.wait_closed(1)
        p.close()

    def malformed_frames(self):
        s = socket.create_connection((HOST, phone_lib.STREAM_PORT), timeout=2)
        s.sendall(random.choice([b"\xc0\xff\xff" + b"x" * 4000, b"\xc0\x00\x05{{{{{\xc0",
                                 os.urandom(2000), b"\xc0" + b"\xdb" * 500]))
        s.close()

    def hello_flood(self):
        socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(100)]
        for i, s in enumerate(socks):
            s.sendto(f"HELLO V3 1 flood-{random.random()} u 2.0 s F{i}".encode(), (HOST, DATAGRAM_PORT))
        time.sleep(0.2)
        for s in socks:
            s.close()

    def forged_hellos(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.10", 0))
        s.sendto(b"HELLO V3 1 forged u 2.0 s Victim", (HOST, DATAGRAM_PORT))
        time.sleep(0.5)
        s.close()

    def game_port(self):
        s = socket.create_connection((HOST, GAME_PORT), timeout=2)
        s.sendall(random.choice([b"POST / HTTP/1.1\r\nHost: x\r\n\r\n{\"op\":\"vib\"}\0",
                                 b"", b"GET / HTTP/1.0\r\n\r\n"]))
        time.sleep(0.2)
        s.close()

    def info_flood(self):
        s = socket.create_connection((HOST, GAME_PORT), timeout=2)
        for i in range(200):
            s.sendall(b'{"op":"info","game":"G%d","url":"http://g.test/"}\0' % random.randint(0, 10**9))
        time.sleep(0.1)
        s.close()

    def replay(self, udp: UdpPhone):
        body = f"{int(time.time())} 5000 MOU mot 1 1"
        raw = (phone_lib.digest(body, udp.key) + " " + body).encode()
        for _ in range(20):
            udp.send_raw(raw)
        time.sleep(0.2)

    def player(self, p: Phone):
        started = time.monotonic()
        seq = p.send("KEY", value="soak")
        ok = p.expect("OK", 2.0)
        assert ok.obj["src"] == seq
        with self.lock:
            self.rtts.append(time.monotonic() - started)
        time.sleep(0.1)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=300)
    parser.add_argument("--build", default=str(REPO / "build"))
    args = parser.parse_args()
    build = Path(args.build)
    workdir = Path(tempfile.mkdtemp(prefix="corvane-soak-"))
    desktop = Desktop(build / "app" / "corvane-desktop", workdir, ("--pairing", "code")).start()
    soak = Soak(desktop, args.seconds)

    player = Phone(device="Player")
    player.pair(desktop)
    time.sleep(1.1)  # pairing prompts come at most one a second
    udp = UdpPhone(device="UDP Player")
    udp.pair(desktop)

    attacks = [soak.idle_connections, soak.unpaired_input, soak.wrong_codes, soak.malformed_frames,
               soak.hello_flood, soak.forged_hellos, soak.game_port, soak.info_flood,
               lambda: soak.replay(udp)]
    threads = [soak.guard(a.__name__ if hasattr(a, "__name__") else "replay", a) for a in attacks]
    threads.append(soak.guard("player", lambda: soak.player(player)))

    pid = desktop.pid
    print(f"{'t (s)':>6} {'RSS KiB':>8} {'fds':>5} {'CPU s':>7} {'RTT med ms':>10} {'RTT max ms':>10}")
    started = time.monotonic()
    while soak.running():
        time.sleep(min(10, max(0.1, soak.end - time.monotonic())))
        with soak.lock:
            window, soak.rtts = soak.rtts, []
        med = statistics.median(window) * 1000 if window else float("nan")
        worst = max(window) * 1000 if window else float("nan")
        print(f"{time.monotonic() - started:6.0f} {rss_kib(pid):8d} {fds(pid):5d} {cpu_seconds(pid):7.1f} "
              f"{med:10.2f} {worst:10.2f}", flush=True)
    for t in threads:
        t.join(5)
    alive = desktop.alive()
    stop_started = time.monotonic()
    status = desktop.stop()
    print(f"alive at the end: {alive}; SIGTERM to exit: {time.monotonic() - stop_started:.2f} s; "
          f"exit status {status}")
    injected = desktop.input_file.read_text().count("\n") if desktop.input_file.exists() else 0
    print(f"input events recorded: {injected} (a KEY sends none: only the replayed move, which acts once)")
    for e in soak.errors[:10]:
        print("error:", e)
    return 0 if alive and status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
