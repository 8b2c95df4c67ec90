"""Discovery end to end: a phone on the other side of two wires finds the desktop by
multicast DNS (python3-zeroconf and raw queries), by the LAN broadcast, and the web
directory (a local HTTPS server) hears about it and its addresses.

Needs two wires whose far ends sit in the namespace "phone" (ctest does this):
    /work/shared/netns-run --veth 2 --split -- /usr/bin/python3 -m pytest -q tests/e2e/test_discovery.py
Without them every test here is skipped.
"""

from __future__ import annotations

import http.server
import json
import os
import re
import shutil
import socket
import ssl
import struct
import subprocess
import threading
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
PHONE = HERE / "mdns_phone.py"
CA_MAKER = HERE.parent / "unit" / "web" / "http_test_server.py"
WIRES = {1: ("10.77.1.1", "10.77.1.2"), 2: ("10.77.2.1", "10.77.2.2")}
SERVICE = "_corvane._tcp.local."


def _phone_namespace() -> bool:
    names = [n for _, n in socket.if_nameindex()]
    if "veth1-a" not in names or "veth2-a" not in names:
        return False
    return subprocess.run(["ip", "netns", "exec", "phone", "true"], capture_output=True).returncode == 0


pytestmark = pytest.mark.skipif(not _phone_namespace(),
                                reason="needs netns-run --veth 2 --split (the phone namespace)")


def phone(*args, timeout=20) -> str:
    r = subprocess.run(["ip", "netns", "exec", "phone", "/usr/bin/python3", str(PHONE), *map(str, args)],
                       capture_output=True, text=True, timeout=timeout)
    assert r.returncode == 0, r.stderr
    return r.stdout


def phone_json_lines(*args, timeout=20) -> list[dict]:
    return [json.loads(line) for line in phone(*args, timeout=timeout).splitlines() if line.startswith("{")]


