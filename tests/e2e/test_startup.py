"""Start-up of the real desktop: what a failed start leaves behind, and what the
start-up log says about the input backend."""

import socket
import subprocess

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
