#!/usr/bin/env python3
"""Link benchmark: the desktop's PAD -> OK round trip beside a plain echo server,
over the stream (TCP) and the datagram (UDP) transports, and its memory per connection.

One command, from the repository root (as root, for the network namespace):

    /usr/bin/python3 bench/link_bench.py --repeat 3 --seconds 4

What it does. Outside a private network namespace it runs itself again through
../shared/netns-run, so every packet stays on loopback. It takes corvane-desktop and
corvane-phone from --build (default: the newest build*/ folder that has both; with
none it configures and builds build-bench/), and compiles bench/link_bench_echo.cpp
(a one-thread epoll echo server on TCP and UDP) and bench/link_bench_udp.cpp (the
datagram phones) next to them. Then, for each transport and 1, 16, 64 and 256
controllers:

  1. the desktop starts headless (--pairing auto, --input none, a fresh data folder
     holding the cached binding "cache.linkbench" that binds the pad control "a");
     the phones pair in waves of 32 (the desktop keeps no more waiting unpaired) and
     load the binding with PUSH linkbench: stream phones name the app "hoverdeck",
     whose bindings come from the cache; datagram phones name no app, so the desktop
     fetches the binding from their server host, which this script serves on
     loopback. Then each controller sends signed PAD messages ("+a" / "-a" on the
     stream, "PAD a pressed" / "PAD a released" datagrams) at 120 per second for
     --seconds; every PAD is answered with OK (an acknowledgement datagram) and its
     round trip is measured by the phone;
  2. the echo server gets the very same signed PAD messages from the same number of
     connections (or UDP sockets) at the same rate; its echo is the answer.

For each it prints the median and 99th percentile round trip and the CPU time the
server spent per message: utime and stime of /proc/PID/stat (clock ticks, coarse;
printed as user+system, where a server's own work shows as user time)
and the threads' run time from /proc/PID/task/*/schedstat (nanoseconds), both read
just before the first and just after the last message. The ratios desktop / echo of
the 99th percentile and of the CPU time (ns) are the figures: goals p99 <= 1.2 at 1,
16 and 64 controllers and <= 2 at 256, CPU <= 2 at 16 and 64.

Memory: the desktop's resident memory (VmRSS) before and after --memory (1000)
connections that never greet (the desktop holds at most 32 of them; the figure is
per connection it holds), and before and while as many stream controllers are
paired. Goal: 64 KiB or less each.

Options: --build DIR, --controllers 1,16,64,256, --transports stream,datagram,
--rate 120, --seconds 5, --repeat N (run each pair N times, alternating, and add a
row of the medians and the median of the per-run ratios: the machine's other work
shows less), --control (run the echo server a second time after each pair and print
the ratios of the two echo runs: what the machine alone makes of two identical
servers, to read the desktop's ratios against), --memory N (0 skips it), --keep (keep
the temporary folders). Nothing here is part of the test suite.
"""

from __future__ import annotations

import argparse
import http.server
import math
import resource
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
NETNS_RUN = REPO.parent / "shared" / "netns-run"
ECHO_PORT = 30011
BINDING = '{"keybindings": {"a": {"key": "a"}}}\n'
CLOCK_TICK = os.sysconf("SC_CLK_TCK")
# The desktop keeps at most 32 connections waiting unpaired, so controllers pair in
# waves of that many.
PAIR_WAVE = 32


def in_private_namespace() -> bool:
    return all(name == "lo" for _, name in socket.if_nameindex())