def spawn_phone(*args) -> subprocess.Popen:
    p = subprocess.Popen(["ip", "netns", "exec", "phone", "/usr/bin/python3", str(PHONE), *map(str, args)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return p


def wire(k: int, up: bool):
    """Plugs or unplugs wire k at the phone's end: the desktop's side loses its carrier."""
    subprocess.run(["ip", "netns", "exec", "phone", "ip", "link", "set", f"veth{k}-b", "up" if up else "down"],
                   check=True)
    if up:
        subprocess.run(["ip", "netns", "exec", "phone", "ip", "route", "replace", "224.0.0.0/4", "dev", "veth1-b"],
                       check=False)


def answers_on(k: int, name: str, qtype: str, seconds: float = 1.1, attempts: int = 3) -> list[dict]:
    """Replies to a query on wire k (announcements heard meanwhile left out). A record
    goes out by multicast at most once a second on a wire, so a query that comes right
    after an announcement is asked again."""
    for _ in range(attempts):
        replies = phone_json_lines("query", WIRES[k][1], name, qtype, seconds)
        replies = [r for r in replies if r.get("flags", 0) & 0x8000 and r.get("id") == 0x2A2A]
        if replies:
            return replies
    return []


def wait_stderr(desktop, pattern: str, timeout: float):
    regex = re.compile(pattern, re.M)
    deadline = time.monotonic() + timeout
    while not regex.search(desktop.stderr_path.read_text(errors="replace")):
        assert time.monotonic() < deadline, f"no {pattern!r} in: {desktop.stderr_tail()}"
        time.sleep(0.05)


class Directory:
    """The vendor's directory: HTTPS on 127.0.0.1, answers every request with 200 "ok"
    (or never answers when silent) and keeps the request targets."""

    def __init__(self, tls_dir: Path):
        self.requests: list[str] = []
        self.silent = False
        self.cond = threading.Condition()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                with outer.cond:
                    outer.requests.append(self.path)
                    outer.cond.notify_all()
                if outer.silent:
                    time.sleep(8)
                    return
                body = b"ok"
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(tls_dir / "server.pem", tls_dir / "server.key")
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.host = f"127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def wait_for(self, pattern: str, timeout: float = 6.0, since: int = 0) -> str:
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for path in self.requests[since:]:
                    if regex.search(path):
                        return path
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no request matching {pattern!r}; requests: {self.requests}")
                self.cond.wait(left)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture(scope="module")
def tls_dir(tmp_path_factory) -> Path:
    d = tmp_path_factory.mktemp("ca")
    subprocess.run(["/usr/bin/python3", str(CA_MAKER), "--make-ca", str(d)], check=True, capture_output=True)
    return d


@pytest.fixture
def directory(tls_dir):
    d = Directory(tls_dir)
    yield d
    d.close()


@pytest.fixture
def discoverable(start_desktop, directory, tls_dir):
    """A desktop with the built-in responder and the local directory."""
    def start(*extra, env=None):
        desktop = start_desktop("--mdns", "builtin", "--api-host", directory.host,
                                "--ca-file", str(tls_dir / "ca.pem"), *extra, env=env)
        # Its names are answered for once probing has found them free.
        wait_stderr(desktop, r"mdns: built-in responder publishing", timeout=5)
        return desktop
    return start


def expected_texts(uid: str) -> list[str]:
    return [f"UID={uid}", "version=6", "product=Corvane Desktop", "platform=windows",
            "minversion=3", "maxversion=6"]


def uid_of(service: dict) -> str:
    return service["texts"][0][len("UID="):]


def test_a_phone_browses_and_resolves_the_desktop_on_each_wire(discoverable, directory):
    desktop = discoverable()
    started = time.monotonic()  # its names are in use from here
    first = json.loads(phone("browse", WIRES[1][1], 4))
    found_after = time.monotonic() - started
    second = json.loads(phone("browse", WIRES[2][1], 4))
    for k, result in ((1, first), (2, second)):
        assert len(result["services"]) == 1, result
        s = result["services"][0]
        assert s["name"] == f"{desktop.name}.{SERVICE}"
        assert s["port"] == 30001
        assert s["server"] == f"{desktop.name}.local."
        assert s["texts"] == expected_texts(uid_of(s))
        assert re.fullmatch(r"[0-9a-f-]{36}", uid_of(s))
        assert s["addresses"] == [WIRES[k][0]], f"wire {k}: {s}"
    assert found_after < 3.0, f"found and resolved {found_after:.2f} s after its names were in use"
    assert first["elapsed"] < 2.0
    assert second["elapsed"] < 2.0
    assert "mdns: built-in responder" in desktop.stderr_tail()


def test_each_wire_answers_with_its_own_address(discoverable):
    desktop = discoverable()
    host = f"{desktop.name}.local."
    for k in (1, 2):
        replies = answers_on(k, "_corvane._tcp.local.", "PTR")
        assert replies, f"no reply on wire {k}"
        r = replies[0]
        assert [a["type"] for a in r["answers"]] == ["PTR"]
        assert r["answers"][0]["target"] == f"{desktop.name}.{SERVICE}"
        addresses = [a["address"] for a in r["additional"] if a["type"] == "A"]
        assert addresses == [WIRES[k][0]]
        assert r["source"] == WIRES[k][0]
        a = answers_on(k, host, "A")
        assert a and a[0]["answers"][0]["address"] == WIRES[k][0]
        assert not answers_on(k, host, "AAAA", 0.5, attempts=1)


def test_an_unplugged_wire_is_dropped_and_comes_back(discoverable, directory):
    desktop = discoverable()
    both = directory.wait_for(r"action=update&.*addresses=10\.77\.1\.1%2c10\.77\.2\.1&")
    assert answers_on(2, f"{desktop.name}.local.", "A")
    mark = len(directory.requests)
    wire(2, False)
    try:
        unplugged = time.monotonic()
        wait_stderr(desktop, r"mdns: 10\.77\.2\.1 gone", timeout=10)
        directory.wait_for(r"action=update&.*addresses=10\.77\.1\.1&", timeout=10, since=mark)
        assert time.monotonic() - unplugged < 10
    finally:
        wire(2, True)
    wait_stderr(desktop, r"mdns: answering on 10\.77\.2\.1", timeout=10)
    # Plugged back: the address returns to the directory and the wire gets its own
    # announcements again.
    listener = spawn_phone("listen", WIRES[2][1], 4)
    assert listener.stdout.readline().strip() == "listening"
    mark = len(directory.requests)
    directory.wait_for(r"addresses=10\.77\.1\.1%2c10\.77\.2\.1&", timeout=10, since=mark)
    out, _ = listener.communicate(timeout=10)
    heard = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    announced = [h for h in heard if any(a["type"] == "SRV" for a in h.get("answers", []))]
    assert announced, f"no announcement on the wire plugged back: {heard}"
    assert [a["address"] for a in announced[0]["additional"] if a["type"] == "A"] == [WIRES[2][0]]
    assert both


def test_a_goodbye_leaves_on_every_wire_at_stop(discoverable):
    desktop = discoverable()
    listener = spawn_phone("listen", f"{WIRES[1][1]},{WIRES[2][1]}", 5)
    assert listener.stdout.readline().strip() == "listening"
    time.sleep(0.2)
    assert desktop.stop() == 0
    out, err = listener.communicate(timeout=10)
    heard = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    for k in (1, 2):
        goodbyes = [a for h in heard if h["local"] == WIRES[k][1] for a in h.get("answers", [])
                    if a["type"] == "PTR" and a["name"] == "_corvane._tcp.local." and a["ttl"] == 0]
        assert goodbyes, f"no goodbye on wire {k}: {heard} {err}"
        assert goodbyes[0]["target"] == f"{desktop.name}.{SERVICE}"


HOSTILE = [
    "00",                                                    # one byte
    "0000",                                                  # shorter than a header
    "000000000001000000000000c00c00010001",                  # a pointer to itself
    "00000000ffffffff00000000",                              # counts past the end
    "000000000001000000000000" + "3f" + "61" * 63 + "c00c0001",  # a long label then a loop
]


def test_empty_and_hostile_datagrams_leave_the_responder_answering(discoverable):
    desktop = discoverable()
    for packet in HOSTILE:
        phone("send", WIRES[1][1], packet)
    # A truly empty datagram, sent straight to the desktop's port.
    subprocess.run(["ip", "netns", "exec", "phone", "/usr/bin/python3", "-c",
                    "import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                    f"s.sendto(b'', ('{WIRES[1][0]}', 5353)); s.sendto(b'', ('224.0.0.251', 5353))"],
                   check=True)
    time.sleep(0.3)
    assert desktop.alive()
    for k in (1, 2):
        assert answers_on(k, "_corvane._tcp.local.", "PTR"), f"wire {k} stopped answering"


def test_discover_over_broadcast_gets_the_client_line(discoverable):
    desktop = discoverable()
    reply = json.loads(phone("discover", WIRES[1][1], "10.77.1.255", 40001, 2, "DISCOVER phone-1"))
    assert reply, "no reply to DISCOVER"
    m = re.fullmatch(r"CLIENT ([0-9a-f-]{36}) (\S+) F\n", reply["reply"])
    assert m, reply
    assert m.group(2) == desktop.name.replace(" ", "%20")
    assert reply["source"] == WIRES[1][0]
    uid = m.group(1)
    # No device identifier, this desktop excluded, or a system port: no answer.
    assert json.loads(phone("discover", WIRES[2][1], "10.77.2.255", 40002, 1, "DISCOVER")) is None
    assert json.loads(phone("discover", WIRES[2][1], "10.77.2.255", 40003, 1,
                            f"DISCOVER phone-1 other|{uid}")) is None
    assert json.loads(phone("discover", WIRES[2][1], "10.77.2.255", 999, 1, "DISCOVER phone-1")) is None
    # The other wire answers as well.
    reply = json.loads(phone("discover", WIRES[2][1], "10.77.2.255", 40004, 2, "DISCOVER phone-1"))
    assert reply and reply["reply"].startswith(f"CLIENT {uid} ")


def test_the_directory_hears_update_and_remove(discoverable, directory):
    desktop = discoverable()
    update = directory.wait_for(r"^/discovery/broadcast\?action=update&")
    m = re.fullmatch(r"/discovery/broadcast\?action=update&type=host&platform=windows&product=Corvane%20Desktop"
                     r"&UID=([0-9a-f-]{36})&addresses=10\.77\.1\.1%2c10\.77\.2\.1&name=(\S+)"
                     r"&version=6&minversion=3&maxversion=6&port=30001", update)
    assert m, update
    assert m.group(2) == desktop.name.replace(" ", "%20")
    uid = m.group(1)
    stopping = time.monotonic()
    assert desktop.stop() == 0
    assert time.monotonic() - stopping < 3.0, "the quit did not end on the directory's answer"
    directory.wait_for(rf"^/discovery/broadcast\?action=remove&type=host&UID={uid}$", timeout=1)


def test_quitting_with_a_directory_never_reached_does_not_wait(start_desktop, tls_dir):
    # A port nobody listens on: the directory never answers anything.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    desktop = start_desktop("--mdns", "off", "--api-host", f"127.0.0.1:{port}", "--ca-file", str(tls_dir / "ca.pem"))
    # Multicast DNS is off: nothing answers on the wire.
    assert not answers_on(1, "_corvane._tcp.local.", "PTR", 0.5, attempts=1)
    time.sleep(1.5)  # the first address report tries to register the desktop
    stopping = time.monotonic()
    assert desktop.stop(timeout=8) == 0
    took = time.monotonic() - stopping
    assert took < 1.5, f"quit took {took:.2f} s"
    assert "mdns: off" in desktop.stderr_tail()


def test_quitting_waits_four_seconds_for_a_directory_that_went_silent(discoverable, directory):
    desktop = discoverable()
    directory.wait_for(r"action=update&")
    time.sleep(0.3)  # its answer reaches the desktop
    directory.silent = True
    stopping = time.monotonic()
    assert desktop.stop(timeout=8) == 0
    took = time.monotonic() - stopping
    # Four seconds for the answer, then at most the stop's wait for the busy worker.
    assert 3.5 <= took <= 7.0, f"quit took {took:.2f} s"
    directory.wait_for(r"action=remove&", timeout=1)


class PrivateBus:
    """A private system bus (.address) with an avahi-daemon on it that a test may restart."""

    def __init__(self, address: str, env: dict, config: Path):
        self.address = address
        self.env = env
        self.config = config
        self.avahi = None
        self.error = ""

    def start_avahi(self) -> bool:
        self.avahi = subprocess.Popen(["/usr/sbin/avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits",
                                       "-f", str(self.config)], env=self.env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.avahi.poll() is None:
            r = subprocess.run(["avahi-browse", "-at", "-p"], env=self.env, capture_output=True, timeout=5)
            if r.returncode == 0:
                return True
            time.sleep(0.2)
        if self.avahi.poll() is None:
            self.avahi.kill()
        self.error = self.avahi.communicate()[1]
        return False

    def stop_avahi(self):
        if self.avahi and self.avahi.poll() is None:
            self.avahi.terminate()
            self.avahi.wait(5)


@pytest.fixture
def system_bus(tmp_path):
    """A private system bus and avahi-daemon in this namespace."""
    if not shutil.which("dbus-daemon") or not Path("/usr/sbin/avahi-daemon").exists():
        pytest.skip("needs Debian's dbus and avahi-daemon")
    socket_path = tmp_path / "system_bus_socket"
    config = tmp_path / "bus.conf"
    config.write_text(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket_path}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
""")
    bus = subprocess.Popen(["dbus-daemon", "--config-file", str(config), "--nofork", "--nopidfile"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 5
    while not socket_path.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    address = f"unix:path={socket_path}"
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
    avahi_conf = tmp_path / "avahi.conf"
    avahi_conf.write_text("[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=veth1-a,veth2-a\n"
                          "enable-dbus=yes\n[wide-area]\nenable-wide-area=no\n"
                          "[publish]\npublish-hinfo=no\npublish-workstation=no\npublish-aaaa-on-ipv4=no\n")
    # The pid file and socket folder of the daemon, private to this mount namespace.
    run_dir = Path("/run/avahi-daemon")
    run_dir.mkdir(exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "avahi-test", str(run_dir)], check=True)
    bus_handle = PrivateBus(address, env, avahi_conf)
    if not bus_handle.start_avahi():
        bus.kill()
        subprocess.run(["umount", str(run_dir)], check=False)
        pytest.fail(f"avahi-daemon did not come up on the private bus: {bus_handle.error}")
    yield bus_handle
    bus_handle.stop_avahi()
    bus.terminate()
    bus.wait(5)
    subprocess.run(["umount", str(run_dir)], check=False)


def test_publishing_through_avahi_daemon(start_desktop, system_bus, directory, tls_dir):
    desktop = start_desktop("--mdns", "avahi", "--api-host", directory.host, "--ca-file", str(tls_dir / "ca.pem"),
                            env={"DBUS_SYSTEM_BUS_ADDRESS": system_bus.address})
    assert "through avahi-daemon" in desktop.stderr_tail()
    for k in (1, 2):
        result = json.loads(phone("browse", WIRES[k][1], 6))
        assert len(result["services"]) == 1, result
        s = result["services"][0]
        assert s["name"] == f"{desktop.name}.{SERVICE}"
        assert s["port"] == 30001
        assert s["texts"] == expected_texts(uid_of(s))
        assert s["addresses"] == [WIRES[k][0]]
        assert result["elapsed"] < 2.0


def test_a_name_taken_on_the_network_makes_avahi_publish_another(start_desktop, system_bus, directory, tls_dir,
                                                                   tmp_path):
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=system_bus.address)
    name = socket.gethostname().split(".")[0]
    squatter = subprocess.Popen(["avahi-publish", "-s", name, "_corvane._tcp", "1234"], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        assert "Established" in squatter.stdout.readline()
        desktop = start_desktop("--mdns", "avahi", "--api-host", directory.host,
                                "--ca-file", str(tls_dir / "ca.pem"),
                                env={"DBUS_SYSTEM_BUS_ADDRESS": system_bus.address})
        assert desktop.name == name
        result = json.loads(phone("browse", WIRES[1][1], 6, 2))
        by_port = {s["port"]: s for s in result["services"]}
        assert set(by_port) == {1234, 30001}, result
        ours = by_port[30001]
        assert ours["name"] != f"{name}.{SERVICE}"
        assert ours["name"].startswith(name)
        assert ours["texts"] == expected_texts(uid_of(ours))
        assert ours["name"] == f"{name} (2).{SERVICE}"
        assert "is taken; publishing as" in desktop.stderr_tail()
        wait_stderr(desktop, rf'mdns: "{re.escape(name)} \(2\)" is in use through avahi-daemon', timeout=5)
    finally:
        squatter.terminate()
        squatter.wait(5)


def test_avahi_daemon_restarted_under_the_desktop_publishes_it_again(start_desktop, system_bus, directory, tls_dir):
    desktop = start_desktop("--mdns", "avahi", "--api-host", directory.host, "--ca-file", str(tls_dir / "ca.pem"),
                            env={"DBUS_SYSTEM_BUS_ADDRESS": system_bus.address})
    wait_stderr(desktop, r'mdns: ".*" is in use through avahi-daemon', timeout=5)
    assert len(json.loads(phone("browse", WIRES[1][1], 6))["services"]) == 1
    system_bus.stop_avahi()
    wait_stderr(desktop, r"mdns: avahi-daemon went away", timeout=5)
    restarted = time.monotonic()
    assert system_bus.start_avahi(), system_bus.error
    result = json.loads(phone("browse", WIRES[1][1], 10))
    assert time.monotonic() - restarted < 10
    assert len(result["services"]) == 1, result
    s = result["services"][0]
    assert s["name"] == f"{desktop.name}.{SERVICE}"
    assert s["texts"] == expected_texts(uid_of(s))
    assert len(re.findall(r'is in use through avahi-daemon', desktop.stderr_path.read_text())) == 2


class PhoneSideDesktop:
    """A second corvane-desktop, in the phone's namespace: another computer on the
    same two wires."""

    def __init__(self, desktop_path: Path, workdir: Path, *args):
        from conftest import Desktop
        self.desktop = Desktop(desktop_path, workdir, ("--mdns", "builtin", *args))
        self.desktop.argv = ["ip", "netns", "exec", "phone", *self.desktop.argv]

    def start(self):
        from conftest import LineCollector
        d = self.desktop
        d.stderr_path = d.workdir / "desktop.stderr"
        d._stderr = open(d.stderr_path, "wb")
        d.proc = subprocess.Popen(d.argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=d._stderr,
                                  env=d.env, cwd=d.workdir)
        d.out = LineCollector(d.proc.stdout)
        d.name = d.wait_line(r"^ready: (.*)$", 10).group(1)
        return d


@pytest.fixture
def phone_side_desktop(desktop_path, tmp_path):
    started = []

    def start(*args):
        workdir = tmp_path / f"phone-desktop{len(started)}"
        workdir.mkdir()
        p = PhoneSideDesktop(desktop_path, workdir, *args)
        started.append(p.desktop)
        return p.start()

    yield start
    for d in started:
        assert d.stop() == 0, d.stderr_tail()


def test_two_desktops_with_the_same_name_are_two_instances(discoverable, phone_side_desktop):
    first = discoverable()
    second = phone_side_desktop()
    assert second.name == first.name  # the default name: both computers share a host name
    wait_stderr(second, rf'mdns: "{re.escape(first.name)}" as .* is taken on the network; trying '
                        rf'"{re.escape(first.name)} \(2\)" as {re.escape(first.name)}-2\.local', timeout=5)
    wait_stderr(second, r"mdns: built-in responder publishing .*\(2\)", timeout=5)
    result = json.loads(phone("browse", WIRES[1][1], 6, 2))
    by_name = {s["name"]: s for s in result["services"]}
    assert set(by_name) == {f"{first.name}.{SERVICE}", f"{first.name} (2).{SERVICE}"}, result
    assert by_name[f"{first.name}.{SERVICE}"]["addresses"] == [WIRES[1][0]]
    assert by_name[f"{first.name} (2).{SERVICE}"]["addresses"] == [WIRES[1][1]]
    assert by_name[f"{first.name} (2).{SERVICE}"]["server"] == f"{first.name}-2.local."
    assert uid_of(by_name[f"{first.name}.{SERVICE}"]) != uid_of(by_name[f"{first.name} (2).{SERVICE}"])
    # The first keeps its name: nothing made it rename.
    assert "is taken" not in first.stderr_path.read_text()


def test_a_qu_question_is_answered_by_unicast(discoverable):
    desktop = discoverable()
    time.sleep(1.1)
    replies = [r for r in phone_json_lines("query", WIRES[1][1], "_corvane._tcp.local.", "PTR", 1.0, "QU")
               if r.get("flags", 0) & 0x8000 and r.get("id") == 0x2A2A]
    direct = [r for r in replies if r["dest"] == WIRES[1][1]]
    assert direct, replies
    assert direct[0]["source"] == WIRES[1][0]
    assert [a["target"] for a in direct[0]["answers"]] == [f"{desktop.name}.{SERVICE}"]


def test_a_one_shot_resolver_gets_a_direct_answer(discoverable):
    if not shutil.which("dig"):
        pytest.fail("needs dig (Debian's bind9-dnsutils)")
    desktop = discoverable()
    r = subprocess.run(["ip", "netns", "exec", "phone", "dig", "-p", "5353", f"@{WIRES[1][0]}",
                        f"{desktop.name}.local", "A", "+time=2", "+tries=1", "+norecurse"],
                       capture_output=True, text=True, timeout=10)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "status: NOERROR" in r.stdout
    answers = [line.split() for line in r.stdout.split(";; ANSWER SECTION:")[1].split("\n\n")[0].splitlines()
               if line.strip()]
    assert answers, r.stdout
    name, ttl, klass, kind, address = answers[0]
    assert name == f"{desktop.name}.local."
    assert (klass, kind, address) == ("IN", "A", WIRES[1][0])
    assert int(ttl) <= 10


def test_a_flood_of_discover_sources_leaves_a_new_phone_answered(discoverable):
    discoverable()
    # 300 on-link sources, more than the limiter remembers, each asking once.
    extra = [f"10.77.1.{i}" for i in range(10, 210)] + [f"10.77.2.{i}" for i in range(10, 110)]
    batch = "\n".join(f"addr add {a}/24 dev veth{a.split('.')[2]}-b" for a in extra) + "\n"
    subprocess.run(["ip", "netns", "exec", "phone", "ip", "-batch", "-"], input=batch, text=True, check=True)
    try:
        flood = (
            "import socket, sys\n"
            "socks = []\n"
            "for a in sys.argv[1:]:\n"
            "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
            "    s.bind((a, 40100))\n"
            "    s.sendto(b'DISCOVER flood-' + a.encode(), ('10.77.' + a.split('.')[2] + '.1', 30002))\n"
            "    socks.append(s)\n"
        )
        subprocess.run(["ip", "netns", "exec", "phone", "/usr/bin/python3", "-c", flood, *extra],
                       check=True, timeout=20)
        reply = json.loads(phone("discover", WIRES[1][1], WIRES[1][0], 40001, 2, "DISCOVER new-phone"))
        assert reply and reply["reply"].startswith("CLIENT "), reply
    finally:
        batch = "\n".join(f"addr del {a}/24 dev veth{a.split('.')[2]}-b" for a in extra) + "\n"
        subprocess.run(["ip", "netns", "exec", "phone", "ip", "-batch", "-"], input=batch, text=True, check=False)


def test_a_query_flood_draws_at_most_one_answer_a_second(discoverable):
    discoverable()
    time.sleep(1.1)
    heard = phone_json_lines("flood", WIRES[1][1], "_corvane._tcp.local.", "PTR", 3000, 2.5)
    replies = [r for r in heard if r.get("flags", 0) & 0x8000 and r.get("id") == 0x2A2A]
    # 3000 queries within 2.5 s: one answer a second on this wire, not one per query.
    assert 1 <= len(replies) <= 3, f"{len(replies)} replies"


OFF_LINK_ASK = """
import socket, sys, time
import dns.message
sys.path.insert(0, sys.argv[3])
import mdns_phone
source, name = sys.argv[1], sys.argv[2]
# One-shot: straight to the desktop's port from an ordinary port.
q = dns.message.make_query(name, "A"); q.id = 0x2B2B
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((source, 0)); s.settimeout(1.2)
s.sendto(q.to_wire(), ("10.77.1.1", 5353))
try:
    s.recvfrom(4096); print("one-shot answered")
except socket.timeout:
    print("one-shot silent")
# Multicast, from the responder port of that address.
listen = mdns_phone.group_socket("10.77.1.2")
q = dns.message.make_query("_corvane._tcp.local.", "PTR"); q.id = 0x2B2C; q.flags = 0
m = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
m.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
m.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
m.bind((source, 5353))
m.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(source))
m.sendto(q.to_wire(), ("224.0.0.251", 5353))
deadline = time.monotonic() + 1.2
answered = False
while time.monotonic() < deadline:
    listen.settimeout(max(0.01, deadline - time.monotonic()))
    try:
        data = listen.recv(65536)
    except socket.timeout:
        break
    if len(data) > 4 and data[0:2] == b"\x2b\x2c" and data[2] & 0x80:
        answered = True
print("multicast answered" if answered else "multicast silent")
"""


def test_queries_from_off_the_link_are_not_answered(discoverable):
    desktop = discoverable()
    # A routed address that is not on the wire's subnet, reachable both ways.
    subprocess.run(["ip", "netns", "exec", "phone", "ip", "addr", "add", "192.168.77.2/32", "dev", "veth1-b"],
                   check=True)
    subprocess.run(["ip", "route", "add", "192.168.77.2/32", "dev", "veth1-a"], check=True)

    def ask(source):
        r = subprocess.run(["ip", "netns", "exec", "phone", "/usr/bin/python3", "-c", OFF_LINK_ASK, source,
                            f"{desktop.name}.local", str(HERE)], capture_output=True, text=True, timeout=15)
        assert r.returncode == 0, r.stderr
        return r.stdout.split("\n")[:2]

    try:
        assert ask("192.168.77.2") == ["one-shot silent", "multicast silent"]
        # The same questions from the wire's own subnet are answered.
        assert ask(WIRES[1][1]) == ["one-shot answered", "multicast answered"]
    finally:
        subprocess.run(["ip", "route", "del", "192.168.77.2/32", "dev", "veth1-a"], check=False)
        subprocess.run(["ip", "netns", "exec", "phone", "ip", "addr", "del", "192.168.77.2/32", "dev", "veth1-b"],
                       check=False)


def test_a_spoofed_claim_for_the_name_in_use_is_answered(discoverable):
    desktop = discoverable()
    time.sleep(1.1)
    instance = f"{desktop.name}.{SERVICE}"

    def name_wire(name: str) -> bytes:
        return b"".join(bytes([len(label)]) + label.encode() for label in name.rstrip(".").split(".")) + b"\0"

    # A response with cache-flush claiming our instance for another host and port.
    rdata = struct.pack(">HHH", 0, 0, 4000) + name_wire("intruder.local.")
    wire = (struct.pack(">6H", 0, 0x8400, 0, 1, 0, 0) + name_wire(instance)
            + struct.pack(">HHIH", 33, 0x8001, 120, len(rdata)) + rdata)
    heard = phone_json_lines("claim", WIRES[1][1], wire.hex(), 1.0)
    defended = [a for h in heard if h.get("source") == WIRES[1][0] for a in h.get("answers", [])
                if a["type"] == "SRV" and a["name"] == instance]
    assert defended and defended[0]["port"] == 30001 and defended[0]["flush"], heard
    assert "is taken" not in desktop.stderr_path.read_text()
