"""Controlling the running desktop from a terminal: `corvane-desktop --phones`,
`--allow`, `--deny`, `--disconnect` and `--forget`, against the desktop of the same
data folder; refused for a socket another user could have made or opened, and told
plainly when no desktop runs. A second start says the desktop is already running.
"""

from __future__ import annotations

import os
import sqlite3
import subprocess
import time

import pytest

import phone as phone_lib


def control(desktop_path, data_dir, *args, env=None):
    return subprocess.run([str(desktop_path), "--data-dir", str(data_dir), *args],
                          capture_output=True, text=True, timeout=10, env=env)


def rows(desktop_path, desktop):
    out = control(desktop_path, desktop.data_dir, "--phones", env=desktop.env)
    assert out.returncode == 0, out.stderr
    return {r[1]: r for r in (line.split("\t") for line in out.stdout.splitlines())}


def wait_rows(desktop_path, desktop, check, timeout=3.0):
    deadline = time.monotonic() + timeout
    while True:
        listed = rows(desktop_path, desktop)
        if check(listed) or time.monotonic() > deadline:
            return listed
        time.sleep(0.1)


def test_the_list_shows_known_waiting_and_connected_phones(desktop, desktop_path, new_phone):
    gone = new_phone(device="Gone Phone")
    gone.pair(desktop)
    gone.close()
    connected = new_phone(device="Here Phone")
    connected.pair(desktop)
    waiting = new_phone(device="New Phone")
    mark = desktop.mark()
    waiting.hello()
    waiting.expect("AUTH")
    code = desktop.pairing_code("New Phone", since=mark)

    listed = wait_rows(desktop_path, desktop, lambda r: r.get(gone.did, [""] * 4)[3] == "known")
    name, did, player, state, seen = listed[connected.did][:5]
    assert (name, state) == ("Here Phone", "connected") and player.isdigit()
    assert seen != "-"
    assert listed[waiting.did][:4] == ["New Phone", waiting.did, "-", "waiting"]
    assert listed[waiting.did][5] == code
    assert listed[gone.did][:4] == ["Gone Phone", gone.did, "-", "known"]
    assert listed[gone.did][4] != "-"  # when it was last seen


def test_allow_deny_disconnect_and_forget_act_on_the_phone_named(desktop, desktop_path, new_phone):
    # Allow by device id: CONFIRM without a code.
    a = new_phone(device="Allowed")
    mark = desktop.mark()
    a.hello()
    assert a.expect("AUTH").obj["auto"] == 0
    desktop.pairing_code("Allowed", since=mark)
    out = control(desktop_path, desktop.data_dir, "--allow", a.did, env=desktop.env)
    assert (out.returncode, out.stderr) == (0, "")
    a.expect("CONFIRM", where=lambda m: bool(m.obj.get("cookie")))
    desktop.wait_notification("Allowed is now connected. Click here to disconnect...", since=mark)

    # Deny by name: BYE "denied", closed.
    d = new_phone(device="Denied")
    d.hello()
    d.expect("AUTH")
    wait_rows(desktop_path, desktop, lambda r: d.did in r)
    out = control(desktop_path, desktop.data_dir, "--deny", "Denied", env=desktop.env)
    assert out.returncode == 0, out.stderr
    assert d.expect("BYE").obj.get("reason") == "denied"
    assert d.wait_closed()

    # Allow for a phone that is not waiting is refused, and says why.
    out = control(desktop_path, desktop.data_dir, "--allow", a.did, env=desktop.env)
    assert out.returncode == 1 and "not waiting" in out.stderr
    out = control(desktop_path, desktop.data_dir, "--allow", "Nobody", env=desktop.env)
    assert out.returncode == 1 and "no such phone" in out.stderr

    # Disconnect: BYE, closed, known again.
    mark = desktop.mark()
    out = control(desktop_path, desktop.data_dir, "--disconnect", "Allowed", env=desktop.env)
    assert out.returncode == 0, out.stderr
    a.expect("BYE")
    assert a.wait_closed()
    desktop.wait_notification("Allowed has disconnected.", since=mark)
    assert rows(desktop_path, desktop)[a.did][3] == "known"

    # Forget: a forgotten phone is a new phone, asked for its code again.
    out = control(desktop_path, desktop.data_dir, "--forget", a.did, env=desktop.env)
    assert out.returncode == 0, out.stderr
    assert a.did not in rows(desktop_path, desktop)
    again = new_phone(did=a.did, device="Allowed")
    again.hello()
    assert again.expect("AUTH").obj["auto"] == 0


