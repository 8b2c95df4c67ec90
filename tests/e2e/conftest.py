"""Fixtures of the end-to-end tests: the real corvane-desktop, started per test.

Run the suite inside the private network namespace (ctest does this):
    /work/shared/netns-run -- /usr/bin/python3 -m pytest -q tests/e2e
The suite refuses to run when the namespace has interfaces other than loopback
(and the veth pairs netns-run can add), so that nothing leaves this machine.

Binaries: CORVANE_DESKTOP and CORVANE_PHONE name them; without those variables the
newest build-*/ or build/ folder of the repository is searched.

The desktop uses fixed ports (TCP/UDP 30001, 30003), so tests run one after another.

Fixtures
    start_desktop(*args, env=None, input_file=True, timeout=10) -> Desktop
        starts `corvane-desktop --headless --data-dir D --config-dir C --input record:F
        --launch record:L` plus args, with fresh folders under the test's tmp_path,
        HOME/XDG_* pointing there and no CORVANE_* variables inherited, and waits for
        its "ready:" line. Every desktop started is stopped at
        teardown (SIGTERM, then wait); a desktop that crashed, or did not exit with
        status 0 on SIGTERM within 5 s, fails the test.
    desktop          start_desktop() with the default pairing policy (new phones
                     must prove the code shown on the desktop's output)
    auto_desktop     start_desktop("--pairing", "auto")
    new_phone(**kw) -> phone.Phone, connected; closed at teardown
    run_phone(*args, input=None, timeout=15) -> subprocess.CompletedProcess (text)
        runs corvane-phone to the end
    spawn_phone(*args) -> PhoneProcess   corvane-phone in the background: .wait_line(),
        .write(text), .wait(timeout), .lines, .proc; killed (its pid) at teardown

Desktop
    .proc .pid .data_dir .config_dir .input_file .launch_file .workdir .name (from
    the "ready: NAME" line)
    .lines                               standard output lines so far (str; raw bytes
                                         kept as surrogate escapes)
    .mark() -> int                       index of the next line, for since=
    .wait_line(regex, timeout=3, since=0) -> re.Match
    .pairing_code(device, timeout=3, since=0) -> str   from "pairing code: DEVICE: CODE"
    .notifications(since=0) -> [str]     texts of the "notify: TEXT" lines
    .wait_notification(text, timeout=3, since=0)
    .stop(timeout=5, sig=SIGTERM) -> exit status   signal, then wait (kill if overdue)
    .alive() -> bool
    .stderr_tail() -> str
"""

from __future__ import annotations

import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
import phone as phone_lib  # noqa: E402

REPO = Path(__file__).resolve().parents[2]
STREAM_PORT = phone_lib.STREAM_PORT


def _allowed_interface(name: str) -> bool:
    return name == "lo" or re.fullmatch(r"veth\d+-[ab]", name) is not None


def pytest_configure(config):
    # The interfaces of this process's own namespace (/sys may show another one's).
    names = [name for _, name in socket.if_nameindex()]
    others = [n for n in names if not _allowed_interface(n)]
    if others:
        pytest.exit("the end-to-end tests start servers: run them under netns-run "
                    f"(this namespace has {', '.join(sorted(others))})", returncode=4)


def _find_binary(env_name: str, relative: str) -> Path:
    value = os.environ.get(env_name)
    if value:
        path = Path(value)
        if not path.is_file():
            pytest.fail(f"{env_name}={value} does not exist")
        return path
    candidates = [p for p in REPO.glob(f"build*/{relative}") if p.is_file()]
    if not candidates:
        pytest.fail(f"set {env_name} or build {relative} in a build*/ folder of {REPO}")
    return max(candidates, key=lambda p: p.stat().st_mtime)


@pytest.fixture(scope="session")
def desktop_path() -> Path:
    return _find_binary("CORVANE_DESKTOP", "app/corvane-desktop")


@pytest.fixture(scope="session")
def phone_path() -> Path:
    return _find_binary("CORVANE_PHONE", "tools/phone/corvane-phone")


def port_accepts(port: int = STREAM_PORT) -> bool:
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


class LineCollector:
    """Collects the lines of a pipe on a thread; waits on them with a time-out."""

    def __init__(self, stream):
        self.lines: list[str] = []
        self.cond = threading.Condition()
        self.ended = False
        self.thread = threading.Thread(target=self._run, args=(stream,), daemon=True)
        self.thread.start()

    def _run(self, stream):
        for raw in iter(stream.readline, b""):
            line = raw.rstrip(b"\r\n").decode("utf-8", "surrogateescape")
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def wait_line(self, pattern, timeout: float = 3.0, since: int = 0) -> re.Match:
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        index = since
        with self.cond:
            while True:
                while index < len(self.lines):
                    m = regex.search(self.lines[index])
                    if m:
                        return m
                    index += 1
                left = deadline - time.monotonic()
                if left <= 0 or self.ended:
                    raise AssertionError(
                        f"no line matching {pattern!r} within {timeout} s; lines since "
                        f"{since}: {self.lines[since:]}")
                self.cond.wait(left)


