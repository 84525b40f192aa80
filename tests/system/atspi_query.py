"""Prints the accessible objects of one application as JSON: role, name, whether showing, and
the extents on screen. Runs as a process of its own so the tests need no D-Bus binding; the
session bus comes from the environment."""
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def walk(node, out, depth=0):
    if node is None or depth > 40:
        return
    try:
        ext = node.get_extents(Atspi.CoordType.SCREEN)
        states = node.get_state_set()
        out.append({"role": node.get_role_name(), "name": node.get_name() or "",
                    "showing": states.contains(Atspi.StateType.SHOWING),
                    "sensitive": states.contains(Atspi.StateType.SENSITIVE),
                    "focused": states.contains(Atspi.StateType.FOCUSED),
                    "extents": [ext.x, ext.y, ext.width, ext.height]})
        for i in range(node.get_child_count()):
            walk(node.get_child_at_index(i), out, depth + 1)
    except gi.repository.GLib.Error:
        pass


def main():
    desktop = Atspi.get_desktop(0)
    out = []
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == sys.argv[1]:
            walk(app, out)
    print(json.dumps(out))
    return 0 if out else 1


if __name__ == "__main__":
    sys.exit(main())
