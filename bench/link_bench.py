#!/usr/bin/env python3
"""Link benchmark: the desktop's PAD -> OK round trip beside a plain TCP echo server.

One command, from the repository root (as root, for the network namespace):

    /usr/bin/python3 bench/link_bench.py

What it does. Outside a private network namespace it runs itself again through
../shared/netns-run, so every packet stays on loopback. It takes corvane-desktop and
corvane-phone from --build (default: the newest build*/ folder that has both; with
none it configures and builds build-bench/), and compiles bench/link_bench_echo.cpp,
a one-thread epoll echo server, next to them. Then, for 1, 16 and 64 controllers:

  1. the desktop starts headless (--pairing auto, --input none, a fresh data folder
     holding the cached binding "cache.linkbench" that binds the pad control "a");
     corvane-phone pairs that many controllers with app name "hoverdeck", loads the
     binding with PUSH linkbench, and then each controller sends signed PAD "+a" /
     "-a" messages at 120 per second for --seconds; every PAD is answered with OK
     and its round trip is measured by the phone;
  2. the echo server gets the very same signed PAD frames from the same number of
     connections at the same rate; its echo is the answer.

For each it prints the median and 99th percentile round trip and the CPU time the
server spent per message: utime + stime of /proc/PID/stat (clock ticks, coarse)
and the threads' run time from /proc/PID/task/*/schedstat (nanoseconds), both read
just before the first and just after the last message. The ratio desktop / echo at
the 99th percentile with 16 controllers is the figure (goal: 1.5 or less).

Options: --build DIR, --controllers 1,16,64, --rate 120, --seconds 5, --repeat N
(run each pair N times, alternating, and add a row of the medians: the machine's
other work shows less), --keep (keep the temporary folders). Nothing here is part of
the test suite.
"""

from __future__ import annotations

import argparse
import math
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
NETNS_RUN = REPO.parent / "shared" / "netns-run"
ECHO_PORT = 30011
BINDING = '{"keybindings": {"a": {"key": "a"}}}\n'
CLOCK_TICK = os.sysconf("SC_CLK_TCK")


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


def build_echo(build: Path) -> Path:
    source = REPO / "bench/link_bench_echo.cpp"
    target = build / "bench" / "link_bench_echo"
    if not target.exists() or target.stat().st_mtime < source.stat().st_mtime:
        target.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["c++", "-std=c++20", "-O2", "-Wall", "-Wextra", "-o", str(target),
                        str(source)], check=True)
    return target


class CpuClock:
    """CPU time of one process: (clock ticks of utime+stime, ns of all threads)."""

    def __init__(self, pid: int):
        self.pid = pid

    def read(self) -> tuple[int, int]:
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = int(fields[11]) + int(fields[12])  # utime, stime (fields 14 and 15)
        ns = 0
        for task in os.listdir(f"/proc/{self.pid}/task"):
            try:
                with open(f"/proc/{self.pid}/task/{task}/schedstat") as f:
                    ns += int(f.read().split()[0])
            except OSError:
                pass  # a thread that ended meanwhile
        return ticks, ns


def percentile(sorted_values: list[float], q: float) -> float:
    """Nearest rank, as corvane-phone's own summary."""
    if not sorted_values:
        return float("nan")
    rank = max(1, min(len(sorted_values), math.ceil(q * len(sorted_values))))
    return sorted_values[rank - 1]


