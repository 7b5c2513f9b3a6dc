#!/usr/bin/env python3
"""User-level figures of the Windows program under Wine, with the test peer
as the Mac; run by tests/e2e/windows_figures.sh inside its Wine world.

  start       the program started afresh several times: from the window
              shown to the peer's "paired" line, which holds the engine
              switched on, the dial, TLS, the pairing and the peer's print
              (the window is polled with xdotool, so it is seen up to one
              poll late, and the figure is below zero when the pairing came
              first); and from the process's spawn (wine64's own start and
              the program's start-up included) to the same line
  key         an XTest key event on the program's X display to the arrival
              here of the peer's kindKey line: Wine's input path, the
              program's keyboard hook, the engine, the link, the peer's read
              and print, one key at a time
  motion      the same for one XTest pointer motion at a time to the peer's
              kindMove line, which also holds the 3 ms flush window
  stream      XTest motions at a mouse's rate (125 and 1000 a second), each
              to the peer's kindMove line that carries it (found by the
              running sums of the motions and of the frames), and how many
              motions each frame carries

Prints one figure line each, with the target beside the number it applies
to; checks nothing but that the run could be made (exit 1 when it could not).
"""
import argparse
import collections
import ctypes
import os
import re
import statistics
import subprocess
import sys
import threading
import time

PORT = 47829
ROUTES = ("原始位移", "自动选择", "兼容模式")
STEP = 10.0  # seconds for one reaction


def title(exe):
    """The window title of the version the program's file name carries."""
    version = os.path.basename(exe).removeprefix("Quillmere-").removesuffix(".exe")
    return "Quillmere " + version + "  ·  双机键鼠"


def now():
    return time.monotonic()


def quantile(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(q * len(v)))]