class Desktop:
    def __init__(self, binary: Path, workdir: Path, args=(), env=None, input_file=True):
        self.workdir = workdir
        self.data_dir = workdir / "data"
        self.config_dir = workdir / "config"
        self.input_file = workdir / "input.rec" if input_file else None
        self.launch_file = workdir / "launch.rec"
        for d in (self.data_dir, self.config_dir, workdir / "home", workdir / "run"):
            d.mkdir(parents=True, exist_ok=True)
        os.chmod(workdir / "run", 0o700)
        self.argv = [str(binary), "--headless", "--data-dir", str(self.data_dir),
                     "--config-dir", str(self.config_dir)]
        if self.input_file is not None:
            self.argv += ["--input", f"record:{self.input_file}"]
        self.argv += ["--launch", f"record:{self.launch_file}"]
        self.argv += list(args)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
        self.env.update({
            "HOME": str(workdir / "home"),
            "XDG_RUNTIME_DIR": str(workdir / "run"),
            "XDG_DATA_HOME": str(workdir / "home" / "data"),
            "XDG_CONFIG_HOME": str(workdir / "home" / "config"),
        })
        # Never the machine's own system bus: an avahi-daemon there would publish the
        # test desktop on the real network.
        self.env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/corvane-test-bus"
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        if env:
            self.env.update(env)
        self.proc = None
        self.returncode = None

    def start(self, timeout: float = 10.0) -> "Desktop":
        if port_accepts():
            raise AssertionError(f"something already listens on TCP {STREAM_PORT}")
        self.stderr_path = self.workdir / "desktop.stderr"
        self._stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=self._stderr, env=self.env, cwd=self.workdir)
        self.out = LineCollector(self.proc.stdout)
        try:
            self.name = self.wait_line(r"^ready: (.*)$", timeout).group(1)
        except AssertionError:
            raise AssertionError(f"corvane-desktop did not get ready within {timeout} s "
                                 f"(exit status {self.proc.poll()}): {self.stderr_tail()}") from None
        return self

    @property
    def pid(self) -> int:
        return self.proc.pid

    @property
    def lines(self) -> list[str]:
        return self.out.lines

    def mark(self) -> int:
        return len(self.out.lines)

    def alive(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def wait_line(self, pattern, timeout: float = 3.0, since: int = 0) -> re.Match:
        return self.out.wait_line(pattern, timeout, since)

    def pairing_code(self, device: str, timeout: float = 3.0, since: int = 0) -> str:
        m = self.wait_line(r"^pairing code: " + re.escape(device) + r": (\S+)$", timeout, since)
        return m.group(1)

    def notifications(self, since: int = 0) -> list[str]:
        return [line[len("notify: "):] for line in self.lines[since:] if line.startswith("notify: ")]

    def wait_notification(self, text: str, timeout: float = 3.0, since: int = 0) -> re.Match:
        return self.wait_line(r"^notify: " + re.escape(text) + "$", timeout, since)

    def stderr_tail(self, limit: int = 2000) -> str:
        try:
            return self.stderr_path.read_bytes()[-limit:].decode("utf-8", "replace")
        except OSError:
            return ""

    def stop(self, timeout: float = 5.0, sig=signal.SIGTERM) -> int:
        """sig (SIGTERM) and wait; the exit status (negative: killed by that signal).
        A desktop still running after timeout is killed and -9 returned."""
        if self.proc is None:
            return 0
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                self.returncode = "did not exit within %.1f s of SIGTERM" % timeout
                self._close()
                return -signal.SIGKILL
        self.returncode = self.proc.returncode
        self._close()
        return self.proc.returncode

    def _close(self):
        self.out.thread.join(2)
        self._stderr.close()


@pytest.fixture
def start_desktop(desktop_path, tmp_path):
    started: list[Desktop] = []

    def start(*args, env=None, input_file=True, timeout: float = 10.0) -> Desktop:
        workdir = tmp_path / f"desktop{len(started)}"
        workdir.mkdir()
        d = Desktop(desktop_path, workdir, args, env, input_file)
        d.patience = max(5.0, timeout / 2)  # for the stop at teardown
        started.append(d)
        return d.start(timeout)

    yield start
    problems = []
    for d in started:
        crashed_before = d.proc is not None and d.proc.poll() is not None and d.returncode is None
        status = d.stop(d.patience)
        if crashed_before:
            problems.append(f"corvane-desktop exited by itself during the test with {status}: "
                            f"{d.stderr_tail()}")
        elif d.returncode != 0:
            problems.append(f"corvane-desktop ended with {d.returncode} on SIGTERM: "
                            f"{d.stderr_tail()}")
    assert not problems, "; ".join(problems)


@pytest.fixture
def desktop(start_desktop) -> Desktop:
    return start_desktop()


@pytest.fixture
def auto_desktop(start_desktop) -> Desktop:
    return start_desktop("--pairing", "auto")


@pytest.fixture
def new_phone():
    phones: list[phone_lib.Phone] = []

    def make(**kw) -> phone_lib.Phone:
        p = phone_lib.Phone(**kw)
        phones.append(p)
        return p

    yield make
    for p in phones:
        p.close()


@pytest.fixture
def run_phone(phone_path):
    def run(*args, input=None, timeout: float = 15.0) -> subprocess.CompletedProcess:
        return subprocess.run([str(phone_path), *map(str, args)], input=input, text=True,
                              capture_output=True, timeout=timeout)
    return run


class PhoneProcess:
    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.out = LineCollector(self.proc.stdout)

    @property
    def lines(self) -> list[str]:
        return self.out.lines

    def wait_line(self, pattern, timeout: float = 3.0, since: int = 0) -> re.Match:
        return self.out.wait_line(pattern, timeout, since)

    def write(self, text: str):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def wait(self, timeout: float = 5.0) -> int:
        status = self.proc.wait(timeout)
        self.out.thread.join(2)
        return status

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def spawn_phone(phone_path):
    spawned: list[PhoneProcess] = []

    def spawn(*args) -> PhoneProcess:
        p = PhoneProcess([str(phone_path), *map(str, args)])
        spawned.append(p)
        return p

    yield spawn
    for p in spawned:
        p.kill()
