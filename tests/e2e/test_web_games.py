"""Starting games from a phone, end to end, with the vendor's services stood in by
local servers: the game-opening page and the binding profiles over plain HTTP on the
controller's server host, the game directory and analytics over HTTPS with a test CA
the desktop is told to trust (--ca-file).

Run inside the private network namespace (ctest does this):
    /work/shared/netns-run -- /usr/bin/python3 -m pytest -q tests/e2e/test_web_games.py
"""

from __future__ import annotations

import json
import re
import ssl
import subprocess
import time
import urllib.request
from pathlib import Path

import pytest

SERVER = Path(__file__).resolve().parents[1] / "unit" / "web" / "http_test_server.py"
TOKEN = "0123456789abcdef0123456789abcdef"
PROFILE = {"defaultcontroller": "2button", "keybindings": {"a": {"key": "space"}}}
SPACE_DOWN = re.compile(r"^key vk=0x20 scan=0x39 up=0 ")
SPACE_UP = re.compile(r"^key vk=0x20 scan=0x39 up=1 ")


class WebServer:
    """http_test_server.py on 127.0.0.1; stopped by its process id."""

    def __init__(self, files: Path, tls_dir: Path | None = None):
        argv = ["/usr/bin/python3", str(SERVER), "--files", str(files)]
        if tls_dir:
            argv += ["--tls", str(tls_dir)]
        self.tls_dir = tls_dir
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        assert line.startswith("PORT "), f"test server did not start: {line!r}"
        self.port = int(line.split()[1])
        self.host = f"127.0.0.1:{self.port}"

    def log(self) -> list[str]:
        scheme = "https" if self.tls_dir else "http"
        context = ssl.create_default_context(cafile=str(self.tls_dir / "ca.pem")) if self.tls_dir else None
        with urllib.request.urlopen(f"{scheme}://{self.host}/log", timeout=3, context=context) as r:
            return r.read().decode().splitlines()

    def wait_for(self, pattern: str, timeout: float = 5.0) -> str:
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            for line in self.log():
                if regex.search(line):
                    return line
            if time.monotonic() > deadline:
                raise AssertionError(f"no request matching {pattern!r}; requests: {self.log()}")
            time.sleep(0.1)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(5)


@pytest.fixture
def services(tmp_path):
    """(plain server for the controller's host, TLS server for the vendor's hosts, CA file)."""
    files = tmp_path / "files"
    files.mkdir()
    (files / "binding.space").write_text(json.dumps(PROFILE))
    ca = tmp_path / "ca"
    subprocess.run(["/usr/bin/python3", str(SERVER), "--make-ca", str(ca)], check=True)
    plain = WebServer(files)
    secure = WebServer(files, ca)
    yield plain, secure, ca / "ca.pem", files
    plain.close()
    secure.close()


def start_with_services(start_desktop, plain, secure, ca_file):
    return start_desktop("--pairing", "auto",
                         "--web-host", plain.host,
                         "--api-host", secure.host,
                         "--analytics-host", secure.host,
                         "--analytics-token", TOKEN,
                         "--ca-file", str(ca_file))


def launches(desktop) -> list[dict]:
    if not desktop.launch_file.exists():
        return []
    return [json.loads(line) for line in desktop.launch_file.read_text().splitlines()]


def input_lines(desktop) -> list[str]:
    return desktop.input_file.read_text().splitlines() if desktop.input_file.exists() else []


def received(lines, op: str) -> list[dict]:
    out = []
    for line in lines:
        if line.startswith("recv signed "):
            msg = json.loads(line[len("recv signed "):])
            if msg.get("op") == op:
                out.append(msg)
    return out


def test_a_pushed_web_game_is_launched_and_its_bindings_drive_the_keys(
        services, start_desktop, spawn_phone, run_phone):
    plain, secure, ca_file, _ = services
    desktop = start_with_services(start_desktop, plain, secure, ca_file)

    first = spawn_phone("--did", "phone-a", "--srv", plain.host,
                        "--send", "PUSH space URL http://games.invalid/space?lvl=2",
                        "--send", "WAIT 1.5",
                        "--send", "PAD +a",
                        "--send", "PAD -a",
                        "--wait", "15")
    deadline = time.monotonic() + 10
    while sum(l.startswith('send signed {"op":"PAD"') for l in first.lines) < 2:
        assert time.monotonic() < deadline, f"the phone did not send its presses: {first.lines}"
        time.sleep(0.1)

    # The game opened through the game-opening page, in the system's handler.
    desktop.wait_notification("Launching http://games.invalid/space?lvl=2...", timeout=5)
    assert launches(desktop) == [{
        "action": "open",
        "address": f"http://{plain.host}/live/open?dest=http%3a//games.invalid/space%3flvl%3d2"}]
    # The bindings came from the controller's server host...
    plain.wait_for(r"^/api/binding/space$")
    # ...and the press of "a" came out as the bound key, down then up.
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        lines = input_lines(desktop)
        if any(SPACE_UP.search(l) for l in lines):
            break
        time.sleep(0.1)
    lines = input_lines(desktop)
    downs = [i for i, l in enumerate(lines) if SPACE_DOWN.search(l)]
    ups = [i for i, l in enumerate(lines) if SPACE_UP.search(l)]
    assert downs and ups and downs[0] < ups[-1], f"no space press in the input record: {lines}"

    # A second phone asking for another game is told someone is playing.
    second = run_phone("--did", "phone-b", "--srv", plain.host,
                       "--send", "PUSH other URL http://games.invalid/other", "--wait", "1")
    assert second.returncode == 0, second.stdout + second.stderr
    dialogs = received(second.stdout.splitlines(), "DLG")
    assert [d["key"] for d in dialogs] == ["gameactive"], second.stdout
    assert dialogs[0]["title"] == "Oops!"
    assert len(launches(desktop)) == 1
    assert "/api/binding/other" not in plain.log()

    # The vendor's services over HTTPS, trusted through --ca-file: the directory was
    # asked for, and the controller's connection was reported.
    secure.wait_for(r"^/desktop/windows/directory$")
    connect = secure.wait_for(r"^/a/\?token=" + TOKEN + r"&event=DeviceConnect&")
    assert "&mobile=phone-a&" in connect