class Peer:
    """The test peer on a pipe; every line is stamped as it arrives, by a
    thread of its own, so that a line is not stamped late while this script
    is busy elsewhere (polling for the window, pacing a stream)."""

    def __init__(self, exe, host, code):
        self.proc = subprocess.Popen(
            [exe, "--listen", host, "--port", str(PORT), "--code", code, "--side", "1", "--screen", "1440x900"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.lines = collections.deque()  # (text, time read)
        self.ended = False
        self.arrived = threading.Condition()
        self.last = ""  # the line the last wait matched
        threading.Thread(target=self._read, daemon=True).start()
        if not self.wait(lambda t: t.startswith("listening "), STEP):
            raise SystemExit("the peer does not listen on %s:%d" % (host, PORT))

    def _read(self):
        fd, partial = self.proc.stdout.fileno(), b""
        while True:
            chunk = os.read(fd, 65536)
            at = now()
            with self.arrived:
                if not chunk:
                    self.ended = True
                else:
                    partial += chunk
                    *done, partial = partial.split(b"\n")
                    self.lines.extend((d.decode(), at) for d in done)
                self.arrived.notify_all()
            if not chunk:
                return

    def wait(self, match, limit):
        """The time of the first line (from now on) that matches, or None."""
        until = now() + limit
        with self.arrived:
            while True:
                while self.lines:
                    text, at = self.lines.popleft()
                    if match(text):
                        self.last = text
                        return at
                if self.ended:
                    raise SystemExit("the peer ended")
                if now() >= until:
                    return None
                self.arrived.wait(until - now())

    def drop(self):
        with self.arrived:
            self.lines.clear()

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
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + re.escape(title(self.args.exe)) + "$"],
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


def carried(steps, frames, sent, window=16):
    """Which motions each frame carries, when the frames' x values are sums
    of the motions' `steps` in order: each frame the next run of motions,
    some perhaps missing (Wine merges motions that queue up on its X
    connection, and a merged one counts only as its last). Takes for each
    frame the run that ends earliest with the fewest missing. Returns the ms
    from each carried motion to its frame, the motions per frame and the
    number missing; None when the frames match no such runs."""
    late, per_frame, missing = [], [], 0
    k = 0
    for x, at in frames:
        best = None  # (missing, carried motions)
        sums = {0: (0, [])}  # sum so far -> the fewest missing and the motions taken
        for i in range(k, min(k + window, len(steps))):
            if x - steps[i] in sums:
                lost, taken = sums[x - steps[i]]
                if best is None or lost < best[0]:
                    best = (lost, taken + [i])
                if lost == 0:
                    break
            grown = {}
            for total, (lost, taken) in sums.items():
                for key, value in ((total + steps[i], (lost, taken + [i])), (total, (lost + 1, taken))):
                    if key not in grown or value[0] < grown[key][0]:
                        grown[key] = value
            sums = grown
        if best is None:
            return None
        lost, taken = best
        late += [(at - sent[i]) * 1000 for i in taken]
        per_frame.append(len(taken))
        missing += lost
        k = taken[-1] + 1
    return late, per_frame, missing + len(steps) - k


def stream(peer, display, cx, cy, rate, count):
    """Sends `count` motions `rate` a second to 1 to 100 pixels right of the
    pinned pointer. Through the mouse hook each is a motion of that many
    pixels (the pointer stays put while sending); through raw input it is
    the step from the last position. Returns the latencies and the motions
    per frame under whichever reading the frames match, or None, and the
    number of frames."""
    display.move_to(cx, cy)  # from here, raw steps start at +1
    display.x.XSync(display.dpy, 0)
    peer.wait(lambda line: line.startswith("kindMove "), 0.3)
    peer.drop()
    places = [1 + i % 100 for i in range(count)]
    sent = []
    start = now()
    for i, d in enumerate(places):
        time.sleep(max(0.0, start + i / rate - now()))
        display.move_to(cx + d, cy)
        sent.append(now())
    hook_steps = places
    raw_steps = [d - (places[i - 1] if i else 0) for i, d in enumerate(places)]
    frames = []  # (x of the frame, time read)
    while sum(f[0] for f in frames) != sum(hook_steps):
        # Done when the hook's total has come, or when frames stop coming.
        at = peer.wait(lambda line: line.startswith("kindMove "), 0.5)
        if at is None:
            break
        frames.append((int(peer.last.split()[1]), at))
    return carried(hook_steps, frames, sent) or carried(raw_steps, frames, sent), len(frames)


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
    # The peer's reader thread gets the interpreter at once when a line comes.
    sys.setswitchinterval(0.0005)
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
        streams = [(rate, count, stream(peer, display, cx, cy, rate, count)) for rate, count in ((125, 250), (1000, 1000))]
        route = next((r for r in ROUTES if r in program.probe("controls")), "unknown")
        display.tap("F8")
        program.exit()
    finally:
        peer.stop()

    cold, warm = runs[0], runs[1:]
    print("start to paired under Wine, first start in a fresh prefix: after the window was shown %.0f ms "
          "(the engine switched on, the dial, TLS, the pairing, the peer's print; target < 150 ms); "
          "from the process's start (wine64's start and the program's start-up too) %.0f ms" % (cold[1], cold[0]))
    if warm:
        print("start to paired under Wine, %d warm starts: after the window was shown median %.0f ms, max %.0f ms "
              "(target < 150 ms); from the process's start median %.0f ms, max %.0f ms"
              % (len(warm), statistics.median(r[1] for r in warm), max(r[1] for r in warm),
                 statistics.median(r[0] for r in warm), max(r[0] for r in warm)))
    key_median = statistics.median(keys)
    print("key latency under Wine, XTest key event to the peer's kindKey line (Wine's input, the keyboard hook, "
          "the engine, the link, the peer's read and print), %d keys one at a time: median %.2f ms "
          "(target < 1.3 ms), p99 %.2f ms" % (len(keys), key_median, quantile(keys, 0.99)))
    print("pointer-motion latency under Wine, XTest motion to the peer's kindMove line (Wine's input, the mouse "
          "hook or raw input, the engine, the 3 ms flush, the link, the peer's read and print), route %s, "
          "%d moves one at a time: median %.2f ms (target < key median + 3.3 = %.2f ms), p99 %.2f ms"
          % (route, len(moves), statistics.median(moves), key_median + 3.3, quantile(moves, 0.99)))
    for rate, count, (match, frames) in streams:
        head = ("pointer-motion stream under Wine, %d motions a second, XTest motion to the peer's kindMove line "
                "that carries it (the same path, motions merged in the 3 ms flush), route %s, %d motions in %d "
                "frames" % (rate, route, count, frames))
        if match:
            late, per_frame, missing = match
            print("%s: median %.2f ms (target < key median + 3.3 = %.2f ms), p99 %.2f ms; motions merged per "
                  "frame median %s, max %d; %d motions merged by Wine before the program saw them"
                  % (head, statistics.median(late), key_median + 3.3, quantile(late, 0.99),
                     statistics.median(per_frame), max(per_frame), missing))
        else:
            print("%s: not measured (the frames do not add up to runs of the motions)" % head)

if __name__ == "__main__":
    sys.exit(main())
