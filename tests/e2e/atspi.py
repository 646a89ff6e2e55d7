#!/usr/bin/python3
"""Drives the running kestrava over the accessibility bus (AT-SPI), where no tool can send a
Wayland client input: the real-window tests' hands under Wayland.

  atspi.py wait WINDOW SECONDS          a window of kestrava named WINDOW is up
  atspi.py gone WINDOW SECONDS          no window named WINDOW is up
  atspi.py press WINDOW ROLE NAME       the first action of that control (a button's press,
                                        a menu item's trigger); a modal dialog it opens
                                        keeps this waiting until the dialog ends, so the
                                        tests run it in the background
  atspi.py type WINDOW ROLE NAME TEXT   replaces the text of that editable control
  atspi.py select-last WINDOW LIST      selects the last item of that list
  atspi.py size WINDOW                  prints the window's width and height
  atspi.py extents WINDOW ROLE NAME     prints that control's x, y, width and height within
                                        the window

Exit code 0 when done, 1 when the window or control was not found in time.
"""

import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def application():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == "kestrava":
            return app
    return None


def window(name):
    app = application()
    if app is None:
        return None
    for i in range(app.get_child_count()):
        top = app.get_child_at_index(i)
        if top is not None and top.get_name() == name:
            return top
    return None


def descendant(node, role, name, depth=0):
    if node.get_role_name() == role and node.get_name() == name:
        return node
    if depth > 16:
        return None
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        found = child and descendant(child, role, name, depth + 1)
        if found:
            return found
    return None


def poll(find, seconds):
    """What find returns once it returns something, within the given seconds; else None."""
    end = time.monotonic() + seconds
    while True:
        try:
            found = find()
        except gi.repository.GLib.Error:
            found = None  # the tree changed under the question: ask again
        if found or time.monotonic() >= end:
            return found
        time.sleep(0.2)


def control(window_name, role, name, seconds=20):
    def find():
        top = window(window_name)
        return top and descendant(top, role, name)

    return poll(find, seconds)


def main(argv):
    command, args = argv[1], argv[2:]
    if command == "wait":
        return 0 if poll(lambda: window(args[0]), float(args[1])) else 1
    if command == "gone":
        return 0 if poll(lambda: window(args[0]) is None, float(args[1])) else 1
    if command == "size":
        top = poll(lambda: window(args[0]), 20)
        if top is None:
            return 1
        size = top.get_size()
        print(size.x, size.y)
        return 0
    if command == "extents":
        found = control(*args)
        if found is None:
            return 1
        box = found.get_extents(Atspi.CoordType.WINDOW)
        print(box.x, box.y, box.width, box.height)
        return 0
    if command == "press":
        found = control(*args)
        if found is None:
            return 1
        try:
            found.do_action(0)
        except gi.repository.GLib.Error:
            pass  # the action ran a modal loop past the reply's time limit, or ended the program
        return 0
    if command == "type":
        found = control(*args[:3])
        if found is None:
            return 1
        found.set_text_contents(args[3])
        return 0
    if command == "select-last":
        found = control(args[0], "list", args[1])
        if found is None or found.get_child_count() == 0:
            return 1
        # An item's one action, Toggle, selects it as a click does.
        found.get_child_at_index(found.get_child_count() - 1).do_action(0)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
