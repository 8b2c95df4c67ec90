"""The dependency guard fails the test command, naming the package, when a test uses
a module or program that the set-up script does not install."""
from __future__ import annotations

import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
GUARD = REPO / "scripts" / "check-deps"
DEPS = """#!/usr/bin/env bash
packages=(
  python3 python3-pytest coreutils {extra}
)
"""


def run_guard(tmp_path: Path, test_source: str, extra: str = "") -> subprocess.CompletedProcess:
    (tmp_path / "scripts").mkdir()
    (tmp_path / "scripts" / "deps.sh").write_text(DEPS.format(extra=extra))
    (tmp_path / "tests" / "e2e").mkdir(parents=True)
    (tmp_path / "tests" / "e2e" / "test_x.py").write_text(test_source)
    (tmp_path / "tests" / "e2e" / "helper.py").write_text("import json\n")
    return subprocess.run(["/usr/bin/python3", str(GUARD), "--root", str(tmp_path)],
                          capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("source, extra, rc, message", [
    # Standard library, local helpers and listed packages pass.
    ("import os\nimport helper\nimport pytest\n", "", 0, "present"),
    # A module the guard has never heard of.
    ("import surely_not_a_module_here\n", "", 1, "'surely_not_a_module_here' (tests/e2e/test_x.py) is not in the table"),
    # A known module whose package the set-up script does not install.
    ("import dns.message\n", "", 1, "comes from python3-dnspython, which scripts/deps.sh does not install"),
    # A program started by a test, absent from the set-up script.
    ("import subprocess\nsubprocess.run(['dig', 'x'])\n", "", 1, "'dig' comes from bind9-dnsutils"),
    # A program probed with which(), unknown to the table.
    ("import shutil\nshutil.which('frobnicate-tool')\n", "", 1, "'frobnicate-tool' (tests/e2e/test_x.py) is not in the table"),
])
def test_guard_names_what_is_missing(tmp_path, source, extra, rc, message):
    # scripts/test's own programs must be listed for the fixture tree to pass.
    extra_all = "cmake ccache ninja-build clang nodejs chromium " + extra
    r = run_guard(tmp_path, source, extra_all)
    assert r.returncode == rc, r.stdout + r.stderr
    assert message in (r.stdout + r.stderr)


def test_listed_but_absent_program_says_install(tmp_path):
    # Every program is listed in deps.sh, but none is on PATH.
    (tmp_path / "scripts").mkdir()
    (tmp_path / "scripts" / "deps.sh").write_text(DEPS.format(extra="cmake ninja-build clang nodejs chromium"))
    (tmp_path / "tests").mkdir()
    r = subprocess.run(["/usr/bin/python3", str(GUARD), "--root", str(tmp_path)], capture_output=True, text=True,
                       env={"PATH": str(tmp_path)}, timeout=60)
    assert r.returncode == 1
    assert "program 'cmake' is missing: install cmake" in r.stderr
