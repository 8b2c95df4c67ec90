"""The first frame of a controller connection: "detail", HELLO, and what is refused."""

import re

import pytest

from phone import json_bytes

UUID = re.compile(r"^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$")


def test_detail_is_answered_once_then_closed(desktop, new_phone):
    answers = []
    for _ in range(2):
        p = new_phone()
        p.send_obj({"op": "detail"})
        answer = p.expect(timeout=3)
        assert p.wait_closed(), "the desktop keeps the connection open after the detail answer"
        assert p.skipped == [], f"more than the answer arrived: {p.skipped}"
        answers.append(answer)

    answer = answers[0]
    assert not answer.signed
    assert list(answer.obj) == ["name", "platform", "product", "UID", "version", "minversion",
                                "maxversion"]
    assert answer.obj["name"] == desktop.name
    assert answer.obj["platform"] == "windows"
    assert answer.obj["product"] == "Corvane Desktop"
    assert UUID.match(answer.obj["UID"]), answer.obj["UID"]
    assert (answer.obj["version"], answer.obj["minversion"], answer.obj["maxversion"]) == (6, 3, 6)
    assert answers[1].obj == answer.obj, "the desktop's identity changed between two questions"


FULL_HELLO = {"op": "HELLO", "type": 0, "proto": "6", "platform": "android", "did": "refused-1",
              "sw": "2.0", "srv": "srv.invalid", "device": "Refused", "seq": 1, "tstamp": 1}


def without(key):
    return {k: v for k, v in FULL_HELLO.items() if k != key}


@pytest.mark.parametrize("payload", [
    pytest.param(json_bytes({"proto": "6", "type": 0, "seq": 1, "tstamp": 1}), id="proto-without-op"),
    pytest.param(json_bytes(without("proto")), id="hello-without-proto"),
    pytest.param(json_bytes({"op": "KEY", "type": 0, "value": "x", "seq": 1, "tstamp": 1}),
                 id="message-before-hello"),
    pytest.param(json_bytes({"op": "detail2"}), id="unknown-op"),
    pytest.param(json_bytes({**FULL_HELLO, "proto": "3"}), id="protocol-3-over-tcp"),
    pytest.param(json_bytes({**FULL_HELLO, "proto": "7"}), id="protocol-7"),
    pytest.param(json_bytes({**FULL_HELLO, "proto": "x"}), id="protocol-not-a-number"),
    pytest.param(json_bytes(without("did")), id="hello-without-did"),
    pytest.param(json_bytes(without("platform")), id="hello-without-platform"),
    pytest.param(json_bytes(without("sw")), id="hello-without-sw"),
    pytest.param(json_bytes(without("srv")), id="hello-without-srv"),
    pytest.param(json_bytes([FULL_HELLO]), id="array-not-object"),
    pytest.param(b'{"op":"HELLO", "proto":"6"', id="json-cut-short"),
    pytest.param(b"{}", id="empty-object"),
])
def test_first_frame_that_is_no_greeting_closes(auto_desktop, new_phone, payload):
    p = new_phone()
    p.send_frame(payload)
    assert p.wait_closed(), "the desktop kept a connection whose first frame was no greeting"
    assert p.skipped == [], f"no answer is due, got {p.skipped}"


@pytest.mark.parametrize("proto", [4, 5, 6])
@pytest.mark.parametrize("sw", ["2.0", 2.5], ids=["sw-text", "sw-number"])
def test_hello_is_answered_with_auth(auto_desktop, new_phone, proto, sw):
    p = new_phone(proto=proto, sw=sw)
    seq = p.hello()
    auth = p.expect("AUTH")
    assert auth.seq == seq and not auth.signed
    # The same greeting without "name", "device" or "appname" is accepted too: only
    # platform, did, sw and srv are required.
    q = new_phone(proto=proto)
    q.hello(name=None, device=None, appname=None)
    q.expect("AUTH")
