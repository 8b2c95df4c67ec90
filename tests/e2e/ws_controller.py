"""A controller on the browser controller's WebSocket (ws://HOST:30004/controller):
what the page does, from Python, with enough control to also send what a page
never would. One JSON message per text frame; signing as on the stream transport.

    async with WsController.open(did=None, device="Web Phone") as c:
        await c.pair(desktop)                 HELLO, AUTH, the code from the desktop's
                                              log when asked, CONFIRM, the INFO answer
        seq = await c.send("PAD", value="+a") signed once paired
        msg = await c.expect("OK")            unwrapped (msg["_signed"] tells)
        await c.expect_nothing(0.5)
        await c.wait_closed()
"""

from __future__ import annotations

import asyncio
import json
import time
import uuid

import websockets.client
import websockets.exceptions

from phone import digest

WEB_PORT = 30004
ORIGIN = f"http://127.0.0.1:{WEB_PORT}"


class WsController:
    def __init__(self, ws, did: str | None, device: str, appname: str | None, seq: int = 1):
        self.ws = ws
        self.did = did or uuid.uuid4().hex
        self.device = device
        self.appname = appname
        self.seq = seq
        self.cookie = ""
        self.paired = False
        self.auth = None
        self.cid = 0

    @classmethod
    def open(cls, did=None, device="Web Phone", appname=None, origin=ORIGIN, host="127.0.0.1",
             source=None):
        """source: the local address to connect from (127.0.0.2, ...)."""
        return _Opener(cls, did, device, appname, origin, host, source)

    def message(self, op, type=0, **members) -> dict:
        msg = {"op": op, "type": type, **members, "seq": self.seq, "tstamp": int(time.time())}
        self.seq += 1
        return msg

    async def send_text(self, text):
        await self.ws.send(text)

    async def send(self, op, type=0, signed=None, **members) -> int:
        msg = self.message(op, type, **members)
        if signed is None:
            signed = self.paired
        text = json.dumps(msg, separators=(",", ":"))
        if signed:
            text = json.dumps({"sig": digest(text, self.cookie), "packet": text})
        await self.ws.send(text)
        return msg["seq"]

    async def recv(self, timeout: float = 2.0) -> dict | None:
        try:
            text = await asyncio.wait_for(self.ws.recv(), timeout)
        except asyncio.TimeoutError:
            return None
        obj = json.loads(text)
        if isinstance(obj, dict) and "sig" in obj and "packet" in obj:
            inner = json.loads(obj["packet"])
            inner["_signed"] = True
            inner["_sig_ok"] = obj["sig"] == digest(obj["packet"], self.cookie)
            return inner
        obj["_signed"] = False
        return obj

    async def expect(self, op, timeout: float = 3.0, where=None) -> dict:
        deadline = time.monotonic() + timeout
        seen = []
        while True:
            left = deadline - time.monotonic()
            assert left > 0, f"no {op} within {timeout} s; got {seen}"
            msg = await self.recv(left)
            if msg is None:
                continue
            if msg.get("op") == op and (where is None or where(msg)):
                return msg
            seen.append(msg)

    async def expect_nothing(self, timeout: float = 0.5):
        msg = await self.recv(timeout)
        assert msg is None, f"unexpected {msg}"

    async def wait_closed(self, timeout: float = 3.0) -> bool:
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline:
                await asyncio.wait_for(self.ws.recv(), deadline - time.monotonic())
        except websockets.exceptions.ConnectionClosed:
            return True
        except asyncio.TimeoutError:
            return False
        return False

    async def hello(self, **members) -> int:
        fields = {"proto": "6", "platform": "browser", "did": self.did, "sw": "1.0",
                  "srv": "srv.invalid", "device": self.device, "name": "Tester"}
        if self.appname:
            fields["appname"] = self.appname
        fields.update(members)
        return await self.send("HELLO", **{k: v for k, v in fields.items() if v is not None})

    def proof(self, code: str) -> str:
        return digest((self.auth["nonce"] + code + self.auth["timestamp"]).strip())

    async def pair(self, desktop=None, code: str | None = None, timeout: float = 4.0) -> dict:
        mark = desktop.mark() if desktop is not None else 0
        await self.hello()
        self.auth = await self.expect("AUTH")
        if self.auth.get("auto") == 0 or code is not None:
            if code is None:
                code = await asyncio.to_thread(desktop.pairing_code, self.device, 3, mark)
            await self.send("CONNECT", auth=self.proof(code))
        confirm = await self.expect("CONFIRM", timeout, where=lambda m: bool(m.get("cookie")))
        self.cookie = confirm["cookie"]
        self.cid = confirm["cid"]
        self.paired = True
        await self.expect("INFO", 2.0, where=lambda m: m.get("type") == 0)
        seq = await self.send("INFO", 1, value=["vibrate"])
        await self.expect("OK", 2.0, where=lambda m: m.get("src") == seq)
        return confirm


class _Opener:
    def __init__(self, cls, did, device, appname, origin, host, source=None):
        self.args = (cls, did, device, appname, origin, host, source)
        self.controller = None

    async def __aenter__(self) -> WsController:
        cls, did, device, appname, origin, host, source = self.args
        extra = {"local_addr": (source, 0)} if source else {}
        ws = await websockets.client.connect(f"ws://{host}:{WEB_PORT}/controller", origin=origin,
                                             open_timeout=3, max_size=None, **extra)
        self.controller = cls(ws, did, device, appname)
        return self.controller

    async def __aexit__(self, *exc):
        await self.controller.ws.close()
