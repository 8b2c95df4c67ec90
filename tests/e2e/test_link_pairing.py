"""Pairing over TCP: AUTH, the 1.5 s pairing timer, CONFIRM, the INFO request of
protocols 5 and 6, repeated greetings and CONNECT in the wrong state."""

import re
import time
from datetime import datetime

import pytest

NONCE = re.compile(r"^[A-Za-z0-9]{64}$")
HELLO_TIME = re.compile(r"^\d{8}'T'\d{6}$")


@pytest.mark.parametrize("proto", [4, 5, 6])
def test_timer_pairs_and_numbers_the_messages(auto_desktop, new_phone, proto):
    p = new_phone(proto=proto, seq=41, device="Timer Phone")
    mark = auto_desktop.mark()
    started = time.monotonic()
    p.hello()

    auth = p.expect("AUTH", 1.0)
    assert not auth.signed
    assert list(auth.obj) == ["op", "type", "nonce", "timestamp", "platform", "auto", "seq", "tstamp"]
    assert auth.obj["type"] == 1 and auth.obj["platform"] == "windows" and auth.obj["auto"] == 1
    assert NONCE.match(auth.obj["nonce"]), auth.obj["nonce"]
    assert HELLO_TIME.match(auth.obj["timestamp"]), auth.obj["timestamp"]
    stamp = datetime.strptime(auth.obj["timestamp"], "%Y%m%d'T'%H%M%S")
    assert abs((datetime.now() - stamp).total_seconds()) < 5, "hello time is not the local time"
    assert auth.seq == 41, "the desktop's numbering starts at the HELLO's seq"
    assert abs(auth.obj["tstamp"] - time.time()) < 5

    confirm = p.expect("CONFIRM", 3.0)
    waited = time.monotonic() - started
    assert 1.4 <= waited <= 2.5, f"CONFIRM after {waited:.2f} s, the pairing timer is 1.5 s"
    assert not confirm.signed
    assert list(confirm.obj) == ["op", "type", "cookie", "cid", "seq", "tstamp"]
    assert confirm.obj["type"] == 1 and confirm.obj["cid"] == 1 and confirm.seq == 42
    assert NONCE.match(confirm.obj["cookie"]), confirm.obj["cookie"]
    assert confirm.obj["cookie"] != auth.obj["nonce"]
    auto_desktop.wait_notification("Timer Phone is now connected. Click here to disconnect...",
                                   since=mark)

    if proto == 4:
        p.expect_nothing(0.8)  # family 4 is not asked for INFO
        seq = p.send("KEY", value="hi")
        ok = p.expect("OK")
        assert ok.seq == 43 and ok.obj["src"] == seq
    else:
        confirmed = time.monotonic()
        request = p.expect("INFO", 1.5)
        assert 0.1 <= time.monotonic() - confirmed <= 1.0, "INFO is requested 0.2 s after CONFIRM"
        assert request.signed and request.sig_ok, request
        assert list(request.obj) == ["op", "type", "seq", "tstamp"]
        assert request.type == 0 and request.seq == 43
        seq = p.send("INFO", 1, value=["vibrate"])
        ok = p.expect("OK")
        assert ok.signed and ok.sig_ok and ok.seq == 44 and ok.obj["src"] == seq


def test_two_phones_get_their_own_secrets(auto_desktop, new_phone):
    a, b = new_phone(), new_phone()
    a.pair(auto_desktop)
    b.pair(auto_desktop)
    assert a.nonce != b.nonce
    assert a.cookie != b.cookie
    assert (a.cid, b.cid) == (1, 2)


def test_repeated_hello_gets_the_same_auth_and_one_confirm(auto_desktop, new_phone):
    p = new_phone(proto=5)
    p.hello()
    first = p.expect("AUTH")
    time.sleep(0.3)
    p.hello()
    second = p.expect("AUTH")
    assert second.obj["nonce"] == first.obj["nonce"]
    assert second.obj["timestamp"] == first.obj["timestamp"]
    assert second.seq == first.seq + 1
    p.expect("CONFIRM", 3.0)
    p.expect_nothing(1.8, op="CONFIRM")  # the timer was re-armed, never armed twice


@pytest.mark.parametrize("proto", [4, 6])
def test_hello_after_pairing_repeats_the_confirm(desktop, new_phone, proto):
    p = new_phone(proto=proto)
    first = p.pair(desktop)
    p.hello()  # signed, as every message of a paired phone
    again = p.expect("CONFIRM")
    assert again.obj["cookie"] == first.obj["cookie"]
    assert again.obj["cid"] == first.obj["cid"]
    assert not again.signed


def test_unsigned_hello_after_pairing_is_ignored(desktop, new_phone):
    p = new_phone()
    p.pair(desktop)
    p.hello(signed=False)
    p.expect_nothing(0.6)


def test_connect_after_pairing_is_refused(desktop, new_phone):
    p = new_phone()
    p.pair(desktop)
    p.send("CONNECT", auth="0" * 40)
    bye = p.expect("BYE")
    assert bye.signed and bye.sig_ok and bye.type == 1
    assert p.wait_closed()


@pytest.mark.parametrize("policy", [("--pairing", "auto"), ()], ids=["auto", "code"])
@pytest.mark.parametrize("auth", [None, "0" * 40, ""], ids=["no-auth", "wrong-proof", "empty-proof"])
def test_bad_connect_is_refused(start_desktop, new_phone, policy, auth):
    desktop = start_desktop(*policy)
    p = new_phone()
    p.hello()
    p.expect("AUTH")
    p.send("CONNECT", auth=auth)
    bye = p.expect("BYE")
    # A proof that is there but wrong is named: the phone can say so to its user.
    if auth is None:
        assert list(bye.obj) == ["op", "type", "seq", "tstamp"]
    else:
        assert list(bye.obj) == ["op", "type", "reason", "seq", "tstamp"]
        assert bye.obj["reason"] == "wrong-code"
    assert not bye.signed and bye.type == 1
    assert p.wait_closed()
    assert not any(m.op == "CONFIRM" for m in p.skipped)
    assert desktop.alive()
