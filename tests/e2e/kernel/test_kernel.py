"""The desktop's devices on a real kernel, read back as games and compositors see them.

Runs inside ../shared/vm-run (a small VM with uinput, uhid, hid-generic and evdev),
one boot for the whole file; ctest's e2e_kernel test does that:
    ../shared/vm-run -- /usr/bin/env CORVANE_KERNEL_VM=1 CORVANE_DESKTOP=... \\
        CORVANE_PHONE=... CORVANE_GAMEPAD=... /usr/bin/python3 -m pytest -q tests/e2e/kernel
Elsewhere (no such devices) every test here is skipped.

What is checked, through python3-evdev (a game's view) and `libinput debug-events`
(a compositor's view, with udevd tagging the devices as it does on a desktop):
- uinput pads: names, ids, buttons, axes, hat; present from pairing, gone after
  leaving with nothing held;
- rumble: a game's force-feedback effect reaches the phone as "VIB", capped in
  length and in rate;
- the companion (corvane-gamepad) over uhid, found by the desktop through sysfs and
  hidraw, turning the desktop's reports into its own pads;
- the uinput keyboard under the us and fr layouts, read back as evdev key codes; a
  held key pressed once and released once;
- relative pointer moves and centring as libinput reports them.
"""

from __future__ import annotations

import glob
import json
import os
import re
import select
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

pytestmark = pytest.mark.skipif(os.environ.get("CORVANE_KERNEL_VM") != "1" or not os.path.exists("/dev/uinput"),
                                reason="needs the kernel devices of ../shared/vm-run (CORVANE_KERNEL_VM=1)")

import evdev  # noqa: E402
import phone as phone_lib  # noqa: E402
from evdev import ecodes as e  # noqa: E402
from evdev import ff  # noqa: E402
from test_gamepad import WebServer, wait_for as host_wait_for  # noqa: E402

PROFILE = {"defaultcontroller": "2button",
           "native": {"type": "simpleonly"},
           "keybindings": {"a": {"key": "space", "native": 0},        # button 1: BTN_SOUTH
                           "b": {"key": "b", "native": 9},            # button 10: BTN_THUMBL
                           "right": {"key": "right", "native": 129},  # X to +127
                           "down": {"key": "down", "native": 131},    # Y to +127
                           "up": {"key": "up", "native": 11}}}        # button 12: hat up
KEYS = {"defaultcontroller": "2button",
        "keybindings": {"k1": {"key": "a"}, "k2": {"key": "q"}, "k3": {"key": "z"},
                        "k4": {"key": "m"}, "k5": {"key": "w"}, "k6": {"key": "space"}}}


# ---------------------------------------------------------------------------
# Helpers.

def wait_for(check, what: str, timeout: float = 8.0, seen=lambda: None):
    # Under emulation everything takes longer than on the host: a longer default.
    return host_wait_for(check, what, timeout, seen)


def event_paths() -> list[str]:
    """The event nodes there are now. evdev.list_devices() stats each node after
    finding it and fails when one goes in between, which is just what the tests that
    wait for a pad to go see; a node gone before it is opened is skipped below."""
    return sorted(glob.glob("/dev/input/event*"))


def device_named(name: str):
    for path in event_paths():
        try:
            d = evdev.InputDevice(path)
        except OSError:
            continue
        if d.name == name:
            return d
        d.close()
    return None


def names() -> list[str]:
    out = []
    for path in event_paths():
        try:
            d = evdev.InputDevice(path)
            out.append(d.name)
            d.close()
        except OSError:
            pass
    return out


def drain(dev, timeout: float = 0.3) -> list:
    """Events the device has, until it stays quiet for timeout."""
    out = []
    while select.select([dev.fd], [], [], timeout)[0]:
        try:
            out += list(dev.read())
        except BlockingIOError:
            break
    return out


def collect(dev, seconds: float) -> list:
    """Every event for this long, read as it comes so the kernel's buffer never overflows."""
    out = []
    end = time.monotonic() + seconds
    while (left := end - time.monotonic()) > 0:
        if select.select([dev.fd], [], [], left)[0]:
            try:
                out += list(dev.read())
            except BlockingIOError:
                pass
    return out


def paired_phone(web, did: str) -> phone_lib.Phone:
    p = phone_lib.Phone(did=did, srv=web.host)
    p.pair()
    return p


def push(p: phone_lib.Phone, game: str):
    p.send("PUSH", id=game, mode="URL", url="http://games.invalid/" + game)
    p.expect("SPD", timeout=10)


# Everything is slow under emulation: the desktop gets this long to start and stop.
PATIENCE = 90.0


@pytest.fixture
def start(start_desktop):
    def run(*args, **kw):
        return start_desktop(*args, timeout=PATIENCE, **kw)
    return run


