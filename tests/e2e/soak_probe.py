#!/usr/bin/python3
"""What the soak run asks of the program from outside, as a desktop and its tools would.

    soak_probe.py watch PID LOG     asks the program's window for its name over AT-SPI every
                                    half second until killed; LOG gets one line per second
                                    with the longest wait since the last line
    soak_probe.py lists PID         prints the item counts of the window's lists, one a line
    soak_probe.py close WINDOW      asks the window to close, as a window manager does
    soak_probe.py drop WINDOW X Y PATH...
                                    drags the files' URIs onto the window at X Y (root
                                    coordinates) and drops them there, as a file manager does
"""
import ctypes
import sys
import time
import urllib.parse


def application(pid):
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:
            continue
    return None


def watch(pid, log):
    app = None
    longest = 0.0
    last_line = time.monotonic()
    with open(log, "a", buffering=1) as out:
        while True:
            began = time.monotonic()
            try:
                if app is None:
                    app = application(pid)
                if app is not None:
                    frame = app.get_child_at_index(0)
                    frame.get_name()
                    waited = time.monotonic() - began
                    longest = max(longest, waited)
            except Exception as error:
                out.write("error %s\n" % error)
                app = None
            now = time.monotonic()
            if now - last_line >= 1:
                out.write("%.0f %.3f\n" % (time.time(), longest))
                longest = 0.0
                last_line = now
            time.sleep(0.5)


def lists(pid):
    app = application(pid)
    if app is None:
        sys.exit("no such application on the assistive bus")
    found = []

    def walk(node, depth):
        if node is None or depth > 12:
            return
        role = node.get_role_name()
        if role in ("list", "list box", "table", "tree table"):
            found.append(node.get_child_count())
            return
        for i in range(node.get_child_count()):
            walk(node.get_child_at_index(i), depth + 1)

    walk(app, 0)
    for count in found:
        print(count)


def xlib():
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                             ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x.XOpenDisplay(None)
    if not display:
        sys.exit("no display")
    return x, display


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class SelectionRequest(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("owner", ctypes.c_ulong), ("requestor", ctypes.c_ulong),
                ("selection", ctypes.c_ulong), ("target", ctypes.c_ulong),
                ("property", ctypes.c_ulong), ("time", ctypes.c_ulong)]


class SelectionNotify(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("requestor", ctypes.c_ulong), ("selection", ctypes.c_ulong),
                ("target", ctypes.c_ulong), ("property", ctypes.c_ulong),
                ("time", ctypes.c_ulong)]


class Event(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("message", ClientMessage),
                ("request", SelectionRequest), ("notify", SelectionNotify),
                ("pad", ctypes.c_long * 24)]


def close(window):
    x, display = xlib()
    event = Event()
    event.message.type = 33  # ClientMessage
    event.message.window = window
    event.message.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.message.format = 32
    event.message.data[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.message.data[1] = 0  # CurrentTime
    x.XSendEvent(display, window, 0, 0, ctypes.byref(event))
    x.XFlush(display)
    x.XCloseDisplay(display)


def drop(window, px, py, paths):
    """The XDND protocol's source side, version 5: enter, position, drop, and the selection
    that carries the URIs, answered when the window asks for it."""
    x, display = xlib()
    atom = lambda name: x.XInternAtom(display, name.encode(), 0)
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XCreateSimpleWindow.restype = ctypes.c_ulong
    x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + \
        [ctypes.c_uint] * 3 + [ctypes.c_ulong] * 2
    x.XSetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                     ctypes.c_ulong]
    x.XPending.argtypes = [ctypes.c_void_p]
    x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    x.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                  ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_char_p,
                                  ctypes.c_int]
    x.XDestroyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    source = x.XCreateSimpleWindow(display, x.XDefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0)
    uri_list = atom("text/uri-list")
    selection = atom("XdndSelection")
    x.XSetSelectionOwner(display, selection, source, 0)
    uris = "".join("file://" + urllib.parse.quote(p) + "\r\n" for p in paths).encode()

    def send(kind, *data):
        event = Event()
        event.message.type = 33
        event.message.window = window
        event.message.message_type = atom(kind)
        event.message.format = 32
        for i, d in enumerate(data):
            event.message.data[i] = d
        x.XSendEvent(display, window, 0, 0, ctypes.byref(event))
        x.XFlush(display)

    def await_message(kind, seconds):
        wanted = atom(kind)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            while x.XPending(display):
                event = Event()
                x.XNextEvent(display, ctypes.byref(event))
                if event.type == 30:  # SelectionRequest: the window asks for the URIs
                    r = event.request
                    x.XChangeProperty(display, r.requestor, r.property, r.target, 8, 0, uris,
                                      len(uris))
                    reply = Event()
                    reply.notify.type = 31
                    reply.notify.requestor = r.requestor
                    reply.notify.selection = r.selection
                    reply.notify.target = r.target
                    reply.notify.property = r.property
                    reply.notify.time = r.time
                    x.XSendEvent(display, r.requestor, 0, 0, ctypes.byref(reply))
                    x.XFlush(display)
                elif event.type == 33 and event.message.message_type == wanted:
                    return event.message
            time.sleep(0.01)
        return None

    send("XdndEnter", source, 5 << 24, uri_list, 0, 0)
    send("XdndPosition", source, 0, (px << 16) | py, 0, atom("XdndActionCopy"))
    status = await_message("XdndStatus", 10)
    if status is None or not status.data[1] & 1:
        send("XdndLeave", source)
        x.XDestroyWindow(display, source)
        sys.exit("the window did not accept the drop")
    send("XdndDrop", source, 0, 0)
    finished = await_message("XdndFinished", 20)
    x.XDestroyWindow(display, source)
    x.XFlush(display)
    if finished is None:
        sys.exit("the drop did not finish")


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "watch":
        watch(int(sys.argv[2]), sys.argv[3])
    elif command == "lists":
        lists(int(sys.argv[2]))
    elif command == "close":
        close(int(sys.argv[2]))
    elif command == "drop":
        drop(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5:])
    else:
        sys.exit(__doc__)
