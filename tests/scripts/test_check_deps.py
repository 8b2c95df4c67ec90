"""The dependency guard fails the test command, naming the package, when a test uses
a module or program that the set-up script does not install."""
from __future__ import annotations

import re
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
GUARD = REPO / "scripts" / "check-deps"


def real_packages() -> list[str]:
    text = (REPO / "scripts" / "deps.sh").read_text()
    body = re.search(r"^packages=\((.*?)^\)", text, re.S | re.M).group(1)
    return re.sub(r"#.*", "", body).split()


def make_tree(tmp_path: Path, test_source: str, omit: set[str]) -> Path:
    """A tree whose set-up script installs what ours does, less the packages in omit."""
    (tmp_path / "scripts").mkdir()
    packages = " ".join(p for p in real_packages() if p not in omit)
    (tmp_path / "scripts" / "deps.sh").write_text(f"#!/usr/bin/env bash\npackages=(\n  {packages}\n)\n")
    (tmp_path / "tests" / "e2e").mkdir(parents=True)
    (tmp_path / "tests" / "e2e" / "test_x.py").write_text(test_source)
    (tmp_path / "tests" / "e2e" / "helper.py").write_text("import json\n")
    return tmp_path


def run_guard(root: Path, env=None) -> subprocess.CompletedProcess:
    return subprocess.run(["/usr/bin/python3", str(GUARD), "--root", str(root)],
                          capture_output=True, text=True, timeout=60, env=env)


@pytest.mark.parametrize("source, omit, rc, message", [
    # Standard library, local helpers and listed packages pass.
    ("import os\nimport helper\nimport pytest\n", set(), 0, "present"),
    # A module the guard has never heard of.
    ("import surely_not_a_module_here\n", set(), 1,
     "'surely_not_a_module_here' (tests/e2e/test_x.py) is not in the table"),
    # A known module whose package the set-up script does not install.
    ("import dns.message\n", {"python3-dnspython"}, 1,
     "comes from python3-dnspython, which scripts/deps.sh does not install"),
    # A program started by a test, absent from the set-up script.
    ("import subprocess\nsubprocess.run(['dig', 'x'])\n", {"bind9-dnsutils"}, 1, "'dig' comes from bind9-dnsutils"),
    # The same, started through an argument vector built first.
    ("argv = ['dig', 'x']\n", {"bind9-dnsutils"}, 1, "'dig' comes from bind9-dnsutils"),
    # A program probed with which(), unknown to the table.
    ("import shutil\nshutil.which('frobnicate-tool')\n", set(), 1,
     "'frobnicate-tool' (tests/e2e/test_x.py) is not in the table"),
])
def test_guard_names_what_is_missing(tmp_path, source, omit, rc, message):
    r = run_guard(make_tree(tmp_path, source, omit))
    assert r.returncode == rc, r.stdout + r.stderr
    assert message in (r.stdout + r.stderr)


def test_listed_but_absent_program_says_install(tmp_path):
    # Every program is listed in deps.sh, but none is on PATH.
    root = make_tree(tmp_path, "import os\n", set())
    r = run_guard(root, env={"PATH": str(tmp_path)})
    assert r.returncode == 1
    assert "program 'cmake' is missing: install cmake" in r.stderr