@pytest.fixture(scope="module")
def web(tmp_path_factory):
    files = tmp_path_factory.mktemp("files")
    (files / "binding.padgame").write_text(json.dumps(PROFILE))
    (files / "binding.keygame").write_text(json.dumps(KEYS))
    server = WebServer(files)
    yield server
    server.close()


@pytest.fixture
def phones():
    made: list[phone_lib.Phone] = []
    yield made
    for p in made:
        p.close()


@pytest.fixture(scope="session")
def udev():
    """udevd on a private /run, so libinput finds its devices tagged as on a desktop."""
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True)
    env = dict(os.environ, SYSTEMD_IGNORE_CHROOT="1")
    daemon = subprocess.Popen(["/lib/systemd/systemd-udevd"], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: os.path.exists("/run/udev/control"), "udevd's control socket", 30)
    # Only the devices made from here on matter: udevd sees them as they appear.
    yield env
    daemon.send_signal(signal.SIGTERM)
    daemon.wait(10)


def wait_tagged(dev):
    """Until udevd has recorded the device as an input device, as libinput requires."""
    rdev = os.stat(dev.path).st_rdev
    db = Path(f"/run/udev/data/c{os.major(rdev)}:{os.minor(rdev)}")
    wait_for(lambda: db.exists() and "E:ID_INPUT=1" in db.read_text(), f"udev's record of {dev.name}", 30)


