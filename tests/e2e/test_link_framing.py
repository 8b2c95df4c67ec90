"""Stream framing as the desktop reads it: frames split across reads, escapes in the
length and the payload, repeated delimiters, stray bytes, and the limits."""

import time

import pytest

from phone import escape, frame, json_bytes, sign

DELIM = b"\xc0"


def hello_frame(p) -> bytes:
    return frame(json_bytes(p.hello_obj()))


def key_frame(p, value="x", pad_to=None):
    """A signed KEY frame (and its seq); pad_to pads the payload with spaces after
    the JSON object to exactly that many bytes."""
    msg = p.message("KEY", value=value)
    payload = sign(json_bytes(msg), p.cookie)
    if pad_to is not None:
        assert len(payload) <= pad_to, f"a KEY envelope is already {len(payload)} bytes"
        payload += b" " * (pad_to - len(payload))
    return frame(payload), msg["seq"]


@pytest.fixture
def paired(desktop, new_phone):
    p = new_phone(proto=6)
    p.pair(desktop)  # by code: no wait for the pairing timer
    return p


@pytest.mark.parametrize("cut", [1, 2, 3, 10, -2, -1], ids=lambda c: f"cut{c}")
def test_hello_split_across_reads_is_put_together(auto_desktop, new_phone, cut):
    p = new_phone()
    data = hello_frame(p)
    p.send_raw(data[:cut])
    time.sleep(0.15)  # let the desktop read the first part on its own
    assert not p.wait_closed(0.1), "the desktop closed a connection whose HELLO was cut"
    p.send_raw(data[cut:])
    p.expect("AUTH")


def test_hello_trickling_byte_by_byte(auto_desktop, new_phone):
    p = new_phone()
    for b in hello_frame(p):
        p.send_raw(bytes((b,)))
        time.sleep(0.002)
    p.expect("AUTH")


def test_signed_message_split_inside_an_escape(paired):
    data, seq = key_frame(paired, value="\udcc0\udcdb")  # raw bytes C0 and DB
    at = data.index(b"\xdb\xdc") + 1  # between the escape byte and its partner
    paired.send_raw(data[:at])
    time.sleep(0.15)
    paired.send_raw(data[at:])
    assert paired.expect("OK").obj["src"] == seq


@pytest.mark.parametrize("length", [0xC0, 0xDB, 0x1C0, 0x10DB, 0x1FC0, 8192],
                         ids=lambda n: f"length-{n:#06x}")
def test_escaped_length_bytes(paired, length):
    data, seq = key_frame(paired, pad_to=length)
    raw_length = length.to_bytes(2, "big")
    if 0xC0 in raw_length or 0xDB in raw_length:
        assert escape(raw_length) != raw_length  # the case under test: an escaped length
    paired.send_raw(data)
    assert paired.expect("OK").obj["src"] == seq


def test_frames_with_doubled_delimiters(paired):
    f1, s1 = key_frame(paired)
    f2, s2 = key_frame(paired)
    f3, s3 = key_frame(paired)
    # C0 … C0 C0 … C0, and a run of delimiters before a frame.
    paired.send_raw(f1 + f2 + DELIM * 3 + f3)
    assert [paired.expect("OK").obj["src"] for _ in range(3)] == [s1, s2, s3]


def test_bytes_between_frames_are_ignored(paired):
    f1, s1 = key_frame(paired)
    f2, s2 = key_frame(paired)
    f3, s3 = key_frame(paired)
    # The second frame loses its opening delimiter: its bytes fall between frames.
    paired.send_raw(f1 + f2[1:] + f3)
    got = [paired.expect("OK").obj["src"] for _ in range(2)]
    assert got == [s1, s3]
    paired.expect_nothing(0.4)


def test_empty_frame_is_skipped(paired):
    paired.send_raw(DELIM + b"\x00\x00" + DELIM)
    f, seq = key_frame(paired)
    paired.send_raw(f)
    assert paired.expect("OK").obj["src"] == seq


def test_frame_closed_before_its_length_is_dropped(paired):
    payload = sign(json_bytes(paired.message("KEY", value="x")), paired.cookie)
    short = DELIM + escape((len(payload) + 5).to_bytes(2, "big")) + escape(payload) + DELIM
    paired.send_raw(short)
    paired.expect_nothing(0.4)
    f2, seq = key_frame(paired)
    paired.send_raw(f2)
    assert paired.expect("OK").obj["src"] == seq, "a short frame closed the connection"


@pytest.mark.parametrize("data", [
    pytest.param(DELIM + b"\x20\x01" + b" " * 8193 + DELIM, id="length-0x2001"),
    pytest.param(DELIM + b"\xff\xff" + b" " * 100 + DELIM, id="length-0xffff"),
    pytest.param(DELIM + b"\x00\x02" + b"{}  " + DELIM, id="payload-past-length"),
    pytest.param(frame(b'{"op":"KEY",'), id="json-cut-short"),
    pytest.param(frame(b"[1, 2]"), id="array-not-object"),
    pytest.param(frame(b"hello"), id="not-json"),
])
def test_protocol_violation_closes(paired, data):
    paired.send_raw(data)
    assert paired.wait_closed(), "the desktop kept a connection that broke the framing"


def test_full_buffer_without_a_frame_closes(paired):
    # 8192 payload bytes of 0xDB take 16384 bytes escaped: with the header they
    # overflow the 16384-byte receive buffer before the frame can end.
    data = frame(b"\xdb" * 8192)
    assert len(data) > 16384
    paired.send_raw(data)
    assert paired.wait_closed(), "a full receive buffer without a complete frame must close"


def test_first_read_ending_after_a_complete_frame_and_a_partial_one(auto_desktop, new_phone):
    """HELLO and the start of the next frame in one read: HELLO is handled, the rest
    waits for its bytes."""
    p = new_phone()
    hello = hello_frame(p)
    bye = frame(json_bytes(p.message("BYE")))
    p.send_raw(hello + bye[:4])
    p.expect("AUTH")
    assert not p.closed
    p.send_raw(bye[4:])
    assert p.wait_closed(), "the rest of the BYE frame was not put together"
