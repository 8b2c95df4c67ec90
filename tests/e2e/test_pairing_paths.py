"""Every way a pairing request ends, on every transport, as a phone and the user meet it.

A table per transport (stream, datagram, WebSocket) x pairing path: a known phone, the
code, the user allowing it, the user denying it, a wrong code, BYE while the request
waits, the request's limit, and a phone greeting again after it paired. Each row
checks what the phone receives and what the desktop shows. The user answers from a
terminal, through the control commands (`corvane-desktop --allow DEVICE`).
"""

from __future__ import annotations

import asyncio
import subprocess
import time
import uuid

import pytest

import phone as phone_lib
import udp_phone
from ws_controller import WsController

PATHS = ["known", "code", "allow", "deny", "wrong-code", "bye", "limit", "regreet"]
TRANSPORTS = ["stream", "datagram", "websocket"]
# The request's limit in the "limit" row: short, so the row does not wait 2 minutes.
LIMIT = 2


class StreamSide:
    """A phone app on TCP."""

    def __init__(self, did, device, source=None):
        self.did, self.device, self.source = did, device, source
        self.p = phone_lib.Phone(did=did, device=device, source=source)

    def greet(self):
        self.p.hello()
        return self.p.expect("AUTH").obj

    def prove(self, code):
        self.p.connect_code(code)

    def bye(self):
        self.p.send("BYE")

    def confirmed(self, timeout=3.0):
        confirm = self.p.expect("CONFIRM", timeout, where=lambda m: bool(m.obj.get("cookie")))
        self.p.answer_info()
        return confirm

    def no_confirm(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                m = self.p.recv(deadline - time.monotonic())
            except phone_lib.ConnectionClosed:
                return
            assert m is None or m.op != "CONFIRM", m

    def bye_reason(self, timeout=3.0):
        bye = self.p.expect("BYE", timeout)
        return bye.obj.get("reason")

    def closed(self):
        return self.p.wait_closed()

    def acts(self):
        seq = self.p.send("KEY", value="a")
        self.p.expect("OK", where=lambda m: m.obj.get("src") == seq)

    def restart(self):
        """The app starts again: a new connection of the same phone."""
        self.p.close()
        self.p = phone_lib.Phone(did=self.did, device=self.device, source=self.source)

    def close(self):
        self.p.close()


class DatagramSide:
    """A phone app on UDP: its AUTH says nothing of a code, so the user allows it."""

    def __init__(self, did, device, source=udp_phone.HOST):
        self.did, self.device, self.source = did, device, source
        self.p = udp_phone.UdpPhone(did=did, device=device, source=source)

    def greet(self):
        self.p.hello()
        auth = self.p.expect("AUTH")
        self.p.nonce, self.p.hello_time = auth.args[0], auth.args[1]
        self.p.ack(auth.seq)
        return {}

    def prove(self, code):
        self.p.connect_code(code)

    def bye(self):
        self.p.send_raw("BYE")

    def confirmed(self, timeout=3.0):
        confirm = self.p.expect("CONFIRM", timeout, where=lambda d: len(d.args) == 2 and d.args[0])
        self.p.key, self.p.number = confirm.args[0], int(confirm.args[1])
        self.p.ack(confirm.seq)
        return confirm

    def no_confirm(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            d = self.p.recv(deadline - time.monotonic())
            assert d is None or d.command != "CONFIRM" or not d.args or not d.args[0], d.text

    def bye_reason(self, timeout=3.0):
        self.p.expect("BYE", timeout)
        return None  # no room for a reason in a datagram BYE

    def closed(self):
        return True  # a datagram phone has no connection to close; the list tells

    def acts(self):
        seq = self.p.send_signed("KEY a")
        self.p.expect("OK", where=lambda d: d.acked == seq)

    def restart(self):
        """The app starts again: a new port, the same phone."""
        self.p.close()
        self.p = udp_phone.UdpPhone(did=self.did, device=self.device, source=self.source)

    def close(self):
        self.p.close()


class WebSocketSide:
    """A browser on the controller socket."""

    def __init__(self, did, device, source=None):
        self.did, self.device, self.source = did, device, source
        self.loop = asyncio.new_event_loop()
        self.opener = WsController.open(did=did, device=device, source=source)
        self.c = self.run(self.opener.__aenter__())

    def run(self, coroutine):
        return self.loop.run_until_complete(coroutine)

    def greet(self):
        self.run(self.c.hello())
        self.c.auth = self.run(self.c.expect("AUTH"))
        return self.c.auth

    def prove(self, code):
        self.run(self.c.send("CONNECT", auth=self.c.proof(code)))

    def bye(self):
        self.run(self.c.send("BYE"))

    def confirmed(self, timeout=3.0):
        confirm = self.run(self.c.expect("CONFIRM", timeout, where=lambda m: bool(m.get("cookie"))))
        self.c.cookie, self.c.paired = confirm["cookie"], True
        self.run(self.c.expect("INFO", 2.0, where=lambda m: m.get("type") == 0))
        seq = self.run(self.c.send("INFO", 1, value=["vibrate"]))
        self.run(self.c.expect("OK", 2.0, where=lambda m: m.get("src") == seq))
        self.secret = confirm.get("secret", "")
        return confirm

    def no_confirm(self, timeout):
        async def watch():
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                try:
                    m = await self.c.recv(deadline - time.monotonic())
                except Exception:  # closed
                    return
                assert m is None or m.get("op") != "CONFIRM", m
        self.run(watch())

    def bye_reason(self, timeout=3.0):
        return self.run(self.c.expect("BYE", timeout)).get("reason")

    def closed(self):
        return self.run(self.c.wait_closed())

    def acts(self):
        seq = self.run(self.c.send("KEY", value="a"))
        self.run(self.c.expect("OK", where=lambda m: m.get("src") == seq))

    def restart(self):
        """The page is loaded again: a new socket of the same browser, which proves
        its secret instead of the code."""
        self.run(self.opener.__aexit__(None, None, None))
        self.opener = WsController.open(did=self.did, device=self.device, source=self.source)
        self.c = self.run(self.opener.__aenter__())

    def close(self):
        try:
            self.run(self.opener.__aexit__(None, None, None))
        finally:
            self.loop.close()


SIDES = {"stream": StreamSide, "datagram": DatagramSide, "websocket": WebSocketSide}


def control(desktop_path, desktop, *args):
    return subprocess.run([str(desktop_path), "--data-dir", str(desktop.data_dir), *args],
                          capture_output=True, text=True, timeout=10, env=desktop.env)


def wait_for_state(desktop_path, desktop, did, state, timeout=3.0):
    """Waits until --phones lists the phone in that state ("gone": not listed)."""
    deadline = time.monotonic() + timeout
    rows = []
    while time.monotonic() < deadline:
        out = control(desktop_path, desktop, "--phones")
        assert out.returncode == 0, out.stderr
        rows = [line.split("\t") for line in out.stdout.splitlines()]
        mine = [r for r in rows if r[1] == did]
        if (state == "gone" and not mine) or (mine and mine[0][3] == state):
            return mine[0] if mine else None
        time.sleep(0.1)
    raise AssertionError(f"{did} not {state}: {rows}")


def datagram_regreet(side):
    """The phone restarts on its port: HELLO with sequence 1, then counts from 2 again,
    numbers far below those the old session reached."""
    side.p.send_signed("KEY hello", seq=100)
    side.p.expect("OK", where=lambda d: d.acked == 100)
    side.p.hello(seq=1)
    side.p.next_seq = 2
    return side.confirmed()


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("transport", TRANSPORTS)
def test_pairing_path(start_desktop, desktop_path, transport, path):
    desktop = start_desktop(*(("--pairing-limit", str(LIMIT)) if path == "limit" else ()))
    did = "did-" + uuid.uuid4().hex[:12]
    device = f"{transport.capitalize()} {path}"
    side = SIDES[transport](did, device)
    try:
        if path in ("known", "regreet"):
            # Paired once by its code: known from then on.
            mark = desktop.mark()
            side.greet()
            side.prove(desktop.pairing_code(device, since=mark))
            side.confirmed()
            desktop.wait_notification(f"{device} is now connected. Click here to disconnect...",
                                      since=mark)
            wait_for_state(desktop_path, desktop, did, "connected")
            if path == "known":
                # It comes back: the desktop knows it and asks for nothing.
                side.restart()
                mark = desktop.mark()
                auth = side.greet()
                if transport == "websocket":
                    # A browser is known by its secret, proven in place of the code.
                    side.prove(side.secret)
                side.confirmed(timeout=4.0)
                assert not any(line.startswith(f"pairing code: {device}:")
                               for line in desktop.lines[mark:])
            else:
                # It greets again after a restart: a new session that works.
                if transport == "datagram":
                    datagram_regreet(side)
                else:
                    side.restart()
                    side.greet()
                    if transport == "websocket":
                        side.prove(side.secret)
                    side.confirmed(timeout=4.0)
            side.acts()
            wait_for_state(desktop_path, desktop, did, "connected")
            return

        mark = desktop.mark()
        auth = side.greet()
        if transport != "datagram":
            assert auth.get("auto") == 0  # a new phone: the desktop asks for the code
        code = desktop.pairing_code(device, since=mark)
        row = wait_for_state(desktop_path, desktop, did, "waiting")
        assert row[5] == code  # the list shows the code of a waiting phone

        if path == "code":
            side.prove(code)
            side.confirmed()
        elif path == "allow":
            out = control(desktop_path, desktop, "--allow", did)
            assert out.returncode == 0, out.stderr
            side.confirmed()
        elif path == "deny":
            out = control(desktop_path, desktop, "--deny", device)  # by name, as listed
            assert out.returncode == 0, out.stderr
            assert side.bye_reason() in ("denied", None if transport == "datagram" else "denied")
            assert side.closed()
        elif path == "wrong-code":
            side.prove("%04d" % ((int(code) + 1) % 10000))
            reason = side.bye_reason()
            assert reason == (None if transport == "datagram" else "wrong-code")
            assert side.closed()
            desktop.wait_notification(f"{device} entered a wrong pairing code.", since=mark)
        elif path == "bye":
            side.bye()
            side.no_confirm(2.0)
        elif path == "limit":
            reason = side.bye_reason(timeout=LIMIT + 3)
            assert reason == (None if transport == "datagram" else "timeout")

        if path in ("code", "allow"):
            desktop.wait_notification(f"{device} is now connected. Click here to disconnect...",
                                      since=mark)
            side.acts()
            wait_for_state(desktop_path, desktop, did, "connected")
        else:
            if transport != "datagram" or path != "bye":
                wait_for_state(desktop_path, desktop, did, "gone")
            time.sleep(0.3)
            notices = desktop.notifications(since=mark)
            # A phone that never paired was never connected, nor disconnected.
            assert not any("is now connected" in n or "has disconnected" in n for n in notices), notices
        assert desktop.alive()
    finally:
        side.close()


def test_three_phones_greeting_at_once_each_get_their_own_code(desktop):
    phones = [phone_lib.Phone(device=f"Crowd {i}") for i in range(3)]
    try:
        mark = desktop.mark()
        for p in phones:
            p.hello()
        for p in phones:
            assert p.expect("AUTH").obj["auto"] == 0
        codes = [desktop.pairing_code(f"Crowd {i}", since=mark) for i in range(3)]
        for p, code in zip(phones, codes):
            p.connect_code(code)
        for i, p in enumerate(phones):
            confirm = p.expect("CONFIRM", where=lambda m: bool(m.obj.get("cookie")))
            assert confirm.obj["cid"] in (1, 2, 3)
            desktop.wait_notification(f"Crowd {i} is now connected. Click here to disconnect...",
                                      since=mark)
    finally:
        for p in phones:
            p.close()