class DebugEvents:
    """`libinput debug-events` on some device nodes, its lines collected."""

    def __init__(self, env, nodes: list[str]):
        argv = ["stdbuf", "-oL", "libinput", "debug-events"]
        for n in nodes:
            argv += ["--device", n]
        self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        os.set_blocking(self.proc.stdout.fileno(), False)
        self.lines: list[str] = []
        self.wait(lambda: len([x for x in self.lines if "DEVICE_ADDED" in x]) >= len(nodes), "DEVICE_ADDED")

    def poll(self):
        while select.select([self.proc.stdout], [], [], 0.05)[0]:
            chunk = self.proc.stdout.read()
            if not chunk:
                break
            self.lines += chunk.splitlines()

    def wait(self, check, what: str, timeout: float = 10.0):
        def step():
            self.poll()
            return check()
        return wait_for(step, what, timeout, lambda: self.lines[-10:])

    def close(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(5)


# ---------------------------------------------------------------------------
# Pads.

def test_pads_exist_from_pairing_follow_the_phone_rumble_and_go_with_nothing_held(start, web, phones):
    desktop = start("--pairing", "auto", "--web-host", web.host, "--gamepad", "uinput")
    assert "gamepad: uinput" in desktop.stderr_tail()
    assert device_named("Corvane Pad 1") is None

    p = paired_phone(web, "pad-1")
    phones.append(p)
    # A game that looks for controllers only when it starts finds the pad now,
    # before the phone has pressed anything.
    pad = wait_for(lambda: device_named("Corvane Pad 1"), "Corvane Pad 1 after pairing", 5, names)
    assert (pad.info.bustype, pad.info.vendor, pad.info.product, pad.info.version) == (0x06, 0x90FF, 0xBAC4, 1)
    assert pad.phys == "corvane/pad1"
    caps = pad.capabilities()
    for code in (e.BTN_SOUTH, e.BTN_EAST, e.BTN_NORTH, e.BTN_WEST, e.BTN_TL, e.BTN_TR, e.BTN_SELECT,
                 e.BTN_START, e.BTN_MODE, e.BTN_THUMBL, e.BTN_THUMBR, e.BTN_TL2):
        assert code in caps[e.EV_KEY], code
    axes = dict(caps[e.EV_ABS])
    assert axes[e.ABS_X].min == -32768 and axes[e.ABS_X].max == 32767
    assert axes[e.ABS_Z].max == 255 and axes[e.ABS_HAT0X].min == -1
    assert e.FF_RUMBLE in caps[e.EV_FF]
    assert pad.active_keys() == []

    push(p, "padgame")
    for token in ("+a", "+b", "+right", "+down", "+up"):
        p.send("PAD", value=token)
    wait_for(lambda: set(pad.active_keys()) == {e.BTN_SOUTH, e.BTN_THUMBL}
             and pad.absinfo(e.ABS_X).value == 32767 and pad.absinfo(e.ABS_Y).value == 32767
             and pad.absinfo(e.ABS_HAT0Y).value == -1, "buttons, stick and hat",
             seen=lambda: (pad.active_keys(), pad.absinfo(e.ABS_X), pad.absinfo(e.ABS_HAT0Y)))
    p.send("PAD", value="-b")
    wait_for(lambda: set(pad.active_keys()) == {e.BTN_SOUTH}, "b let go", seen=pad.active_keys)
    drain(pad, 0.2)

    # A game's rumble vibrates the phone. A minute-long effect is cut to the cap; a
    # game replaying it every frame vibrates the phone at most once per gap.
    play(pad, 300)
    assert vibrations(p, 1.0) == [300]
    for _ in range(5):
        play(pad, 60000)
    assert vibrations(p, 0.2) == [2000]
    time.sleep(0.3)
    play(pad, 60000)
    assert vibrations(p, 1.0) == [2000]
    drain(pad, 0.1)

    # The phone goes to the background holding a, the stick and the hat: the pad
    # lets go of everything.
    p.send("NOTIFY", event="background")
    wait_for(lambda: pad.active_keys() == [] and pad.absinfo(e.ABS_X).value == 0
             and pad.absinfo(e.ABS_Y).value == 0 and pad.absinfo(e.ABS_HAT0Y).value == 0,
             "everything let go", seen=lambda: (pad.active_keys(), pad.absinfo(e.ABS_X)))
    p.send("NOTIFY", event="resume")
    p.send("PAD", value="+a")
    p.send("PAD", value="+right")
    wait_for(lambda: pad.active_keys() == [e.BTN_SOUTH] and pad.absinfo(e.ABS_X).value == 32767, "held again")
    drain(pad, 0.1)

    # It leaves holding them: the same release, then the pad goes. (What was queued
    # for a reader when the kernel removes a device is not delivered, so only the
    # events read before then are checked: none presses anything.)
    p.send("BYE")
    events = []
    gone = False
    deadline = time.monotonic() + 8
    while not gone and time.monotonic() < deadline:
        try:
            if select.select([pad.fd], [], [], 0.2)[0]:
                events += list(pad.read())
        except OSError:
            gone = True
        if device_named("Corvane Pad 1") is None and not select.select([pad.fd], [], [], 0)[0]:
            gone = True
    assert gone, "Corvane Pad 1 stayed after the phone left"
    assert not [ev for ev in events if ev.type == e.EV_KEY and ev.value != 0], events
    assert not [ev for ev in events if ev.type == e.EV_ABS and ev.value != 0], events
    assert "Corvane Pad 1" not in names()
    assert desktop.stop(PATIENCE) == 0


def play(pad, length_ms: int, strong: int = 0xC000) -> int:
    effect = ff.Effect(e.FF_RUMBLE, -1, 0, ff.Trigger(0, 0), ff.Replay(length_ms, 0),
                       ff.EffectType(ff_rumble_effect=ff.Rumble(strong_magnitude=strong, weak_magnitude=0)))
    effect_id = pad.upload_effect(effect)
    pad.write(e.EV_FF, effect_id, 1)
    return effect_id


def vibrations(p: phone_lib.Phone, timeout: float) -> list[int]:
    out = []
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        m = p.recv(max(0.05, end - time.monotonic()))
        if m is not None and m.op == "VIB":
            out.append(m.obj["duration"])
    return out


def hidraw_of_companion() -> str | None:
    """The hidraw node whose HID device has the companion's ids, found through sysfs."""
    base = Path("/sys/class/hidraw")
    for entry in sorted(base.iterdir()) if base.exists() else []:
        uevent = (entry / "device" / "uevent").read_text()
        if "HID_ID=0006:000090FF:0000BACC" in uevent:
            return "/dev/" + entry.name
    return None


def test_the_companion_over_uhid_gets_the_desktops_reports_and_sends_rumble(start, web, phones):
    companion_path = os.environ["CORVANE_GAMEPAD"]
    companion = subprocess.Popen([companion_path], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        node = wait_for(hidraw_of_companion, "the companion's hidraw node", 5)
        desktop = start("--pairing", "auto", "--web-host", web.host, "--gamepad", "hid")
        err = desktop.stderr_tail()
        assert f"gamepad: hid ({node})" in err, err
        p = paired_phone(web, "companion-1")
        phones.append(p)
        # The desktop's join report went through hidraw and uhid: the companion made the pad.
        pad = wait_for(lambda: device_named("Corvane Pad 1"), "the companion's pad", 5, names)
        push(p, "padgame")
        p.send("PAD", value="+a")
        p.send("PAD", value="+right")
        wait_for(lambda: pad.active_keys() == [e.BTN_SOUTH] and pad.absinfo(e.ABS_X).value == 32767,
                 "a and right on the companion's pad", seen=pad.active_keys)
        play(pad, 450)
        assert vibrations(p, 1.5) == [450]
        p.send("BYE")
        wait_for(lambda: "Corvane Pad 1" not in names(), "the pad gone after BYE", 5, names)
        assert desktop.stop(PATIENCE) == 0
    finally:
        companion.send_signal(signal.SIGTERM)
        companion.wait(5)
    assert companion.returncode == 0, companion.stderr.read()


# ---------------------------------------------------------------------------
# Keyboard.

def key_events(dev) -> list[tuple[int, int]]:
    return [(ev.code, ev.value) for ev in drain(dev, 0.5) if ev.type == e.EV_KEY]


@pytest.mark.parametrize("layout, expected", [
    # a, q, z, m, w by the letter they type: on a French keyboard a sits where US q
    # is, z where w is, m right of l.
    ("us", [e.KEY_A, e.KEY_Q, e.KEY_Z, e.KEY_M, e.KEY_W]),
    ("fr", [e.KEY_Q, e.KEY_A, e.KEY_W, e.KEY_SEMICOLON, e.KEY_Z]),
])
def test_bindings_type_their_letter_on_the_sessions_layout_and_held_keys_go_down_once(start, web, phones, layout, expected):
    desktop = start("--pairing", "auto", "--web-host", web.host, "--input", "uinput", input_file=False,
                            env={"XKB_DEFAULT_LAYOUT": layout, "XKB_DEFAULT_VARIANT": ""})
    keyboard = wait_for(lambda: device_named("Corvane virtual keyboard"), "the virtual keyboard", 5, names)
    p = paired_phone(web, "keys-" + layout)
    phones.append(p)
    push(p, "keygame")
    drain(keyboard, 0.2)
    for control in ("k1", "k2", "k3", "k4", "k5"):
        p.send("PAD", value=control)  # no state: a tap
    got = wait_for(lambda: key_events(keyboard) or None, "key events")
    got += key_events(keyboard)
    taps = []
    for code in expected:
        taps += [(code, 1), (code, 0)]
    assert got == taps, (layout, got)

    # A held key is pressed once and released once: the kernel's own repeats
    # (value 2) are what holding gives, the desktop adds no further presses.
    p.send("PAD", value="+k6")
    held = collect(keyboard, 1.5)  # many ticks of the desktop's repeat timer
    p.send("PAD", value="-k6")
    events = [(ev.code, ev.value) for ev in held + drain(keyboard, 1.0) if ev.type == e.EV_KEY]
    assert [x for x in events if x[1] != 2] == [(e.KEY_SPACE, 1), (e.KEY_SPACE, 0)], events
    assert desktop.stop(PATIENCE) == 0


# ---------------------------------------------------------------------------
# Pointer.

def test_phone_moves_are_relative_and_centring_absolute_as_libinput_sees_them(udev, start, phones):
    # A Wayland session whose Xwayland sets DISPLAY too: uinput is the default, as
    # XTest would reach only X11 windows and never move the real pointer.
    desktop = start("--pairing", "auto", input_file=False, env={"XDG_SESSION_TYPE": "wayland", "DISPLAY": ":97"})
    assert "input: uinput\n" in desktop.stderr_tail(), desktop.stderr_tail()
    mouse = wait_for(lambda: device_named("Corvane virtual mouse"), "the virtual mouse", 5, names)
    pointer = wait_for(lambda: device_named("Corvane virtual pointer"), "the virtual pointer", 5, names)
    wait_tagged(mouse)
    wait_tagged(pointer)
    debug = DebugEvents(udev, [mouse.path, pointer.path])
    try:
        p = phone_lib.Phone(did="pointer-1")
        phones.append(p)
        p.pair()
        p.send("MOU", event="mot", x=5, y=-3)
        p.send("MOU", event="mot", x=-12, y=7)
        motion = re.compile(r"POINTER_MOTION\s.*\(\s*([-+]?\d+\.\d+)/\s*([-+]?\d+\.\d+)\s*\)")

        def moves():
            return [(float(m.group(1)), float(m.group(2))) for m in map(motion.search, debug.lines) if m]
        got = debug.wait(lambda: moves() if len(moves()) >= 2 else None, "two relative motions")
        # The unaccelerated deltas are the phone's own: no walk from a guessed cursor.
        assert got == [(5.0, -3.0), (-12.0, 7.0)], debug.lines
        assert not any("POINTER_MOTION_ABSOLUTE" in x for x in debug.lines), debug.lines

        p.send("MOU", event="mot", x=-1, y=-1)  # centre
        absolute = re.compile(r"POINTER_MOTION_ABSOLUTE\s.*?([-+]?\d+\.\d+)/\s*([-+]?\d+\.\d+)")
        m = debug.wait(lambda: next(filter(None, map(absolute.search, debug.lines)), None), "the centring")
        assert abs(float(m.group(1)) - 50.0) < 0.5 and abs(float(m.group(2)) - 50.0) < 0.5, m.group(0)
    finally:
        debug.close()
    assert desktop.stop(PATIENCE) == 0
