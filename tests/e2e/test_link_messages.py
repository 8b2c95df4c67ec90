"""Messages of a paired controller: the signed envelope, the acknowledgement and
empty-frame rules of each message per protocol family, repeats, and BYE."""

import json
import time

import pytest

from phone import digest, json_bytes, raw_text


@pytest.fixture(params=[4, 5, 6], ids=["proto4", "proto5", "proto6"])
def paired(request, desktop, new_phone):
    p = new_phone(proto=request.param, device="Paired Phone")
    p.pair(desktop)
    return p


def test_signed_message_is_acknowledged_with_its_seq(paired):
    seq = paired.send("KEY", value="hello")
    ok = paired.expect("OK")
    assert ok.signed and ok.sig_ok, "the OK of a paired controller is signed with the cookie"
    assert list(ok.obj) == ["op", "type", "src", "seq", "tstamp"]
    assert ok.type == 1 and ok.obj["src"] == seq
    seq2 = paired.send("KEY", value="again")
    ok2 = paired.expect("OK")
    assert ok2.obj["src"] == seq2 and ok2.seq == ok.seq + 1


def test_unsigned_message_after_pairing_is_ignored(paired):
    paired.send("KEY", value="unsigned", signed=False)
    paired.send("NOTIFY", event="resume", signed=False)
    paired.expect_nothing(0.6)
    seq = paired.send("KEY", value="signed")
    assert paired.expect("OK").obj["src"] == seq, "the link did not survive an unsigned message"


def envelope_cases():
    def good(p, packet):
        return {"sig": digest(packet, p.cookie), "packet": packet}
    return [
        pytest.param(lambda p, t: {"sig": digest(t, "x" * 64), "packet": t}, id="other-key"),
        pytest.param(lambda p, t: {"sig": digest(t), "packet": t}, id="no-key"),
        pytest.param(lambda p, t: {"sig": digest(t, p.cookie).upper(), "packet": t}, id="upper-case-sig"),
        pytest.param(lambda p, t: {"sig": digest(t + " ", p.cookie), "packet": t}, id="sig-of-other-text"),
        pytest.param(lambda p, t: {"packet": t}, id="no-sig"),
        pytest.param(lambda p, t: {"sig": digest(t, p.cookie)}, id="no-packet"),
        pytest.param(lambda p, t: good(p, t[:-1]), id="packet-not-json"),
        pytest.param(lambda p, t: good(p, "[" + t + "]"), id="packet-not-object"),
    ]


@pytest.mark.parametrize("make", envelope_cases())
def test_bad_envelope_is_dropped_quietly(desktop, new_phone, make):
    p = new_phone()
    p.pair(desktop)
    text = json_bytes(p.message("KEY", value="x")).decode()
    p.send_obj(make(p, text))
    p.expect_nothing(0.6)
    seq = p.send("KEY", value="y")
    assert p.expect("OK").obj["src"] == seq, "a bad envelope closed the link"


@pytest.mark.parametrize("missing", ["op", "type", "seq", "tstamp"])
def test_message_without_an_envelope_member_is_dropped(desktop, new_phone, missing):
    p = new_phone()
    p.pair(desktop)
    msg = p.message("KEY", value="x")
    del msg[missing]
    p.send_message(msg)
    p.expect_nothing(0.6)
    seq = p.send("KEY", value="y")
    assert p.expect("OK").obj["src"] == seq


# op, members, and the reply per family: "ok" (OK with "src"), "empty" (the empty
# frame "{}") or None (nothing). Without a binding profile PAD has nothing to apply,
# so it is not acknowledged.
REPLIES = [
    ("KEY", {"value": "text"}, {4: "ok", 5: "ok", 6: "ok"}),
    ("KEY", {}, {4: "ok", 5: "ok", 6: "ok"}),
    ("NOTIFY", {"event": "resume"}, {4: "ok", 5: "ok", 6: "ok"}),
    ("INFO", {"value": ["vibrate", "tilt"]}, {4: None, 5: "ok", 6: "ok"}),
    ("INFO", {"value": "not-an-array"}, {4: None, 5: "ok", 6: "ok"}),
    ("PUSH", {"id": "demo", "mode": "none", "url": "x"}, {4: "ok", 5: "ok", 6: "ok"}),
    ("PUSH", {"id": "demo", "mode": "none"}, {4: None, 5: None, 6: None}),
    ("PAD", {"value": "+fire"}, {4: None, 5: None, 6: None}),
    ("PAD", {"value": ["+a", "-a"]}, {4: None, 5: None, 6: None}),
    ("MOU", {"event": "move", "x": 3, "y": 4}, {4: "empty", 5: "empty", 6: "empty"}),
    ("MOU", {"x": 3, "y": 4}, {4: "empty", 5: "empty", 6: "empty"}),
    ("MOT", {"x": 0.1, "y": 0.2, "z": 9.8}, {4: "empty", 5: "empty", 6: "empty"}),
    ("ORI", {"x": 1.0, "y": 2.0, "z": 3.0}, {4: "empty", 5: "empty", 6: "empty"}),
    ("TOU", {"event": "down", "tid": "1", "x": 5, "y": 6}, {4: None, 5: None, 6: "empty"}),
    ("DLG", {"key": "k", "action": "ok"}, {4: None, 5: None, 6: "empty"}),
    ("OPTION", {"choice": "a"}, {4: None, 5: None, 6: "empty"}),
    ("ROT", {"x": 1, "y": 2, "z": 3}, {4: None, 5: None, 6: None}),
    ("SOMETHING", {"value": 1}, {4: None, 5: None, 6: None}),
    ("OK", {"src": 1}, {4: None, 5: None, 6: None}),
]


