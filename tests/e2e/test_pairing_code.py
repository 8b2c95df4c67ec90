"""Pairing that asks the user: a new phone proves the code shown on the desktop, a
known phone pairs by the timer, wrong proofs are refused and a burst of them locks
pairing by code; --pairing auto pairs everyone without a code."""

import re
import time

import pytest

CODE_LINE = r"^pairing code: {}: (\d{{4}})$"


def other_code(code: str) -> str:
    return f"{(int(code) + 1) % 10000:04d}"


def greet(new_phone, desktop, device):
    """A new phone that said HELLO and got AUTH; returns (phone, its code)."""
    p = new_phone(device=device)
    mark = desktop.mark()
    p.hello()
    auth = p.expect("AUTH")
    assert auth.obj["auto"] == 0, "a new phone must be asked for the code"
    code = desktop.wait_line(CODE_LINE.format(re.escape(device)), since=mark).group(1)
    return p, code


def test_new_phone_pairs_with_the_code_then_comes_back_without(desktop, spawn_phone, run_phone):
    did = "pixel-7-a1b2"
    phone = spawn_phone("--did", did, "--device", "Test Pixel", "--code", "-",
                        "--send", "KEY hello", "--wait", "0.3")
    code = desktop.pairing_code("Test Pixel")
    phone.wait_line(r'^recv \{"op":"AUTH".*"auto":0')
    typed = time.monotonic()
    phone.write(code + "\n")
    phone.wait_line(r"^phone: paired as controller 1$")
    assert time.monotonic() - typed < 1.0, "a proven code pairs at once, not by the timer"
    assert phone.wait(5) == 0, "\n".join(phone.lines)
    out = "\n".join(phone.lines)
    assert "code accepted; waiting" not in out, "the first CONFIRM after the code had no cookie"
    seq = re.search(r'^send signed \{"op":"KEY".*"seq":(\d+)', out, re.M).group(1)
    assert re.search(r'^recv signed \{"op":"OK", "type":1, "src":%s,' % seq, out, re.M), out

    # Later, from a new connection: known now, so the timer pairs it without a code.
    mark = desktop.mark()
    again = run_phone("--did", did, "--device", "Test Pixel", "--send", "KEY back")
    assert again.returncode == 0, again.stdout + again.stderr
    assert re.search(r'^recv \{"op":"AUTH".*"auto":1', again.stdout, re.M), again.stdout
    assert "phone: paired as controller 1" in again.stdout
    assert not [line for line in desktop.lines[mark:] if line.startswith("pairing code:")]


def test_code_proof_confirms_at_once_with_a_cookie(desktop, new_phone):
    p, code = greet(new_phone, desktop, "Quick Phone")
    mark = desktop.mark()
    started = time.monotonic()
    p.connect_code(code)
    confirm = p.expect("CONFIRM", 1.0)
    assert time.monotonic() - started < 0.5
    assert re.fullmatch(r"[A-Za-z0-9]{64}", confirm.obj["cookie"])
    assert confirm.obj["cid"] == 1 and not confirm.signed
    desktop.wait_notification("Quick Phone is now connected. Click here to disconnect...", since=mark)
    p.answer_info()
    seq = p.send("KEY", value="paired")
    assert p.expect("OK").obj["src"] == seq
    p.expect_nothing(1.6, op="CONFIRM")  # no second CONFIRM from a timer


def test_new_phone_without_the_code_is_not_paired_by_the_timer(desktop, new_phone):
    p, code = greet(new_phone, desktop, "Waiting Phone")
    assert re.fullmatch(r"\d{4}", code)
    p.expect_nothing(2.5)
    assert not p.closed, "a phone waiting for its code was dropped"
    p.connect_code(code)  # the code still works after the timer's time
    p.expect("CONFIRM", where=lambda m: bool(m.obj.get("cookie")))


def wrong_proofs():
    return [
        pytest.param(lambda p, code, other: p.connect_code(other_code(code)), id="wrong-code"),
        pytest.param(lambda p, code, other: p.connect_code(other), id="other-phones-code"),
        pytest.param(lambda p, code, other: p.send("CONNECT", auth=p.proof(code).upper()),
                     id="upper-case-proof"),
        pytest.param(lambda p, code, other: p.send("CONNECT", auth=p.proof(code)[:-1]),
                     id="short-proof"),
        pytest.param(lambda p, code, other: p.send("CONNECT"), id="no-proof"),
    ]


