"""A small phone for the end-to-end tests: the controller side of the TCP link.

Everything a test needs to talk to the desktop on TCP 30001 the way a phone app
does, with enough control to also send what a phone never would.

Framing (pure functions, no sockets)
    frame(payload: bytes|str) -> bytes        one frame: C0, escaped 16-bit length,
                                               escaped payload, C0
    escape(data: bytes) -> bytes              the SLIP escapes (C0 -> DB DC, DB -> DB DD)
    FrameReader().feed(data) -> [bytes]       incremental decoder of the desktop's frames
    json_bytes(obj) -> bytes                  compact JSON; str values may carry raw
                                               bytes as surrogate escapes (see raw_text)
    raw_text(b: bytes) -> str                 a str that json_bytes writes back as b
    digest(text: bytes|str, key='') -> str    SHA-1 hex of text followed by key
    sign(packet: bytes|str, key) -> bytes     the signed envelope {"sig":..,"packet":..}

Phone (one TCP connection; a new Phone is a new port)
    Phone(did=None, device='Test Phone', proto=6, name='Tester', appname=None,
          sw='2.0', srv='srv.invalid', platform='android', seq=1, info=None,
          recv_buffer=None, connect_now=True)
        did defaults to a fresh unique identifier; pass the same did to act as the
        same phone on a later connection.
    .connect() -> self                        opens the connection (done by the
                                               constructor unless connect_now=False)
    .send_raw(bytes)                          bytes as they are
    .send_frame(payload)                      one frame around payload
    .send_obj(obj)                            one frame with the JSON of obj, untouched
    .message(op, type=0, **members) -> dict   a message with "seq" (next own
                                               sequence) and "tstamp" added
    .send(op, type=0, signed=None, sign_key=None, **members) -> seq
        sends a message; signed=None signs it once paired, True/False force it;
        sign_key overrides the session key used for signing.
    .hello(**members) -> seq                  HELLO with the phone's fields; a member
                                               given as None is left out
    .connect_code(code) -> seq                CONNECT with the proof of code
    .proof(code) -> str                       SHA-1 of nonce + code + hello time
    .pair(desktop=None, code=None, answer_info=True) -> Message (the CONFIRM)
        HELLO, AUTH, CONNECT when the desktop asks for a code (the code is read
        from desktop.pairing_code() unless given), CONFIRM with a cookie; then,
        for protocols 5 and 6, answers the INFO request so that the link is quiet.
    .recv(timeout=2.0) -> Message | None      next message, None on time-out;
                                               raises ConnectionClosed at the end
    .expect(op=None, timeout=3.0, where=None) -> Message
        first message with that "op" (and where(msg) true); others are kept in
        .skipped. Fails the test on time-out or close.
    .expect_nothing(timeout=0.5, op=None)     fails if a message (with that op) arrives
    .wait_closed(timeout=3.0) -> bool         True once the desktop has closed the
                                               connection; messages meanwhile go to
                                               .skipped
    .close()
    Attributes: auth (the AUTH Message), nonce, timestamp, cookie, cid, paired,
    local_port, closed, skipped, next_seq.

Message (what recv returns)
    .obj       the decoded message (the packet when it came signed)
    .payload   the frame payload as received
    .signed    True when it came in the signed envelope
    .sig_ok    for signed messages: whether the signature matched the cookie
    .packet    the packet text of a signed message
    .op, .type, .seq   shortcuts into obj ("op" is None for the empty frame)
"""

from __future__ import annotations

import hashlib
import json
import select
import socket
import time
import uuid
from dataclasses import dataclass, field

STREAM_PORT = 30001
HOST = "127.0.0.1"

DELIM = 0xC0
ESC = 0xDB
ESC_DELIM = 0xDC
ESC_ESC = 0xDD


class ConnectionClosed(Exception):
    """The desktop closed the connection."""


# --- framing ---------------------------------------------------------------