def test_each_message_gets_its_reply(paired):
    """One paired phone per family walks the whole table; every row is checked."""
    failures = []
    for op, members, replies in REPLIES:
        type_ = 1 if op in ("OK", "INFO") else 0
        seq = paired.send(op, type_, **members)
        want = replies[paired.proto]
        got = paired.recv(0.5 if want is None else 2.0)
        row = f"{op} {json.dumps(members)}"
        if want is None:
            if got is not None:
                failures.append(f"{row}: expected nothing, got {got!r}")
                paired.expect_nothing(0.5)
        elif got is None:
            failures.append(f"{row}: expected {want}, got nothing")
        elif want == "ok":
            if not (got.op == "OK" and got.signed and got.sig_ok and got.obj.get("src") == seq):
                failures.append(f"{row}: expected a signed OK for {seq}, got {got!r}")
        elif want == "empty":
            if got.payload != b"{}":
                failures.append(f"{row}: expected the empty frame, got {got!r}")
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("proto", [4, 5, 6])
def test_bound_pad_is_acknowledged_only_when_signed(desktop, new_phone, proto):
    """With a binding (the cached profile a "hoverdeck" phone loads with PUSH) the
    mapping engine applies PAD, and the desktop acknowledges it."""
    (desktop.data_dir / "cache.padgame").write_text(
        '{"keybindings": {"a": {"key": "a"}, "b": {"key": "b"}}}\n')
    p = new_phone(proto=proto, appname="hoverdeck")
    p.pair(desktop)
    push = p.send("PUSH", id="padgame", mode="none", url="http://padgame.invalid/")
    assert p.expect("OK").obj["src"] == push
    for value in ("+a", "-a", ["+a", "+b"], "b"):
        seq = p.send("PAD", value=value)
        ok = p.expect("OK")
        assert ok.obj["src"] == seq and ok.signed and ok.sig_ok, f"PAD {value!r}"
        p.send("PAD", value=value, signed=False)
        p.expect_nothing(0.3)
    # With a profile any named control counts, bound or not; no name, nothing.
    seq = p.send("PAD", value="+unbound")
    assert p.expect("OK").obj["src"] == seq
    for nameless in ("+", "|", ["-", "||"]):
        p.send("PAD", value=nameless)
        p.expect_nothing(0.3)


def launches(desktop) -> list[str]:
    try:
        lines = desktop.launch_file.read_text().splitlines()
    except FileNotFoundError:
        return []
    return [json.loads(line).get("address", "") for line in lines]


def test_push_runs_once_per_new_seq(desktop, new_phone):
    """A PUSH is acknowledged every time, but only one whose seq is above every seq
    seen so far starts a game: repeats and late arrivals launch nothing."""
    p = new_phone()
    p.pair(desktop)

    def push(msg, expect_launches):
        p.send_message(msg)
        assert p.expect("OK").obj["src"] == msg["seq"]
        got = launches(desktop)
        assert len(got) == expect_launches, f"PUSH seq {msg['seq']}: launches {got}"

    first = p.message("PUSH", id="game-one", mode="URL", url="http://one.test/")
    push(first, 1)
    assert "one.test" in launches(desktop)[0]
    push(first, 1)  # the same message again
    late = p.message("PUSH", id="game-two", mode="URL", url="http://two.test/")
    late["seq"] = first["seq"] - 1
    push(late, 1)  # an older seq
    equal = dict(late, seq=first["seq"])
    push(equal, 1)  # the late one did not lower the highest seq seen
    time.sleep(1.0)  # a controller starts at most one game a second
    push(p.message("PUSH", id="game-three", mode="URL", url="http://three.test/"), 2)
    assert "three.test" in launches(desktop)[1]


def test_escaped_bytes_reach_the_signature_check(desktop, new_phone):
    """0xC0 and 0xDB inside a packet travel escaped; the signature only matches when
    the desktop decoded them back to the very bytes that were signed."""
    p = new_phone()
    p.pair(desktop)
    for value in (b"\xc0", b"\xdb", b"a\xdb\xdc\xc0\xdd\xdbz", b"\xdb\xdb\xc0\xc0"):
        seq = p.send("KEY", value=raw_text(value))
        assert p.expect("OK").obj["src"] == seq, f"KEY with {value!r} was not acknowledged"


@pytest.mark.parametrize("type_", [0, 1])
@pytest.mark.parametrize("signed", [True, False], ids=["signed", "unsigned"])
def test_bye_closes_the_controller(desktop, new_phone, type_, signed):
    p = new_phone(device="Leaving Phone")
    p.pair(desktop)
    mark = desktop.mark()
    p.send("BYE", type_, signed=signed)
    if signed:
        assert p.wait_closed(), "BYE did not close the controller"
        desktop.wait_notification("Leaving Phone has disconnected.", since=mark)
    else:
        p.expect_nothing(0.6)  # an unsigned BYE of a paired phone is not believed
        assert not p.closed


def test_bye_before_pairing_closes(desktop, new_phone):
    p = new_phone()
    p.hello()
    p.expect("AUTH")
    p.send("BYE")
    assert p.wait_closed()
    assert not any(m.op == "CONFIRM" for m in p.skipped)
