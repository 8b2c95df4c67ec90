"""Several controllers: numbering, a phone coming back from a new port, a phone that
stops reading, and shutting the desktop down while controllers are connected."""

import signal
import time

import pytest

from phone import frame, json_bytes, sign


def paired_phones(desktop, new_phone, count, **kw):
    phones = []
    for i in range(count):
        p = new_phone(device=f"Phone {i + 1}", **kw)
        p.hello()
        # Numbers follow the order of greetings: let each be greeted before the next
        # (connections accepted together may be read in any order).
        p.expect("AUTH")
        phones.append(p)
    # The pairing timers run side by side: one 1.5 s wait for all.
    for p in phones:
        p.expect("CONFIRM", 4.0, where=lambda m: bool(m.obj.get("cookie")))
    for p in phones:
        if p.proto in (5, 6):
            p.answer_info()
    return phones


@pytest.mark.parametrize("leave", ["bye", "close"])
def test_lowest_free_number_is_reused(auto_desktop, new_phone, leave):
    one, two, three = paired_phones(auto_desktop, new_phone, 3)
    assert [p.cid for p in (one, two, three)] == [1, 2, 3]

    mark = auto_desktop.mark()
    if leave == "bye":
        two.send("BYE")
        assert two.wait_closed()
    else:
        two.close()
    auto_desktop.wait_notification("Phone 2 has disconnected.", since=mark)

    newcomer = new_phone(device="Newcomer")
    newcomer.pair(auto_desktop)
    assert newcomer.cid == 2
    last = new_phone(device="Last")
    last.pair(auto_desktop)
    assert last.cid == 4
    for p in (one, three, newcomer, last):  # the others are untouched
        seq = p.send("KEY", value="still here")
        assert p.expect("OK").obj["src"] == seq


@pytest.mark.parametrize("state", ["paired", "greeted"])
def test_same_phone_from_a_new_port_replaces_the_old_connection(auto_desktop, new_phone, state):
    first = new_phone(device="First")
    first.pair(auto_desktop)
    old = new_phone(device="Roaming")
    if state == "paired":
        old.pair(auto_desktop)
        assert old.cid == 2
    else:
        old.hello()
        old.expect("AUTH")

    mark = auto_desktop.mark()
    again = new_phone(did=old.did, device="Roaming")
    assert again.local_port != old.local_port
    again.hello()
    assert old.wait_closed(), "the old connection of the phone was kept"
    again.expect("AUTH")
    assert again.nonce != old.nonce
    confirm = again.expect("CONFIRM", 3.0)
    # The old connection goes when the new one pairs, in the same moment: the
    # notification slot then shows the newer news.
    auto_desktop.wait_notification("Roaming is now connected. Click here to disconnect...",
                                   since=mark)
    assert confirm.obj["cid"] == 2, "the phone's new connection is numbered afresh, lowest free"
    if state == "paired":
        assert confirm.obj["cookie"] != old.cookie
    seq = first.send("KEY", value="unaffected")
    assert first.expect("OK").obj["src"] == seq


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_shutdown_with_controllers_connected(auto_desktop, new_phone, sig):
    phones = paired_phones(auto_desktop, new_phone, 3)
    greeting = new_phone(device="Greeting")
    greeting.hello()
    greeting.expect("AUTH")
    silent = new_phone(device="Silent")  # connected, no HELLO yet
    silent.send_raw(b"\xc0")

    started = time.monotonic()
    status = auto_desktop.stop(timeout=5, sig=sig)
    took = time.monotonic() - started
    assert status == 0, f"exit status {status}: {auto_desktop.stderr_tail()}"
    assert took < 3.0, f"shutdown took {took:.2f} s"
    for p in phones + [greeting, silent]:
        assert p.wait_closed(1.0), f"{p.device} still connected after the desktop quit"


def test_phone_that_stops_reading_is_dropped_without_stalling_others(desktop, new_phone):
    """The desktop's answers pile up for a phone that never reads: past its bounded
    output queue that phone is closed, and meanwhile the others are served."""
    other = new_phone(device="Other")
    other.pair(desktop)
    stuck = new_phone(device="Stuck", recv_buffer=4096)
    stuck.pair(desktop)

    batch = b"".join(frame(sign(json_bytes(stuck.message("KEY", value="k" * 64)), stuck.cookie))
                     for _ in range(200))
    stuck.sock.settimeout(5)
    sent = 0
    outcome = "all sent"
    while sent < 200_000:  # answers of about 40 MB, far past any buffer
        try:
            stuck.sock.sendall(batch)
            sent += 200
        except (BrokenPipeError, ConnectionResetError):
            outcome = "refused"
            break
        except TimeoutError:
            outcome = "not read"
            break
    assert outcome != "all sent", "the desktop answered 200000 messages nobody read"

    seq = other.send("KEY", value="am I served?")
    asked = time.monotonic()
    assert other.expect("OK", 2.0).obj["src"] == seq
    assert time.monotonic() - asked < 1.0, "the other phone waited on the stuck one"
    assert outcome == "refused" or stuck.wait_closed(10), (
        f"the phone that never reads was kept ({sent} messages sent, then {outcome})")
