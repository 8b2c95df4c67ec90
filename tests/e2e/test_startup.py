"""Start-up of the real desktop: what a failed start leaves behind, and what the
start-up log says about the input backend."""

import os
import socket
import subprocess

import pytest

from conftest import Desktop

FIRST_RUN = ("Install complete: waiting for mobile controllers. View the tutorial to learn "
             "more, or right click the icon and select \"Live Help\" to get started.")


def input_lines(desktop: Desktop) -> list[str]:
    return [line for line in desktop.stderr_tail(20000).splitlines() if line.startswith("input:")]


def test_a_start_that_cannot_bind_keeps_the_first_run_for_later(desktop_path, tmp_path):
    workdir = tmp_path / "blocked"
    workdir.mkdir()
    blocked = Desktop(desktop_path, workdir)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
        taken.bind(("0.0.0.0", 30001))
        run = subprocess.run(blocked.argv, env=blocked.env, cwd=workdir, capture_output=True,
                             stdin=subprocess.DEVNULL, timeout=10)
    assert run.returncode != 0
    assert b"socket() failed" in run.stderr
    # Nothing was settled: no database, no identity.
    assert not (blocked.data_dir / "info").exists()
    assert list(blocked.data_dir.iterdir()) == []

    # The same folders on a start that works: this is still the first run.
    desktop = Desktop(desktop_path, workdir).start()
    try:
        assert desktop.wait_notification(FIRST_RUN)
        assert (desktop.data_dir / "info").exists()
    finally:
        assert desktop.stop() == 0, desktop.stderr_tail()


def test_start_up_log_names_the_input_backend(start_desktop):
    desktop = start_desktop()
    lines = input_lines(desktop)
    assert lines == ["input: record"], desktop.stderr_tail()


def test_start_up_log_says_when_nothing_can_be_injected(start_desktop):
    desktop = start_desktop("--input", "x11", input_file=False)
    lines = input_lines(desktop)
    assert len(lines) == 1, desktop.stderr_tail()
    assert "x11" in lines[0] and lines[0].endswith("injecting nothing"), lines


def start_xvfb():
    """An Xvfb of this test on a display number it picks itself; (process, display)."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["/usr/bin/Xvfb", "-displayfd", str(write_end), "-screen", "0", "800x600x24",
                             "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as numbers:
        number = numbers.readline().strip()
    assert number, "Xvfb did not start"
    return xvfb, ":" + number


@pytest.mark.skipif(not os.path.exists("/usr/bin/Xvfb"), reason="Xvfb is not installed")
def test_a_lost_display_shuts_the_desktop_down_in_order(desktop_path, tmp_path, new_phone):
    xvfb, display = start_xvfb()
    workdir = tmp_path / "x11"
    workdir.mkdir()
    desktop = Desktop(desktop_path, workdir, ("--input", "x11", "--pairing", "auto"),
                      env={"DISPLAY": display}, input_file=False)
    try:
        desktop.start()
        assert input_lines(desktop) == ["input: x11"], desktop.stderr_tail()
        phone = new_phone()
        phone.pair(desktop)
        for step in range(3):
            phone.send("MOU", event="mot", x=3 + step, y=4)
        phone.send("KEY", value="a")  # acknowledged after the moves: they were handled
        phone.expect("OK")
        assert desktop.alive()

        xvfb.terminate()
        xvfb.wait(5)
        for step in range(3):
            phone.send("MOU", event="mot", x=10 + step, y=4)
        # Not Xlib's exit(1) from inside the injection: the ordinary quit, status 0.
        assert desktop.proc.wait(5) == 0, desktop.stderr_tail()
        assert "input: the x11 device is gone; shutting down" in input_lines(desktop)
    finally:
        desktop.stop()
        if xvfb.poll() is None:
            xvfb.kill()
            xvfb.wait()


# The gamepad search's own steps, which only a developer asks for.
HID_SEARCH_DETAIL = ("looking for our HID device", "Could not find our HID device", "SetupDiGetClassDevs",
                     "HidD_", "HidP_", "CreateFile failed")


def test_start_up_log_is_one_line_per_part(start_desktop):
    desktop = start_desktop()
    lines = [line for line in desktop.stderr_tail(20000).splitlines() if line.strip()]
    prefixes = [line.split(":", 1)[0] for line in lines]
    for part in ("input", "gamepad", "web controller", "mdns"):
        assert prefixes.count(part) == 1, lines
    assert not [line for line in lines if any(d in line for d in HID_SEARCH_DETAIL)], lines
    assert "web controller: phones' browsers on TCP 30004, games at ws://127.0.0.1:30004/game" in lines
    # The join address goes where the pairing codes go.
    assert [line for line in desktop.lines if line.startswith("join: http://")], desktop.lines


def test_the_gamepad_search_shows_its_steps_at_debug_level(start_desktop):
    desktop = start_desktop("--log-level", "debug", "--web-controller", "off")
    text = desktop.stderr_tail(200000)
    assert any(d in text for d in HID_SEARCH_DETAIL), text
    assert "\nweb controller: off\n" in "\n" + text