def escape(data: bytes) -> bytes:
    out = bytearray()
    for b in data:
        if b == DELIM:
            out += bytes((ESC, ESC_DELIM))
        elif b == ESC:
            out += bytes((ESC, ESC_ESC))
        else:
            out.append(b)
    return bytes(out)


def frame(payload, length: int | None = None) -> bytes:
    """Frames payload; length overrides the declared length (for broken frames)."""
    if isinstance(payload, str):
        payload = payload.encode("utf-8", "surrogateescape")
    n = len(payload) if length is None else length
    return bytes((DELIM,)) + escape(n.to_bytes(2, "big")) + escape(payload) + bytes((DELIM,))


class FrameReader:
    """Decodes the desktop's frames across reads (state kept between feeds)."""

    def __init__(self):
        self.state = 0
        self.escaped = False
        self.high = 0
        self.remaining = 0
        self.payload = bytearray()
        self.dropped = 0  # frames whose closing delimiter came early

    def feed(self, data: bytes) -> list[bytes]:
        frames = []
        for b in data:
            if b == DELIM:
                self.escaped = False
                if self.state == 3:
                    if self.remaining == 0:
                        frames.append(bytes(self.payload))
                    else:
                        self.dropped += 1
                    self.state = 0
                elif self.state == 0:
                    self.state = 1
                continue
            if self.escaped:
                self.escaped = False
                if b == ESC_DELIM:
                    b = DELIM
                elif b == ESC_ESC:
                    b = ESC
                else:
                    raise AssertionError(f"desktop sent DB {b:02X}, not a valid escape")
            elif b == ESC:
                self.escaped = True
                continue
            if self.state == 1:
                self.high = b
                self.state = 2
            elif self.state == 2:
                self.remaining = self.high * 256 + b
                self.payload = bytearray()
                self.state = 3 if self.remaining else 0
                if self.remaining == 0:
                    frames.append(b"")
            elif self.state == 3:
                if self.remaining == 0:
                    raise AssertionError("desktop sent a payload longer than its declared length")
                self.payload.append(b)
                self.remaining -= 1
        return frames


# --- JSON and signing ------------------------------------------------------

def raw_text(b: bytes) -> str:
    """A str standing for arbitrary bytes (json_bytes writes them back unchanged)."""
    return b.decode("utf-8", "surrogateescape")


def json_bytes(obj) -> bytes:
    text = json.dumps(obj, separators=(",", ":"), ensure_ascii=False)
    return text.encode("utf-8", "surrogateescape")


def digest(text, key: str = "") -> str:
    if isinstance(text, str):
        text = text.encode("utf-8", "surrogateescape")
    return hashlib.sha1(text + key.encode("utf-8", "surrogateescape")).hexdigest()


def sign(packet, key: str) -> bytes:
    if isinstance(packet, bytes):
        packet = raw_text(packet)
    return json_bytes({"sig": digest(packet, key), "packet": packet})


@dataclass
class Message:
    payload: bytes
    obj: dict
    signed: bool = False
    sig_ok: bool | None = None
    packet: str | None = None

    @property
    def op(self):
        return self.obj.get("op")

    @property
    def type(self):
        return self.obj.get("type")

    @property
    def seq(self):
        return self.obj.get("seq")

    def __repr__(self):
        tag = "signed " if self.signed else ""
        if self.signed and not self.sig_ok:
            tag = "BAD-SIGNATURE "
        return f"<{tag}{self.payload.decode('utf-8', 'replace') if not self.signed else self.packet}>"


def decode_payload(payload: bytes, cookie: str) -> Message:
    """Decodes one frame payload; unwraps (and checks) the signed envelope."""
    obj = json.loads(payload.decode("utf-8", "surrogateescape"))
    if not isinstance(obj, dict):
        raise AssertionError(f"desktop sent a frame that is not a JSON object: {payload!r}")
    if "sig" in obj and "packet" in obj and isinstance(obj["packet"], str):
        packet = obj["packet"]
        inner = json.loads(packet)
        return Message(payload, inner, True, digest(packet, cookie) == obj["sig"], packet)
    return Message(payload, obj)


