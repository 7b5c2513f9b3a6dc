#!/usr/bin/env python3
"""User-level figures of the Windows program under Wine, with the test peer
as the Mac; run by tests/e2e/windows_figures.sh inside its Wine world.

  start       the program started afresh several times: from the process's
              spawn (wine64 included) to the peer's "paired" line, and from
              the window shown (polled with xdotool) to "paired"
  key         an XTest key event on the program's X display to the arrival
              here of the peer's kindKey line: Wine's input path, the
              program's keyboard hook, the engine, the link and the peer's
              printing, one key at a time
  motion      the same for an XTest pointer motion to the peer's kindMove
              line, which also holds the 3 ms flush window

Prints one figure line each, beside its target; checks nothing but that the
run could be made (exit 1 when it could not).
"""
import argparse
import ctypes
import os
import re
import select
import statistics
import subprocess
import sys
import time

PORT = 47829
TITLE = "Quillmere 1.3.2  ·  双机键鼠"
ROUTES = ("原始位移", "自动选择", "兼容模式")
STEP = 10.0  # seconds for one reaction


def now():
    return time.monotonic()


def quantile(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(q * len(v)))]


class Peer:
    """The test peer on a pipe; every line is stamped when it is read."""

    def __init__(self, exe, host, code):
        self.proc = subprocess.Popen(
            [exe, "--listen", host, "--port", str(PORT), "--code", code, "--side", "1", "--screen", "1440x900"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.fd = self.proc.stdout.fileno()
        self.partial = b""
        self.lines = []  # (text, time read)
        if not self.wait(lambda t: t.startswith("listening "), STEP):
            raise SystemExit("the peer does not listen on %s:%d" % (host, PORT))

    def _read(self, until):
        left = until - now()
        if left <= 0 or not select.select([self.fd], [], [], left)[0]:
            return False
        chunk = os.read(self.fd, 65536)
        at = now()
        if not chunk:
            raise SystemExit("the peer ended")
        self.partial += chunk
        *done, self.partial = self.partial.split(b"\n")
        self.lines += [(d.decode(), at) for d in done]
        return True

    def wait(self, match, limit):
        """The time of the first line (from now on) that matches, or None."""
        until = now() + limit
        while True:
            while self.lines:
                text, at = self.lines.pop(0)
                if match(text):
                    return at
            if not self._read(until):
                return None

    def drop(self):
        while self._read(now()):
            pass
        self.lines = []

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class Display:
    """XTest on the X display of the program (the caller's $DISPLAY)."""

    def __init__(self):
        self.x = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XStringToKeysym.restype = ctypes.c_ulong
        self.x.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                  ctypes.c_ulong]
        self.dpy = self.x.XOpenDisplay(None)
        if not self.dpy:
            raise SystemExit("no X display")

    def keycode(self, name):
        return self.x.XKeysymToKeycode(self.dpy, self.x.XStringToKeysym(name.encode()))

    def key(self, code, down):
        self.xtst.XTestFakeKeyEvent(self.dpy, code, int(down), 0)
        self.x.XFlush(self.dpy)

    def tap(self, name):
        code = self.keycode(name)
        self.key(code, True)
        self.key(code, False)
        self.x.XSync(self.dpy, 0)

    def move_to(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.dpy, -1, x, y, 0)
        self.x.XFlush(self.dpy)


class Program:
    def __init__(self, args):
        self.args = args

    def probe(self, *what):
        r = subprocess.run([self.args.wine, self.args.probe, "Quillmere_1_main", *what],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           timeout=60)
        return r.stdout.decode("utf-8", "replace").replace("\r", "")

    def shown(self):
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + re.escape(TITLE) + "$"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           env=dict(os.environ, LC_ALL="C.UTF-8"))
        return r.returncode == 0 and r.stdout.strip() != b""

    def start(self):
        self.proc = subprocess.Popen([self.args.wine, self.args.exe], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def exit(self):
        self.probe("exit")
        self.proc.wait(timeout=60)


def starts(args, peer, program):
    """Returns (start to paired, shown to paired) in ms, per start."""
    runs = []
    for i in range(args.starts):
        peer.drop()
        t0 = now()
        program.start()
        shown = None
        while shown is None and now() - t0 < 60:
            if program.shown():
                shown = now()
            else:
                time.sleep(0.005)
        if shown is None:
            raise SystemExit("start %d: the window was not shown" % i)
        paired = peer.wait(lambda t: t == "paired", 30)
        if paired is None:
            raise SystemExit("start %d: no pairing" % i)
        runs.append(((paired - t0) * 1000, (paired - shown) * 1000))
        if i + 1 < args.starts:
            program.exit()
            peer.wait(lambda t: t == "closed", STEP)
    return runs


def sending(peer, program, display):
    """Puts the pointer over the window and hands control to the peer."""
    frame = [l for l in program.probe("state").splitlines() if l.startswith("frame ")]
    if not frame:
        raise SystemExit("the window's frame cannot be read")
    x, y, w, h = map(int, frame[0].split()[1:5])
    centre = (x + w // 2, y + h // 2)
    display.move_to(*centre)
    display.x.XSync(display.dpy, 0)
    peer.drop()
    display.tap("F8")
    if peer.wait(lambda t: t.startswith("kindTakeControl "), STEP) is None:
        raise SystemExit("F8 did not hand control to the peer")
    time.sleep(0.2)
    peer.drop()
    return centre


def latencies(peer, send, kind, count, warmup):
    """ms from each send() to the peer's next line of that kind."""
    out = []
    for i in range(warmup + count):
        t = now()
        send(i)
        at = peer.wait(lambda line: line.startswith(kind), STEP)
        if at is None:
            raise SystemExit("%s %d never reached the peer" % (kind.strip(), i))
        if i >= warmup:
            out.append((at - t) * 1000)
        # A lone event each time: no batching with the next.
        time.sleep(0.001)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", required=True)
    ap.add_argument("--exe", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--peer", required=True)
    ap.add_argument("--host", required=True)
    ap.add_argument("--code", required=True)
    ap.add_argument("--starts", type=int, default=6)
    ap.add_argument("--samples", type=int, default=600)
    args = ap.parse_args()

    peer = Peer(args.peer, args.host, args.code)
    program = Program(args)
    display = Display()
    try:
        runs = starts(args, peer, program)
        cx, cy = sending(peer, program, display)
        a = display.keycode("a")
        keys = latencies(peer, lambda i: display.key(a, i % 2 == 0), "kindKey ", args.samples, 20)
        # To and fro about the centre of the window, where Wine sees the X
        # pointer: while sending, the Windows pointer stays put, so each
        # position is a move from it. The first moves settle the source.
        swing = lambda i: (12, 8) if i % 2 == 0 else (-12, -8)
        moves = latencies(peer, lambda i: display.move_to(cx + swing(i)[0], cy + swing(i)[1]),
                          "kindMove ", args.samples, 20)
        route = next((r for r in ROUTES if r in program.probe("controls")), "unknown")
        display.tap("F8")
        program.exit()
    finally:
        peer.stop()

    cold, warm = runs[0], runs[1:]
    print("start to paired under Wine, first start in a fresh prefix: %.0f ms from the process's start, "
          "%.0f ms after the window was shown (target < 150 ms)" % cold)
    if warm:
        print("start to paired under Wine, %d warm starts: from the process's start median %.0f ms, max %.0f ms; "
              "after the window was shown median %.0f ms, max %.0f ms (target < 150 ms)"
              % (len(warm), statistics.median(r[0] for r in warm), max(r[0] for r in warm),
                 statistics.median(r[1] for r in warm), max(r[1] for r in warm)))
    key_median = statistics.median(keys)
    print("key latency under Wine, XTest key event to the peer's kindKey line (Wine's input, the keyboard hook, "
          "the engine, the link), %d keys: median %.2f ms (target < 1.3 ms), p99 %.2f ms"
          % (len(keys), key_median, quantile(keys, 0.99)))
    print("pointer-motion latency under Wine, XTest motion to the peer's kindMove line (the same path with the "
          "mouse hook or raw input, and the 3 ms flush), route %s, %d moves: median %.2f ms "
          "(target < key median + 3.3 = %.2f ms), p99 %.2f ms"
          % (route, len(moves), statistics.median(moves), key_median + 3.3, quantile(moves, 0.99)))


if __name__ == "__main__":
    sys.exit(main())
