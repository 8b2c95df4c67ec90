"""Reads an application's windows as a screen reader does: through AT-SPI on the
session bus in DBUS_SESSION_BUS_ADDRESS. Prints one JSON object per line for each
window of the application named on the command line: its name and the names of
everything shown in it, depth first. With "--press WINDOW BUTTON" it presses that
button of that window instead, as assistive technology does, and prints
{"pressed": true} or {"pressed": false}."""

from __future__ import annotations

import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

MAX_DEPTH = 40


def names(node, depth=0, out=None):
    out = [] if out is None else out
    if node is None or depth > MAX_DEPTH:
        return out
    try:
        states = node.get_state_set()
        if not states.contains(Atspi.StateType.SHOWING) and depth > 0:
            return out
        name = node.get_name()
        if name and depth > 0:
            out.append(name)
        for i in range(node.get_child_count()):
            names(node.get_child_at_index(i), depth + 1, out)
    except gi.repository.GLib.Error:
        pass
    return out


def find_button(node, name, depth=0):
    if node is None or depth > MAX_DEPTH:
        return None
    try:
        if node.get_role() == Atspi.Role.PUSH_BUTTON and node.get_name() == name:
            return node
        for i in range(node.get_child_count()):
            found = find_button(node.get_child_at_index(i), name, depth + 1)
            if found is not None:
                return found
    except gi.repository.GLib.Error:
        pass
    return None


def windows(app_name: str):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_name() != app_name:
            continue
        for j in range(app.get_child_count()):
            window = app.get_child_at_index(j)
            if window is not None:
                yield window


def press(app_name: str, window_name: str, button_name: str) -> int:
    for window in windows(app_name):
        if window.get_name() != window_name:
            continue
        button = find_button(window, button_name)
        if button is not None:
            action = button.get_action_iface()
            print(json.dumps({"pressed": bool(action and action.do_action(0))}))
            return 0
    print(json.dumps({"pressed": False}))
    return 0


def main(app_name: str) -> int:
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_name() != app_name:
            continue
        for j in range(app.get_child_count()):
            window = app.get_child_at_index(j)
            if window is None:
                continue
            showing = window.get_state_set().contains(Atspi.StateType.SHOWING)
            print(json.dumps({"window": window.get_name(), "showing": showing,
                              "texts": names(window)}))
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[2] == "--press":
        sys.exit(press(sys.argv[1], sys.argv[3], sys.argv[4]))
    sys.exit(main(sys.argv[1]))