def find_build(requested: str | None) -> Path:
    def complete(d: Path) -> bool:
        return (d / "app/corvane-desktop").is_file() and (d / "tools/phone/corvane-phone").is_file()

    if requested:
        d = Path(requested).resolve()
        if not complete(d):
            sys.exit(f"link_bench: {d} has no app/corvane-desktop and tools/phone/corvane-phone")
        return d
    found = [d for d in REPO.glob("build*") if d.is_dir() and complete(d)]
    if found:
        return max(found, key=lambda d: (d / "app/corvane-desktop").stat().st_mtime)
    d = REPO / "build-bench"
    print(f"link_bench: building corvane-desktop and corvane-phone in {d}", flush=True)
    subprocess.run(["cmake", "-S", str(REPO), "-B", str(d), "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DCORVANE_TESTS=OFF"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", str(d), "corvane-desktop", "corvane-phone"], check=True)
    return d


def build_helper(build: Path, name: str, libraries: tuple[str, ...] = ()) -> Path:
    source = REPO / f"bench/{name}.cpp"
    target = build / "bench" / name
    if not target.exists() or target.stat().st_mtime < source.stat().st_mtime:
        target.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["c++", "-std=c++20", "-O2", "-Wall", "-Wextra", "-o", str(target),
                        str(source), *libraries], check=True)
    return target


class CpuClock:
    """CPU time of one process: (clock ticks of utime, of stime, ns of all threads)."""

    def __init__(self, pid: int):
        self.pid = pid

    def read(self) -> tuple[int, int, int]:
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        user, system = int(fields[11]), int(fields[12])  # utime, stime (fields 14 and 15)
        ns = 0
        for task in os.listdir(f"/proc/{self.pid}/task"):
            try:
                with open(f"/proc/{self.pid}/task/{task}/schedstat") as f:
                    ns += int(f.read().split()[0])
            except OSError:
                pass  # a thread that ended meanwhile
        return user, system, ns


def percentile(sorted_values: list[float], q: float) -> float:
    """Nearest rank, as corvane-phone's own summary."""
    if not sorted_values:
        return float("nan")
    rank = max(1, min(len(sorted_values), math.ceil(q * len(sorted_values))))
    return sorted_values[rank - 1]


def run_load(client: list[str], server_pid: int, args: list[str], rtt_file: Path) -> dict:
    """Runs the load client; reads the server's CPU time at its load start and end."""
    clock = CpuClock(server_pid)
    proc = subprocess.Popen([*client, "--rtt-file", str(rtt_file), *args],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    before = after = None
    summary = ""
    output = []
    for line in proc.stdout:
        output.append(line)
        if line.startswith("load: start"):
            before = clock.read()
        elif line.startswith("load: done"):
            after = clock.read()
            summary = line.strip()
    status = proc.wait()
    if before is None or after is None:
        raise RuntimeError(f"{Path(client[0]).name} did not run its load (status {status}):\n"
                           + "".join(output[-20:]))
    fields = dict(part.split("=", 1) for part in summary.split()[2:])
    samples = sorted(float(x) for x in rtt_file.read_text().split())
    sent = int(fields["sent"])
    return {
        "sent": sent,
        "answered": len(samples),
        "median": percentile(samples, 0.5),
        "p99": percentile(samples, 0.99),
        "cpu_user_us": (after[0] - before[0]) / CLOCK_TICK * 1e6 / max(sent, 1),
        "cpu_system_us": (after[1] - before[1]) / CLOCK_TICK * 1e6 / max(sent, 1),
        "cpu_ns_us": (after[2] - before[2]) / 1000 / max(sent, 1),
        "status": status,
    }


def wait_ready(proc: subprocess.Popen, marker: str, what: str, timeout: float = 10.0):
    deadline = time.monotonic() + timeout
    for line in proc.stdout:
        if line.startswith(marker):
            return
        if time.monotonic() > deadline:
            break
    raise RuntimeError(f"{what} did not start (status {proc.poll()})")


def stop(proc: subprocess.Popen):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def start_desktop(build: Path, work: Path, label: str) -> tuple[subprocess.Popen, Path]:
    data = Path(tempfile.mkdtemp(prefix=f"desktop-{label}-", dir=work))
    (data / "cache.linkbench").write_text(BINDING)
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
    env.update({"HOME": str(data), "XDG_RUNTIME_DIR": str(data)})
    desktop = subprocess.Popen(
        [str(build / "app/corvane-desktop"), "--headless", "--data-dir", str(data),
         "--config-dir", str(data), "--pairing", "auto", "--input", "none",
         "--launch", f"record:{data / 'launch.rec'}"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
        env=env, cwd=data)
    try:
        wait_ready(desktop, "ready:", "corvane-desktop")
    except Exception:
        stop(desktop)
        raise
    return desktop, data


class Desktop:
    """corvane-desktop for one run; its output is drained so a full pipe never stalls it."""

    def __init__(self, build: Path, work: Path, label: str):
        self.proc, self.data = start_desktop(build, work, label)
        self.drain = subprocess.Popen(["cat"], stdin=self.proc.stdout, stdout=subprocess.DEVNULL)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        stop(self.proc)
        self.drain.wait()


def bench_desktop(build: Path, work: Path, controllers: int, rate: int, count: int) -> dict:
    with Desktop(build, work, f"tcp-{controllers}") as desktop:
        return run_load([str(build / "tools/phone/corvane-phone"), "-q"], desktop.proc.pid, [
            "--controllers", str(controllers), "--pair-wave", str(PAIR_WAVE),
            "--did", "bench", "--appname", "hoverdeck",
            "--send", "PUSH linkbench none http://linkbench.invalid/",
            "--rate", str(rate), "--count", str(count)], desktop.data / "rtt.txt")


def bench_echo(build: Path, echo: Path, work: Path, controllers: int, rate: int, count: int) -> dict:
    server = subprocess.Popen([str(echo), str(ECHO_PORT)], stdout=subprocess.PIPE, text=True)
    try:
        wait_ready(server, "ready", "link_bench_echo")
        return run_load([str(build / "tools/phone/corvane-phone"), "-q"], server.pid, [
            "--echo", "--port", str(ECHO_PORT), "--controllers", str(controllers),
            "--rate", str(rate), "--count", str(count)], work / f"echo-rtt-{controllers}.txt")
    finally:
        stop(server)


class BindingServer:
    """The phones' server host on loopback: answers every binding request with BINDING.
    Datagram phones name no app, so the desktop asks their server host for it."""

    def __init__(self):
        body = BINDING.encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.address = f"127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def bench_desktop_udp(build: Path, udp: Path, work: Path, srv: str, controllers: int, rate: int,
                      count: int) -> dict:
    with Desktop(build, work, f"udp-{controllers}") as desktop:
        return run_load([str(udp)], desktop.proc.pid, [
            "--port", "30001", "--srv", srv, "--controllers", str(controllers),
            "--pair-wave", str(PAIR_WAVE),
            "--rate", str(rate), "--count", str(count)], desktop.data / "rtt.txt")


def bench_echo_udp(udp: Path, echo: Path, work: Path, controllers: int, rate: int,
                   count: int) -> dict:
    server = subprocess.Popen([str(echo), str(ECHO_PORT)], stdout=subprocess.PIPE, text=True)
    try:
        wait_ready(server, "ready", "link_bench_echo")
        return run_load([str(udp)], server.pid, [
            "--echo", "--port", str(ECHO_PORT), "--controllers", str(controllers),
            "--rate", str(rate), "--count", str(count)], work / f"udp-echo-rtt-{controllers}.txt")
    finally:
        stop(server)


def resident_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def settle_rss(pid: int, seconds: float = 1.0) -> int:
    time.sleep(seconds)
    return resident_kib(pid)


def memory_unpaired(build: Path, work: Path, connections: int) -> None:
    """Resident memory of idle connections that never greet."""
    with Desktop(build, work, "mem-unpaired") as desktop:
        before = settle_rss(desktop.proc.pid)
        socks = []
        peak = before
        try:
            for _ in range(connections):
                s = socket.create_connection(("127.0.0.1", 30001))
                socks.append(s)
                if len(socks) % 50 == 0:
                    peak = max(peak, resident_kib(desktop.proc.pid))
            after = settle_rss(desktop.proc.pid)
            peak = max(peak, after)
            # The desktop keeps a bounded number waiting unpaired and closes the oldest.
            held = 0
            for s in socks:
                s.setblocking(False)
                try:
                    held += 0 if s.recv(1) == b"" else 1
                except BlockingIOError:
                    held += 1
                except OSError:
                    pass
        finally:
            for s in socks:
                s.close()
        per = (after - before) / max(held, 1)
        print(f"memory: idle unpaired: {connections} connections opened, {held} held by the "
              f"desktop; resident {before} -> {after} KiB (peak {peak}); "
              f"{per:.1f} KiB per held connection (goal <= 64)", flush=True)


def memory_paired(build: Path, work: Path, controllers: int) -> None:
    """Resident memory of paired stream controllers, read while all of them are paired."""
    with Desktop(build, work, "mem-paired") as desktop:
        pid = desktop.proc.pid
        before = settle_rss(pid)
        proc = subprocess.Popen(
            [str(build / "tools/phone/corvane-phone"), "-q", "--controllers", str(controllers),
             "--pair-wave", str(PAIR_WAVE),
             "--did", "mem", "--rate", "1", "--count", "3"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        during = None
        tail = []
        for line in proc.stdout:
            tail = (tail + [line])[-5:]
            if line.startswith("load: start"):
                during = settle_rss(pid, 0.5)
        proc.wait()
        if during is None:
            print("memory: paired: corvane-phone did not pair its controllers:\n" + "".join(tail),
                  flush=True)
            return
        per = (during - before) / controllers
        print(f"memory: paired: {controllers} stream controllers; resident {before} -> {during} KiB; "
              f"{per:.1f} KiB per controller (goal <= 64)", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build")
    parser.add_argument("--controllers", default="1,16,64,256")
    parser.add_argument("--transports", default="stream,datagram",
                        help="stream, datagram or both (comma-separated)")
    parser.add_argument("--memory", type=int, default=1000,
                        help="connections for the memory figures (0: skip them)")
    parser.add_argument("--rate", type=int, default=120)
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--control", action="store_true",
                        help="run the echo server again after each pair and print echo / echo")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()

    if not in_private_namespace():
        if os.environ.get("LINK_BENCH_IN_NETNS"):
            sys.exit("link_bench: still not in a private network namespace")
        os.environ["LINK_BENCH_IN_NETNS"] = "1"
        os.execv(str(NETNS_RUN), [str(NETNS_RUN), "--", sys.executable, *sys.argv])

    build = find_build(args.build)
    echo = build_helper(build, "link_bench_echo")
    udp = build_helper(build, "link_bench_udp", ("-lcrypto",))
    # Enough descriptors for the memory figures' connections on both sides.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = max(soft, min(hard, 4 * args.memory + 256))
    if want > soft:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    count = max(1, int(args.rate * args.seconds))
    work = Path(tempfile.mkdtemp(prefix="link-bench-"))
    print(f"link_bench: {build}; {args.rate} PAD/s per controller for {args.seconds:g} s; "
          f"round trips in microseconds, CPU in microseconds per message", flush=True)
    header = (f"{'ctrl':>4} | {'desktop median':>14} {'p99':>8} {'usr+sys':>11} {'cpu(ns)':>8} | "
              f"{'echo median':>11} {'p99':>8} {'usr+sys':>11} {'cpu(ns)':>8} | "
              f"{'p99 ratio':>9} {'median ratio':>12} {'cpu ratio':>9}")

    def split(r):
        return f"{r['cpu_user_us']:.1f}+{r['cpu_system_us']:.1f}"

    def row(label, d, e, note=""):
        print(f"{label:>4} | {d['median']:>14.1f} {d['p99']:>8.1f} {split(d):>11} "
              f"{d['cpu_ns_us']:>8.1f} | {e['median']:>11.1f} {e['p99']:>8.1f} "
              f"{split(e):>11} {e['cpu_ns_us']:>8.1f} | {d['p99'] / e['p99']:>9.2f} "
              f"{d['median'] / e['median']:>12.2f} "
              f"{d['cpu_ns_us'] / max(e['cpu_ns_us'], 1e-9):>9.2f}{note}", flush=True)

    transports = [t for t in args.transports.split(",") if t]
    binding = BindingServer()
    goals = {"stream": "p99 ratio <= 1.2 (<= 2 at 256), cpu ratio <= 2 at 16 and 64",
             "datagram": "p99 ratio <= 1.2 (<= 2 at 256), cpu ratio <= 2 at 16 and 64"}
    try:
        for transport in transports:
            if transport == "stream":
                run_echo = lambda k: bench_echo(build, echo, work, k, args.rate, count)
                run_pair = lambda k: (bench_desktop(build, work, k, args.rate, count), run_echo(k))
                print(f"stream: PAD -> OK against the TCP echo server ({goals[transport]})",
                      flush=True)
            elif transport == "datagram":
                run_echo = lambda k: bench_echo_udp(udp, echo, work, k, args.rate, count)
                run_pair = lambda k: (bench_desktop_udp(build, udp, work, binding.address, k,
                                                        args.rate, count), run_echo(k))
                print(f"datagram: signed PAD -> acknowledgement against the UDP echo server "
                      f"({goals[transport]})", flush=True)
            else:
                sys.exit(f"link_bench: unknown transport {transport}")
            print(header, flush=True)
            for k in (int(x) for x in args.controllers.split(",")):
                runs = []
                controls = []
                for _ in range(max(1, args.repeat)):
                    d, e = run_pair(k)
                    note = "" if d["answered"] == d["sent"] and e["answered"] == e["sent"] else (
                        f"   (answered: desktop {d['answered']}/{d['sent']}, "
                        f"echo {e['answered']}/{e['sent']})")
                    if args.control:
                        # The same echo server once more, after the pair: its ratios to the
                        # first echo run are the machine's own spread.
                        c = run_echo(k)
                        controls.append((c, e))
                        note += (f"   (control echo / echo: p99 {c['p99'] / e['p99']:.2f}, "
                                 f"cpu {c['cpu_ns_us'] / max(e['cpu_ns_us'], 1e-9):.2f})")
                    row(str(k), d, e, note)
                    runs.append((d, e))
                if len(runs) > 1:
                    med = lambda side, key: statistics.median(r[side][key] for r in runs)
                    keys = ("median", "p99", "cpu_user_us", "cpu_system_us", "cpu_ns_us")
                    ratio = lambda key: statistics.median(r[0][key] / max(r[1][key], 1e-9)
                                                          for r in runs)
                    row("med", {key: med(0, key) for key in keys},
                        {key: med(1, key) for key in keys},
                        f"   (medians of {len(runs)} runs with {k} controllers; median of the "
                        f"per-run ratios: p99 {ratio('p99'):.2f}, cpu {ratio('cpu_ns_us'):.2f}"
                        + (f"; control echo / echo: p99 "
                           f"{statistics.median(c['p99'] / e['p99'] for c, e in controls):.2f}"
                           if controls else "") + ")")
        if args.memory > 0:
            memory_unpaired(build, work, args.memory)
            memory_paired(build, work, args.memory)
    finally:
        binding.close()
        if args.keep:
            print(f"link_bench: files kept in {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
