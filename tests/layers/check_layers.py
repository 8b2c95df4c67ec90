#!/usr/bin/env python3
"""The libraries' includes point only downward.

Each folder of src/ is one library; a file there may include headers of its own
library and of the libraries below it, nothing else. A unit test folder may include
what its library may. Run from anywhere: prints each include that points up or
sideways and exits 1 when there is one.
"""

import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

# Each library and the libraries directly below it; what lies below those lies
# below it too.
BELOW = {
    "value": [],
    "platform": [],
    "protocol": ["value"],
    "store": ["value"],
    "core": ["value", "platform", "protocol", "store"],
    "web": ["core"],
    "input": ["web", "core"],
    "games": ["input"],
    "link": ["games"],
    "discovery": ["link"],
    "browser": ["link"],
    "service": ["discovery", "browser"],
    "shell": ["discovery", "browser"],
}
# Test folders that test more than one library: the assembled service, and the
# front ends on top of it.
TEST_ALLOWED = {"service": "service", "shell": "shell+service", "shell_qt": "shell+service"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"', re.M)


def reachable(lib):
    seen = {lib}
    todo = [lib]
    while todo:
        for low in BELOW[todo.pop()]:
            if low not in seen:
                seen.add(low)
                todo.append(low)
    return seen


def check(files, allowed, label):
    faults = []
    for path in files:
        for m in INCLUDE.finditer(path.read_text(errors="replace")):
            target = m.group(1)
            if target in BELOW and target not in allowed:
                faults.append(f"{path.relative_to(ROOT)}: {label} includes {target}/")
    return faults


def sources(folder):
    return sorted(p for p in folder.rglob("*") if p.suffix in (".h", ".cpp"))


def main():
    faults = []
    for lib in BELOW:
        folder = ROOT / "src" / lib
        if folder.is_dir():
            faults += check(sources(folder), reachable(lib), lib)
    # The Qt front end's sources sit in src/shell/qt, so they count as the shell's.
    for folder in sorted((ROOT / "tests" / "unit").iterdir()):
        name = folder.name
        if name in TEST_ALLOWED:
            allowed = set()
            for part in TEST_ALLOWED[name].split("+"):
                allowed |= reachable(part)
        elif name in BELOW:
            allowed = reachable(name)
        else:
            continue
        faults += check(sources(folder), allowed, f"tests of {name}")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} includes point up or sideways", file=sys.stderr)
        return 1
    print("every include points downward")
    return 0


if __name__ == "__main__":
    sys.exit(main())