# --- the phone -------------------------------------------------------------

@dataclass
class Phone:
    did: str | None = None
    device: str = "Test Phone"
    proto: int = 6
    name: str | None = "Tester"
    appname: str | None = None
    sw: str = "2.0"
    srv: str = "srv.invalid"
    platform: str = "android"
    seq: int = 1
    info: list | None = None
    host: str = HOST
    port: int = STREAM_PORT
    connect_now: bool = True
    recv_buffer: int | None = None  # SO_RCVBUF before connecting (a slow reader)
    source: str | None = None  # the local address to connect from (127.0.0.2, ...)

    sock: socket.socket | None = field(default=None, init=False, repr=False)
    reader: FrameReader = field(default_factory=FrameReader, init=False, repr=False)
    pending: list = field(default_factory=list, init=False, repr=False)
    skipped: list = field(default_factory=list, init=False, repr=False)
    closed: bool = field(default=False, init=False)
    auth: Message | None = field(default=None, init=False, repr=False)
    cookie: str = field(default="", init=False)
    cid: int | None = field(default=None, init=False)
    paired: bool = field(default=False, init=False)

    def __post_init__(self):
        if self.did is None:
            self.did = "phone-" + uuid.uuid4().hex[:12]
        self.next_seq = self.seq
        if self.info is None:
            self.info = ["vibrate", "accelerometer"]
        if self.connect_now:
            self.connect()

    # connection ------------------------------------------------------------
    def connect(self, timeout: float = 3.0) -> "Phone":
        deadline = time.monotonic() + timeout
        while True:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            if self.recv_buffer is not None:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.recv_buffer)
            if self.source is not None:
                sock.bind((self.source, 0))
            sock.settimeout(timeout)
            try:
                sock.connect((self.host, self.port))
                self.sock = sock
                break
            except ConnectionRefusedError:
                sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.local_port = self.sock.getsockname()[1]
        return self

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None
        self.closed = True

    # sending ---------------------------------------------------------------
    def send_raw(self, data: bytes):
        self.sock.sendall(data)

    def send_frame(self, payload, length: int | None = None):
        self.send_raw(frame(payload, length))

    def send_obj(self, obj):
        self.send_frame(json_bytes(obj))

    def message(self, op, type=0, **members) -> dict:
        msg = {"op": op, "type": type}
        msg.update({k: v for k, v in members.items() if v is not None})
        msg["seq"] = self.next_seq
        msg["tstamp"] = int(time.time())
        self.next_seq += 1
        return msg

    def send_message(self, msg: dict, signed=None, sign_key=None):
        """Sends a prepared message dict (signed once paired unless told)."""
        if signed is None:
            signed = self.paired
        packet = json_bytes(msg)
        if signed:
            self.send_frame(sign(packet, self.cookie if sign_key is None else sign_key))
        else:
            self.send_frame(packet)

    def send(self, op, type=0, signed=None, sign_key=None, **members) -> int:
        msg = self.message(op, type, **members)
        self.send_message(msg, signed, sign_key)
        return msg["seq"]

    def hello_obj(self, **members) -> dict:
        fields = {
            "proto": str(self.proto),
            "platform": self.platform,
            "did": self.did,
            "sw": self.sw,
            "srv": self.srv,
            "name": self.name,
            "device": self.device,
            "appname": self.appname,
        }
        fields.update(members)
        return self.message("HELLO", 0, **fields)

    def hello(self, signed=None, **members) -> int:
        msg = self.hello_obj(**members)
        self.send_message(msg, signed)
        return msg["seq"]

    def proof(self, code: str) -> str:
        assert self.auth is not None, "no AUTH yet"
        text = (self.nonce + code + self.timestamp).strip()
        return digest(text)

    def connect_code(self, code: str, signed=None) -> int:
        return self.send("CONNECT", 0, signed=signed, auth=self.proof(code))

    # receiving -------------------------------------------------------------
    def _read(self, timeout: float) -> bool:
        """Reads once; False on time-out. Marks .closed at end of stream."""
        if self.closed:
            return False
        ready, _, _ = select.select([self.sock], [], [], max(timeout, 0))
        if not ready:
            return False
        try:
            data = self.sock.recv(65536)
        except (ConnectionResetError, OSError):
            data = b""
        if not data:
            self.closed = True
            return True
        for payload in self.reader.feed(data):
            self.pending.append(decode_payload(payload, self.cookie) if payload else
                                Message(payload, {}))
        return True

    def recv(self, timeout: float = 2.0) -> Message | None:
        deadline = time.monotonic() + timeout
        while not self.pending:
            if self.closed:
                raise ConnectionClosed(f"desktop closed the connection of {self.did}")
            if not self._read(deadline - time.monotonic()) and time.monotonic() >= deadline:
                return None
        msg = self.pending.pop(0)
        if msg.signed and not msg.sig_ok and self.cookie:
            # The cookie may have arrived after this frame was decoded: check again.
            msg.sig_ok = digest(msg.packet, self.cookie) == json.loads(msg.payload)["sig"]
        self._observe(msg)
        return msg

    def _observe(self, msg: Message):
        if msg.op == "AUTH" and self.auth is None:
            self.auth = msg
            self.nonce = msg.obj.get("nonce", "")
            self.timestamp = msg.obj.get("timestamp", "")
        elif msg.op == "CONFIRM" and msg.obj.get("cookie"):
            self.cookie = msg.obj["cookie"]
            self.cid = msg.obj.get("cid")
            self.paired = True

    def expect(self, op=None, timeout: float = 3.0, where=None) -> Message:
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            try:
                msg = self.recv(max(left, 0))
            except ConnectionClosed:
                raise AssertionError(
                    f"connection closed while waiting for {op or 'a message'}; "
                    f"received meanwhile: {self.skipped}") from None
            if msg is None:
                raise AssertionError(
                    f"no {op or 'message'} within {timeout} s; received meanwhile: {self.skipped}")
            if (op is None or msg.op == op) and (where is None or where(msg)):
                return msg
            self.skipped.append(msg)

    def expect_nothing(self, timeout: float = 0.5, op=None):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            msg = self.recv(left)
            if msg is None:
                return
            if op is None or msg.op == op:
                raise AssertionError(f"expected no {op or 'message'}, got {msg!r}")
            self.skipped.append(msg)

    def wait_closed(self, timeout: float = 3.0) -> bool:
        deadline = time.monotonic() + timeout
        while not self.closed:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self._read(left)
            self.skipped.extend(self.pending)
            self.pending.clear()
        return True

    # pairing ---------------------------------------------------------------
    def pair(self, desktop=None, code: str | None = None, answer_info: bool = True,
             timeout: float = 4.0) -> Message:
        mark = desktop.mark() if desktop is not None else 0
        self.hello()
        self.expect("AUTH")
        if self.auth.obj.get("auto") == 0 or code is not None:
            if code is None:
                assert desktop is not None, "the desktop asks for a pairing code: pass desktop="
                code = desktop.pairing_code(self.device, since=mark)
            self.connect_code(code)
        confirm = self.expect("CONFIRM", timeout, where=lambda m: bool(m.obj.get("cookie")))
        if answer_info and self.proto in (5, 6):
            self.answer_info()
        return confirm

    def answer_info(self, timeout: float = 2.0) -> Message:
        """Waits for the signed INFO request, answers it and takes the OK."""
        self.expect("INFO", timeout, where=lambda m: m.type == 0)
        seq = self.send("INFO", 1, value=self.info)
        return self.expect("OK", timeout, where=lambda m: m.obj.get("src") == seq)