def test_forget_disconnects_a_connected_phone(desktop, desktop_path, new_phone):
    p = new_phone(device="Forgotten")
    p.pair(desktop)
    out = control(desktop_path, desktop.data_dir, "--forget", "Forgotten", env=desktop.env)
    assert out.returncode == 0, out.stderr
    p.expect("BYE")
    assert p.wait_closed()
    assert p.did not in rows(desktop_path, desktop)


@pytest.mark.parametrize("how", ["open-to-others", "another-owner"])
def test_a_socket_that_is_not_the_users_alone_is_refused(desktop, desktop_path, new_phone, how):
    p = new_phone(device="Target")
    p.pair(desktop)
    sock = desktop.data_dir / "control.sock"
    assert sock.exists()
    assert (os.stat(sock).st_mode & 0o777) == 0o600
    if how == "open-to-others":
        os.chmod(sock, 0o666)
    else:
        os.chown(sock, 65534, -1)
    out = control(desktop_path, desktop.data_dir, "--disconnect", p.did, env=desktop.env)
    assert out.returncode == 1
    assert "refusing" in out.stderr
    # Nothing reached the desktop.
    p.expect_nothing(0.5, op="BYE")
    assert desktop.alive()


def test_without_a_running_desktop(desktop_path, tmp_path, start_desktop, new_phone):
    empty = tmp_path / "nothing-here"
    empty.mkdir()
    for args in (["--phones"], ["--allow", "x"], ["--deny", "x"], ["--disconnect", "x"]):
        out = control(desktop_path, empty, *args)
        assert out.returncode == 1, args
        assert "no desktop is running" in out.stderr

    # --forget works on the database alone.
    desktop = start_desktop()
    p = new_phone(device="Offline")
    p.pair(desktop)
    p.close()
    data_dir, env = desktop.data_dir, desktop.env
    assert desktop.stop() == 0
    assert not (data_dir / "control.sock").exists()
    out = control(desktop_path, data_dir, "--forget", "Offline", env=env)
    assert out.returncode == 0, out.stderr
    with sqlite3.connect(data_dir / "info") as db:
        assert db.execute("SELECT COUNT(*) FROM clients WHERE device = ?", (p.did,)).fetchone()[0] == 0
    out = control(desktop_path, data_dir, "--forget", "Offline", env=env)
    assert out.returncode == 1 and "no such phone" in out.stderr


def test_a_second_start_says_it_is_already_running(desktop, desktop_path):
    out = subprocess.run(desktop.argv, capture_output=True, text=True, timeout=10, env=desktop.env)
    assert out.returncode == 0
    assert out.stderr.strip() == "corvane-desktop is already running"
    assert desktop.alive()


# The pairing recipe as the README gives it: the simulator asks for the code the desktop
# printed, or waits until the user allows it from another terminal.
def test_the_simulator_pairs_with_the_code_typed_when_asked(desktop, spawn_phone):
    mark = desktop.mark()
    phone = spawn_phone("--code", "-", "--send", "PAD +a")
    code = desktop.pairing_code("corvane-phone", since=mark)
    phone.write(code + "\n")
    phone.wait_line(r"paired as controller 1", timeout=5)
    assert phone.wait(10) == 0, phone.lines


def test_the_simulator_waits_until_the_user_allows_it(desktop, desktop_path, spawn_phone):
    mark = desktop.mark()
    phone = spawn_phone("--send", "PAD +a")
    desktop.pairing_code("corvane-phone", since=mark)
    phone.wait_line(r"allow this phone on the desktop", timeout=5)
    # Longer than the simulator used to wait before giving up.
    time.sleep(11)
    assert phone.proc.poll() is None, phone.lines
    out = control(desktop_path, desktop.data_dir, "--allow", "corvane-phone", env=desktop.env)
    assert out.returncode == 0, out.stderr
    phone.wait_line(r"paired as controller 1", timeout=5)
    assert phone.wait(10) == 0, phone.lines