def test_a_native_game_from_the_directory_starts_from_its_registry_folder(
        services, start_desktop, run_phone, tmp_path):
    plain, secure, ca_file, files = services
    game_dir = tmp_path / "Chess Game"
    game_dir.mkdir()
    program = game_dir / "chess.bin"
    program.write_text("#!/bin/true\n")
    program.chmod(0o755)
    (files / "directory.json").write_text(json.dumps({"data": [
        {"id": "chess", "name": "Grand Chess", "file": "chess.bin", "key": "Folder",
         "path": "Software\\Missing\\Chess", "paths": ["Software\\Games\\Chess"]},
        {"id": "broken", "name": "Broken", "file": "x.bin", "key": "Folder", "path": "Software\\Nope"},
    ]}))
    desktop = start_with_services(start_desktop, plain, secure, ca_file)
    (desktop.config_dir / "HKEY_LOCAL_MACHINE.reg").write_text(
        "[Software\\Games\\Chess]\n\"Folder\"=\"%s\"\n" % str(game_dir).replace("\\", "\\\\"))

    # The directory arrives over HTTPS about a second after start; its first load is
    # reported with the installed games (none yet: the main key path is looked at only).
    directory_event = secure.wait_for(r"&event=Directory&", timeout=6)
    assert directory_event.endswith("&devices=EMPTY&name=NONE"), directory_event

    result = run_phone("--did", "phone-n", "--srv", plain.host,
                       "--send", "PUSH chess native chess.bin",
                       # A controller starts at most one game a second.
                       "--send", "WAIT 1.1",
                       "--send", "PUSH broken native x.bin",
                       "--wait", "0.5")
    assert result.returncode == 0, result.stdout + result.stderr
    desktop.wait_notification("Launching Grand Chess...", timeout=3)
    assert launches(desktop) == [{"action": "spawn", "argv": [str(program)], "cwd": str(game_dir)}]
    # The same controller owns the game, so its second PUSH is taken: not found.
    dialogs = received(result.stdout.splitlines(), "DLG")
    assert [(d["key"], d["body"]) for d in dialogs] == [
        ("failedlaunch", "We couldn't find Broken. Please launch the game then start using Corvane.")]


class StallingServer:
    """Accepts TCP connections and never says a word: a captive portal or a middlebox
    standing in for the vendor's HTTPS host."""

    def __init__(self):
        import socket
        import threading
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.host = f"127.0.0.1:{self.listener.getsockname()[1]}"
        self.held = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.held.append(conn)

    def close(self):
        self.listener.close()
        for c in self.held:
            c.close()


def test_a_stalled_vendor_host_does_not_hold_up_the_binding_download(services, start_desktop, spawn_phone):
    plain, _, ca_file, _ = services
    stalling = StallingServer()
    try:
        desktop = start_desktop("--pairing", "auto", "--web-host", plain.host, "--api-host", stalling.host,
                                "--analytics-host", stalling.host, "--analytics-token", TOKEN,
                                "--ca-file", str(ca_file))
        pushed = time.monotonic()
        spawn_phone("--did", "phone-a", "--srv", plain.host,
                    "--send", "PUSH space URL http://games.invalid/space", "--wait", "25")
        # The connection report and the directory go to the stalled host first; the
        # binding download behind them still arrives well within its deadline.
        plain.wait_for(r"^/api/binding/space$", timeout=20)
        assert time.monotonic() - pushed < 20
        assert stalling.held, "the desktop never tried the stalled host"
        time.sleep(0.5)
        given_up = [line for line in desktop.stderr_path.read_text(errors="replace").splitlines()
                    if "web: request to" in line]
        assert len(given_up) == 1, given_up
        assert stalling.host in given_up[0]
    finally:
        stalling.close()
