#!/usr/bin/env python3
"""A stand-in for the application, for testing the e2e harness without it.

Put into a bundle as Contents/MacOS/hx-vantel. Like the application it reads its
Info.plist, shows a window titled with CFBundleName, loads the door's /app, hands an
address to the system and logs one line per event on standard error. It quits on Ctrl+Q
in its window and on SIGTERM, exiting 0. Info.plist keys of its own:
  StandInWindow = "no"      show no window
  StandInStubborn = "yes"   ignore SIGTERM and leave a detached child behind
"""

import ctypes
import json
import os
import plistlib
import select
import signal
import subprocess
import sys
import urllib.request
from pathlib import Path

BUNDLE = Path(__file__).resolve().parents[2]


def log(message: str) -> None:
    os.write(2, (message + "\n").encode())


class XKeyEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("root", ctypes.c_ulong),
                ("subwindow", ctypes.c_ulong), ("time", ctypes.c_ulong), ("x", ctypes.c_int),
                ("y", ctypes.c_int), ("x_root", ctypes.c_int), ("y_root", ctypes.c_int),
                ("state", ctypes.c_uint), ("keycode", ctypes.c_uint), ("same_screen", ctypes.c_int)]


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("key", XKeyEvent), ("pad", ctypes.c_long * 24)]


class Window:
    """A bare X window through libX11: a title, _NET_WM_PID, key presses."""

    KEY_PRESS, KEY_PRESS_MASK, CONTROL_MASK, XK_Q = 2, 1, 4, 0x71

    def __init__(self, title: str):
        x = self.x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XCreateSimpleWindow.restype = ctypes.c_ulong
        x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + \
            [ctypes.c_uint] * 2 + [ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong,
                                      ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
        for name in ("XStoreName",):
            getattr(x, name).argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_char_p]
        for name in ("XMapWindow",):
            getattr(x, name).argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        for name in ("XFlush", "XPending", "XConnectionNumber"):
            getattr(x, name).argtypes = [ctypes.c_void_p]
        x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(XEvent)]
        x.XLookupKeysym.restype = ctypes.c_ulong
        x.XLookupKeysym.argtypes = [ctypes.POINTER(XKeyEvent), ctypes.c_int]

        self.display = x.XOpenDisplay(None)
        if not self.display:
            raise OSError("cannot open the display")
        self.id = x.XCreateSimpleWindow(self.display, x.XDefaultRootWindow(self.display),
                                        0, 0, 400, 300, 0, 0, 0xFFFFFF)
        x.XStoreName(self.display, self.id, title.encode())
        pid = ctypes.c_long(os.getpid())
        x.XChangeProperty(self.display, self.id, x.XInternAtom(self.display, b"_NET_WM_PID", 0),
                          6, 32, 0, ctypes.byref(pid), 1)  # CARDINAL, 32-bit, replace
        x.XSelectInput(self.display, self.id, self.KEY_PRESS_MASK)
        x.XMapWindow(self.display, self.id)
        x.XFlush(self.display)

    def wait_for_ctrl_q(self) -> None:
        fd = self.x.XConnectionNumber(self.display)
        event = XEvent()
        while True:
            while self.x.XPending(self.display):
                self.x.XNextEvent(self.display, ctypes.byref(event))
                if event.type == self.KEY_PRESS and event.key.state & self.CONTROL_MASK \
                        and self.x.XLookupKeysym(ctypes.byref(event.key), 0) == self.XK_Q:
                    return
            select.select([fd], [], [], 1.0)


def bus_id() -> str:
    result = subprocess.run(["dbus-send", "--session", "--print-reply=literal", "--dest=org.freedesktop.DBus",
                             "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId"],
                            capture_output=True, text=True, timeout=10)
    return result.stdout.strip() if result.returncode == 0 else f"unreachable ({result.stderr.strip()})"


def main() -> int:
    with open(BUNDLE / "Contents/Info.plist", "rb") as f:
        info = plistlib.load(f)
    stubborn = info.get("StandInStubborn") == "yes"
    if stubborn:
        signal.signal(signal.SIGTERM, lambda *_: log("SIGTERM ignored"))
        subprocess.Popen(["sleep", "300"], start_new_session=True)
    else:
        def on_term(*_):
            log("terminated")
            sys.exit(0)
        signal.signal(signal.SIGTERM, on_term)
    log(f"args: {' '.join(sys.argv[1:])}")
    log(f"bus {bus_id()}")

    window = None
    if info.get("StandInWindow") != "no":
        window = Window(str(info.get("CFBundleName", "HX Vantel")))
        log("window shown")

    door = info.get("VantelDoor", "https://console.vantel.example")
    request = urllib.request.Request(f"{door}/app", headers={"User-Agent": "StandIn/1"})
    with urllib.request.urlopen(request, timeout=20) as response:
        log(f"loaded {response.url} {response.status}")
    report = json.dumps({"page": "standin", "origin": door}).encode()
    urllib.request.urlopen(urllib.request.Request(f"{door}/__report", data=report,
                                                  headers={"Content-Type": "application/json"}),
                           timeout=20).close()

    opened = subprocess.run(["gio", "open", "https://other.vantel.test/x"], capture_output=True, text=True)
    log(f"handed to the system: {opened.returncode} {opened.stderr.strip()}".rstrip())

    if window is not None:
        window.wait_for_ctrl_q()
        log("quit by keyboard")
        return 0
    while True:
        signal.pause()


if __name__ == "__main__":
    sys.exit(main())