def run_load(phone: Path, server_pid: int, args: list[str], rtt_file: Path) -> dict:
    """Runs corvane-phone; reads the server's CPU time at its load start and end."""
    clock = CpuClock(server_pid)
    proc = subprocess.Popen([str(phone), "-q", "--rtt-file", str(rtt_file), *args],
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
        raise RuntimeError(f"corvane-phone did not run its load (status {status}):\n"
                           + "".join(output[-20:]))
    fields = dict(part.split("=", 1) for part in summary.split()[2:])
    samples = sorted(float(x) for x in rtt_file.read_text().split())
    sent = int(fields["sent"])
    return {
        "sent": sent,
        "answered": len(samples),
        "median": percentile(samples, 0.5),
        "p99": percentile(samples, 0.99),
        "cpu_tick_us": (after[0] - before[0]) / CLOCK_TICK * 1e6 / max(sent, 1),
        "cpu_ns_us": (after[1] - before[1]) / 1000 / max(sent, 1),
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


def bench_desktop(build: Path, work: Path, controllers: int, rate: int, count: int) -> dict:
    data = Path(tempfile.mkdtemp(prefix=f"desktop-{controllers}-", dir=work))
    (data / "cache.linkbench").write_text(BINDING)
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
    env.update({"HOME": str(data), "XDG_RUNTIME_DIR": str(data)})
    desktop = subprocess.Popen(
        [str(build / "app/corvane-desktop"), "--headless", "--data-dir", str(data),
         "--config-dir", str(data), "--pairing", "auto", "--input", "none",
         "--launch", f"record:{data / 'launch.rec'}"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
        env=env, cwd=data)
    drain = None
    try:
        wait_ready(desktop, "ready:", "corvane-desktop")
        # Keep reading its output so that a full pipe never stalls it.
        drain = subprocess.Popen(["cat"], stdin=desktop.stdout, stdout=subprocess.DEVNULL)
        return run_load(build / "tools/phone/corvane-phone", desktop.pid, [
            "--controllers", str(controllers), "--did", "bench", "--appname", "hoverdeck",
            "--send", "PUSH linkbench none http://linkbench.invalid/",
            "--rate", str(rate), "--count", str(count)], data / "rtt.txt")
    finally:
        stop(desktop)
        if drain is not None:
            drain.wait()


def bench_echo(build: Path, echo: Path, work: Path, controllers: int, rate: int, count: int) -> dict:
    server = subprocess.Popen([str(echo), str(ECHO_PORT)], stdout=subprocess.PIPE, text=True)
    try:
        wait_ready(server, "ready", "link_bench_echo")
        return run_load(build / "tools/phone/corvane-phone", server.pid, [
            "--echo", "--port", str(ECHO_PORT), "--controllers", str(controllers),
            "--rate", str(rate), "--count", str(count)], work / f"echo-rtt-{controllers}.txt")
    finally:
        stop(server)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build")
    parser.add_argument("--controllers", default="1,16,64")
    parser.add_argument("--rate", type=int, default=120)
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()

    if not in_private_namespace():
        if os.environ.get("LINK_BENCH_IN_NETNS"):
            sys.exit("link_bench: still not in a private network namespace")
        os.environ["LINK_BENCH_IN_NETNS"] = "1"
        os.execv(str(NETNS_RUN), [str(NETNS_RUN), "--", sys.executable, *sys.argv])

    build = find_build(args.build)
    echo = build_echo(build)
    count = max(1, int(args.rate * args.seconds))
    work = Path(tempfile.mkdtemp(prefix="link-bench-"))
    print(f"link_bench: {build}; {args.rate} PAD/s per controller for {args.seconds:g} s; "
          f"round trips in microseconds, CPU in microseconds per message", flush=True)
    header = (f"{'ctrl':>4} | {'desktop median':>14} {'p99':>8} {'cpu(stat)':>9} {'cpu(ns)':>8} | "
              f"{'echo median':>11} {'p99':>8} {'cpu(stat)':>9} {'cpu(ns)':>8} | "
              f"{'p99 ratio':>9} {'median ratio':>12} {'cpu ratio':>9}")
    print(header, flush=True)

    def row(label, d, e, note=""):
        print(f"{label:>4} | {d['median']:>14.1f} {d['p99']:>8.1f} {d['cpu_tick_us']:>9.1f} "
              f"{d['cpu_ns_us']:>8.1f} | {e['median']:>11.1f} {e['p99']:>8.1f} "
              f"{e['cpu_tick_us']:>9.1f} {e['cpu_ns_us']:>8.1f} | {d['p99'] / e['p99']:>9.2f} "
              f"{d['median'] / e['median']:>12.2f} "
              f"{d['cpu_ns_us'] / max(e['cpu_ns_us'], 1e-9):>9.2f}{note}", flush=True)

    try:
        for k in (int(x) for x in args.controllers.split(",")):
            runs = []
            for _ in range(max(1, args.repeat)):
                d = bench_desktop(build, work, k, args.rate, count)
                e = bench_echo(build, echo, work, k, args.rate, count)
                note = "" if d["answered"] == d["sent"] and e["answered"] == e["sent"] else (
                    f"   (answered: desktop {d['answered']}/{d['sent']}, "
                    f"echo {e['answered']}/{e['sent']})")
                row(str(k), d, e, note)
                runs.append((d, e))
            if len(runs) > 1:
                med = lambda side, key: statistics.median(r[side][key] for r in runs)
                keys = ("median", "p99", "cpu_tick_us", "cpu_ns_us")
                row("med", {key: med(0, key) for key in keys}, {key: med(1, key) for key in keys},
                    f"   (median of {len(runs)} runs with {k} controllers)")
    finally:
        if args.keep:
            print(f"link_bench: files kept in {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