@pytest.mark.parametrize("prove", wrong_proofs())
def test_wrong_proof_is_refused(desktop, new_phone, prove):
    p, code = greet(new_phone, desktop, "Guessing Phone")
    other, other_code_ = greet(new_phone, desktop, "Other Phone")
    if other_code_ == code:
        pytest.skip("both phones drew the same code")
    prove(p, code, other_code_)
    bye = p.expect("BYE")
    assert bye.type == 1 and not bye.signed
    assert p.wait_closed()
    assert not any(m.op == "CONFIRM" for m in p.skipped)
    # The other phone's pairing is not disturbed.
    other.connect_code(other_code_)
    other.expect("CONFIRM", where=lambda m: bool(m.obj.get("cookie")))


def test_wrong_code_with_corvane_phone(desktop, spawn_phone):
    phone = spawn_phone("--did", "wrong-1", "--device", "Wrong Phone", "--code", "-")
    code = desktop.pairing_code("Wrong Phone")
    phone.wait_line(r'^recv \{"op":"AUTH"')
    phone.write(other_code(code) + "\n")
    assert phone.wait(5) == 3, "\n".join(phone.lines)
    out = "\n".join(phone.lines)
    assert re.search(r'^recv \{"op":"BYE", "type":1,', out, re.M), out
    assert "phone: paired" not in out


def attempt(desktop, new_phone, n, correct):
    """One new phone proving its code (or a wrong one): True when it got paired."""
    p, code = greet(new_phone, desktop, f"Burst {n}")
    p.connect_code(code if correct else other_code(code))
    try:
        p.expect("CONFIRM", 1.0, where=lambda m: bool(m.obj.get("cookie")))
        return True
    except AssertionError:
        assert any(m.op == "BYE" for m in p.skipped), f"attempt {n}: neither CONFIRM nor BYE"
        assert p.wait_closed(), f"attempt {n}: refused but not closed"
        return False


@pytest.mark.parametrize("burst,last_pairs", [
    pytest.param("WWWWW", False, id="five-wrong-then-right"),
    pytest.param("WWWW", True, id="four-wrong-then-right"),
    pytest.param("WWWWRW", False, id="a-right-proof-does-not-reset-the-count"),
])
def test_burst_of_wrong_proofs_locks_pairing_by_code(desktop, new_phone, burst, last_pairs):
    for n, kind in enumerate(burst, 1):
        assert attempt(desktop, new_phone, n, kind == "R") == (kind == "R"), f"attempt {n} ({kind})"
    assert attempt(desktop, new_phone, len(burst) + 1, True) == last_pairs, (
        "the right code after the burst " + ("was refused" if last_pairs else "still paired"))


def test_known_phone_pairs_during_a_lockout(desktop, new_phone):
    known = new_phone(device="Known")
    known.pair(desktop)
    known.close()
    for n in range(1, 6):
        assert not attempt(desktop, new_phone, n, False)
    assert not attempt(desktop, new_phone, 6, True), "pairing by code is not locked"

    back = new_phone(did=known.did, device="Known")
    back.hello()
    assert back.expect("AUTH").obj["auto"] == 1
    back.expect("CONFIRM", 3.0)


def test_pairing_auto_pairs_everyone_without_a_code(start_desktop, run_phone):
    desktop = start_desktop("--pairing", "auto")
    result = run_phone("--controllers", "3", "--did", "auto-phone", "--device", "Auto",
                       "--send", "KEY hi", "--wait", "0.3")
    assert result.returncode == 0, result.stdout + result.stderr
    cids = sorted(int(c) for c in re.findall(r"^\[\d\] phone: paired as controller (\d+)$",
                                             result.stdout, re.M))
    assert cids == [1, 2, 3], result.stdout
    assert len(re.findall(r'"op":"AUTH".*"auto":1', result.stdout)) == 3
    assert len(re.findall(r'^\[\d\] recv signed \{"op":"OK"', result.stdout, re.M)) >= 3
    assert not [line for line in desktop.lines if line.startswith("pairing code:")]
