"""A datagram phone for the end-to-end tests: the controller side of the "V3" text
protocol on UDP 30001, with enough control to also send what a phone never would.

Wire texts (pure functions)
    digest(text, key='') -> str           SHA-1 hex of text followed by key
    escape_name(name) -> str              %XX escapes for everything but letters, digits,
                                          "-", ".", "_"
    parse(data: bytes) -> Datagram        one datagram from the desktop

Datagram (what the desktop sent)
    .raw .text .words
    .kind       "plain", "signed" or "ack"
    .command    first word (plain), fourth word (signed), "OK" (ack)
    .time .seq  header numbers (for an ack: its own time and sequence)
    .args       words after the header
    .acked      for an ack: the sequence number it acknowledges
    .sig_ok(key) for signed datagrams: whether the digest matches key

UdpPhone (one UDP socket; a new UdpPhone is a new port)
    UdpPhone(did=None, device='UDP Phone', sw='2.0', srv='srv.invalid')
    .send_raw(text)                      a datagram as it is
    .hello(version='V3', seq=1) -> str   HELLO with the phone's fields
    .ack(seq)                            "time seq OK n"
    .send_signed(message, seq=None, key=None) -> seq
        digest, time, sequence, message; seq defaults to the next own number,
        key to the session key
    .connect_code(code, seq=None)        CONNECT with the proof of code
    .proof(code) -> str                  SHA-1 of nonce + code + hello time
    .recv(timeout=2.0) -> Datagram | None
    .expect(command, timeout=3.0, where=None) -> Datagram
        first datagram with that command (and where(d) true); others go to .skipped
    .expect_nothing(timeout=0.5, command=None)
    .pair(desktop=None, code=None) -> Datagram (the CONFIRM with the key)
        HELLO, AUTH acknowledged; when the desktop shows a code for this device
        (read from desktop.pairing_code() unless given), CONNECT with its proof;
        then the CONFIRM is acknowledged and key and number are kept
    Attributes: nonce, hello_time, key, number, local_port, skipped, received
"""

from __future__ import annotations

import hashlib
import re
import select
import socket
import time
import uuid

DATAGRAM_PORT = 30001
HOST = "127.0.0.1"
_HEX40 = re.compile(r"[0-9a-f]{40}")


def digest(text, key: str = "") -> str:
    if isinstance(text, str):
        text = text.encode()
    return hashlib.sha1(text + key.encode()).hexdigest()


def escape_name(name: str) -> str:
    out = []
    for b in name.encode():
        c = chr(b)
        out.append(c if c.isascii() and (c.isalnum() or c in "-._") else "%%%02x" % b)
    return "".join(out)


class Datagram:
    def __init__(self, raw: bytes):
        self.raw = raw
        self.text = raw.decode("latin-1")
        self.words = self.text.split()
        w = self.words
        self.acked = None
        if len(w) == 4 and w[2] == "OK":
            self.kind, self.command = "ack", "OK"
            self.time, self.seq, self.args = int(w[0]), int(w[1]), []
            self.acked = int(w[3])
        elif len(w) >= 4 and _HEX40.fullmatch(w[0]):
            self.kind, self.command = "signed", w[3]
            self.time, self.seq, self.args = int(w[1]), int(w[2]), w[4:]
        else:
            self.kind, self.command = "plain", w[0] if w else ""
            self.time = int(w[1]) if len(w) > 1 else None
            self.seq = int(w[2]) if len(w) > 2 else None
            self.args = w[3:]

    def sig_ok(self, key: str) -> bool:
        return self.kind == "signed" and digest(" ".join(self.words[1:]), key) == self.words[0]

    def __repr__(self):
        return f"Datagram({self.text!r})"


def parse(data: bytes) -> Datagram:
    return Datagram(data)


class UdpPhone:
    def __init__(self, did: str | None = None, device: str = "UDP Phone", sw: str = "2.0",
                 srv: str = "srv.invalid", source: str = HOST):
        self.did = did or "udp-" + uuid.uuid4().hex[:12]
        self.device = device
        self.sw = sw
        self.srv = srv
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((source, 0))
        self.local_port = self.sock.getsockname()[1]
        self.nonce = self.hello_time = None
        self.key = ""
        self.number = None
        self.next_seq = 2
        self.skipped: list[Datagram] = []
        self.received: list[Datagram] = []

    def close(self):
        self.sock.close()

    # -- sending -----------------------------------------------------------
    def send_raw(self, text):
        if isinstance(text, str):
            text = text.encode()
        self.sock.sendto(text, (HOST, DATAGRAM_PORT))

    def _seq(self, seq):
        if seq is None:
            seq = self.next_seq
            self.next_seq += 1
        return seq

    def hello(self, version: str = "V3", seq: int = 1) -> str:
        line = f"HELLO {version} {seq} {self.did} unused {self.sw} {self.srv} {escape_name(self.device)}"
        self.send_raw(line)
        return line

    def ack(self, seq: int):
        self.send_raw(f"{int(time.time())} {self._seq(None)} OK {seq}")

    def send_signed(self, message: str, seq: int | None = None, key: str | None = None) -> int:
        seq = self._seq(seq)
        body = f"{int(time.time())} {seq} {message}"
        self.send_raw(digest(body, self.key if key is None else key) + " " + body)
        return seq

    def proof(self, code: str) -> str:
        return digest((self.nonce + code + self.hello_time).strip())

    def connect_code(self, code: str, seq: int | None = None):
        self.send_raw(f"CONNECT {int(time.time())} {self._seq(seq)} {self.proof(code)} x")

    # -- receiving ---------------------------------------------------------
    def recv(self, timeout: float = 2.0) -> Datagram | None:
        ready, _, _ = select.select([self.sock], [], [], max(timeout, 0))
        if not ready:
            return None
        data, _ = self.sock.recvfrom(4096)
        d = parse(data)
        self.received.append(d)
        return d

    def expect(self, command: str, timeout: float = 3.0, where=None) -> Datagram:
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            d = self.recv(left) if left > 0 else None
            if d is None:
                raise AssertionError(f"no {command} within {timeout} s; got {self.skipped}")
            if d.command == command and (where is None or where(d)):
                return d
            self.skipped.append(d)

    def expect_nothing(self, timeout: float = 0.5, command: str | None = None):
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            d = self.recv(left)
            if d is None:
                return
            if command is None or d.command == command:
                raise AssertionError(f"unexpected datagram {d!r}")
            self.skipped.append(d)

    def pair(self, desktop=None, code: str | None = None, timeout: float = 4.0) -> Datagram:
        mark = desktop.mark() if desktop is not None else 0
        self.hello()
        auth = self.expect("AUTH")
        self.nonce, self.hello_time = auth.args[0], auth.args[1]
        self.ack(auth.seq)
        if code is None and desktop is not None:
            shown = [line for line in desktop.lines[mark:]
                     if line.startswith(f"pairing code: {self.device}: ")]
            if not shown:
                # The code line and AUTH race each other; a known device shows none.
                try:
                    code = desktop.pairing_code(self.device, timeout=0.3, since=mark)
                except AssertionError:
                    code = None
            else:
                code = shown[0].rsplit(" ", 1)[1]
        if code is not None:
            self.connect_code(code)
        confirm = self.expect("CONFIRM", timeout, where=lambda d: len(d.args) == 2)
        self.key, self.number = confirm.args[0], int(confirm.args[1])
        self.ack(confirm.seq)
        return confirm
