"""corvane-phone against the real desktop: what a user trying the desktop sees."""

import json
import re

import pytest


def sent_seqs(out: str, op: str, signed=True) -> list[int]:
    prefix = "send signed " if signed else "send "
    seqs = []
    for line in out.splitlines():
        if line.startswith(prefix + '{"op":"%s"' % op):
            seqs.append(json.loads(line[len(prefix):])["seq"])
    return seqs


def received(out: str, kind: str = "recv signed ") -> list[dict]:
    return [json.loads(line[len(kind):]) for line in out.splitlines() if line.startswith(kind)]


def test_detail(desktop, run_phone):
    result = run_phone("--detail")
    assert result.returncode == 0, result.stdout + result.stderr
    answer = received(result.stdout, "recv ")
    assert len(answer) == 1
    assert answer[0]["product"] == "Corvane Desktop" and answer[0]["name"] == desktop.name


def test_no_desktop_is_exit_status_2(run_phone):
    result = run_phone("--send", "KEY x")
    assert result.returncode == 2
    assert "cannot connect" in result.stderr


@pytest.mark.parametrize("proto", [4, 5, 6])
def test_send_messages_and_print_the_answers(auto_desktop, run_phone, proto):
    result = run_phone("--proto", proto, "--did", f"tool-{proto}",
                       "--send", "KEY hello world",
                       "--send", "UNSIGNED KEY not signed",
                       "--send", "MOU move 10 5",
                       "--raw", '{"op":"NOTIFY","type":0,"event":"resume"}',
                       "--send", "PLAIN {}",
                       "--wait", "0.4")
    out = result.stdout
    assert result.returncode == 0, out + result.stderr
    assert "phone: paired as controller 1" in out
    oks = [m["src"] for m in received(out) if m["op"] == "OK"]
    key_seqs = sent_seqs(out, "KEY")
    notify_seqs = sent_seqs(out, "NOTIFY")
    assert len(key_seqs) == 1 and len(notify_seqs) == 1
    assert key_seqs[0] in oks and notify_seqs[0] in oks
    unsigned = sent_seqs(out, "KEY", signed=False)
    assert len(unsigned) == 1 and unsigned[0] not in oks, "an unsigned KEY got an OK"
    assert "recv {}" in out.splitlines(), "MOU is answered with the empty frame"
    assert "BAD-SIGNATURE" not in out
    info_answers = sent_seqs(out, "INFO")
    if proto == 4:
        assert info_answers == []
    else:
        assert len(info_answers) == 1 and info_answers[0] in oks


def test_script_file(auto_desktop, run_phone, tmp_path):
    script = tmp_path / "moves.txt"
    script.write_text("# a short session\n"
                      "KEY one\n"
                      "\n"
                      "WAIT 0.2\n"
                      "PUSH demo none http://example.invalid/\n"
                      "KEY two\n")
    result = run_phone("--script", script, "--wait", "0.3")
    assert result.returncode == 0, result.stdout + result.stderr
    oks = [m["src"] for m in received(result.stdout) if m["op"] == "OK"]
    for op in ("KEY", "PUSH"):
        for seq in sent_seqs(result.stdout, op):
            assert seq in oks, f"{op} {seq} was not acknowledged"
    assert len(sent_seqs(result.stdout, "KEY")) == 2


def test_bad_command_is_a_usage_error(run_phone):
    result = run_phone("--send", "JUMP 3")
    assert result.returncode == 1 and "unknown command: JUMP" in result.stderr


def test_load_measures_round_trips(auto_desktop, run_phone, tmp_path):
    rtts = tmp_path / "rtt.txt"
    result = run_phone("--controllers", 2, "--did", "load", "--rate", 100, "--count", 20,
                       "--load", "KEY a", "--load", "KEY b", "--rtt-file", rtts, "-q")
    assert result.returncode == 0, result.stdout + result.stderr
    m = re.search(r"^load: done sent=(\d+) answered=(\d+) unanswered=(\d+) .*"
                  r"median_us=([\d.]+) p99_us=([\d.]+)", result.stdout, re.M)
    assert m, result.stdout
    assert (int(m[1]), int(m[2]), int(m[3])) == (40, 40, 0)
    samples = [float(x) for x in rtts.read_text().split()]
    assert len(samples) == 40 and all(0 < s < 1e6 for s in samples)
    assert float(m[4]) <= float(m[5])


def test_unanswered_load_is_exit_status_5(auto_desktop, run_phone):
    # PAD without a binding profile is applied to nothing and not acknowledged.
    result = run_phone("--rate", 200, "--count", 5, "--load", "PAD +a", "-q", "--wait", "0")
    assert result.returncode == 5, result.stdout + result.stderr
    assert re.search(r"^load: done sent=5 answered=0 unanswered=5", result.stdout, re.M)
