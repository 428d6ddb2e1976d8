#!/usr/bin/env python3
"""Key to program: the time from a key press on the X server until its byte is read by the program
in the terminal.

  term_keys.py reader FIFO           run inside the terminal: writes "ready" to FIFO once in raw mode,
                                     then for every byte read the monotonic clock in ns, one line a
                                     byte; "q" ends it
  term_keys.py send WINDOW FIFO N [--click]
                                     (--click: clicks into WINDOW once the reader is ready)
                                     presses "a" N times through XTest with WINDOW focused, one key
                                     at a time, each after the last one arrived; prints
                                     "keys N median_ms p90_ms" (CLOCK_MONOTONIC on both sides), then
                                     presses "q"
"""
import ctypes
import os
import select
import statistics
import subprocess
import sys
import termios
import time
import tty


def reader(fifo):
    out = os.open(fifo, os.O_WRONLY)
    fd = sys.stdin.fileno()
    old = termios.tcgetattr(fd)
    tty.setraw(fd)
    os.write(out, b"ready\n")
    try:
        while True:
            b = os.read(fd, 1)
            t = time.monotonic_ns()
            if not b or b == b"q":
                break
            os.write(out, f"{t}\n".encode())
    finally:
        termios.tcsetattr(fd, termios.TCSADRAIN, old)
        os.close(out)


def send(window, fifo, n, click=False):
    x11 = ctypes.CDLL("libX11.so.6")
    xtst = ctypes.CDLL("libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XKeysymToKeycode.restype = ctypes.c_ubyte
    x11.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
    x11.XRaiseWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    dpy = x11.XOpenDisplay(None)
    if not dpy:
        sys.exit("no X display")
    key = x11.XKeysymToKeycode(dpy, 0x61)  # XK_a
    x11.XRaiseWindow(dpy, window)
    x11.XSetInputFocus(dpy, window, 1, 0)  # RevertToPointerRoot, CurrentTime
    x11.XSync(dpy, 0)
    fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    buf = b""

    def arrival(limit):
        nonlocal buf
        deadline = time.monotonic() + limit
        while b"\n" not in buf:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            r, _, _ = select.select([fd], [], [], left)
            if r:
                buf += os.read(fd, 4096)
        line, buf = buf.split(b"\n", 1)
        return int(line)

    # The reader is in raw mode (which drops what was typed before): then the keys can come.
    deadline = time.monotonic() + 30
    while b"ready\n" not in buf:
        if time.monotonic() > deadline:
            sys.exit("the reader did not start")
        r, _, _ = select.select([fd], [], [], 1.0)
        got = os.read(fd, 4096) if r else b""
        if not got:
            time.sleep(0.05)  # no writer yet: the FIFO reads as ended
        buf += got
    buf = buf.split(b"ready\n", 1)[1]
    if click:
        # A compositor's window (foot under weston): a click inside gives the terminal the keyboard.
        subprocess.run(["xdotool", "mousemove", "--window", str(window), "400", "300", "click", "1"], check=False)
        x11.XSetInputFocus(dpy, window, 1, 0)
        x11.XSync(dpy, 0)
    # The first keys warm up both sides (and tell that the window has the focus).
    lat = []
    missed = 0
    for k in range(n + 5):
        time.sleep(0.02)  # between presses: the terminal is idle when a key comes, as when typing
        t0 = time.monotonic_ns()
        xtst.XTestFakeKeyEvent(dpy, key, 1, 0)
        xtst.XTestFakeKeyEvent(dpy, key, 0, 0)
        x11.XFlush(dpy)
        t1 = arrival(2.0)
        if t1 is None:
            missed += 1
            if missed > 3:
                sys.exit("keys do not arrive")
            continue
        if k >= 5:
            lat.append((t1 - t0) / 1e6)
    quit_key = x11.XKeysymToKeycode(dpy, 0x71)  # XK_q: the reader ends
    xtst.XTestFakeKeyEvent(dpy, quit_key, 1, 0)
    xtst.XTestFakeKeyEvent(dpy, quit_key, 0, 0)
    x11.XFlush(dpy)
    lat.sort()
    p90 = lat[min(len(lat) - 1, int(0.9 * len(lat)))]
    # Every press counts: the median, the 90th percentile, and the spread from the fastest to the
    # slowest (the worst) press.
    print(f"keys {len(lat)} {statistics.median(lat):.3f} {p90:.3f} {lat[0]:.3f} {lat[-1]:.3f}")


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "reader":
        reader(sys.argv[2])
    elif len(sys.argv) >= 5 and sys.argv[1] == "send":
        send(int(sys.argv[2], 0), sys.argv[3], int(sys.argv[4]), click="--click" in sys.argv[5:])
    else:
        sys.exit(__doc__)
