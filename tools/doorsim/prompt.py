#!/usr/bin/python3
"""The door-station prompt of a run (scripts/run): a person's command lines go
to the simulator's command FIFO, and the simulator's output (its log of
frames and answers) shows as it grows.

  prompt.py --out DOORSIM.OUT --to DOORSIM.IN [--notices FILE] [--prompt TEXT]

Lines of the simulator come at any time, also while a person types: each is
printed on a cleared line of its own and the prompt is drawn again under it
with what was typed so far, so the prompt never ends up buried in hex. The
run's own notices ("device rebooted") come the same way from --notices,
read from its start.

Ends with status 0 on "quit", "exit", end of input (Ctrl-D) or SIGTERM (the
run stopping), 130 on Ctrl-C, 1 when the simulator no longer reads its FIFO;
the terminal is left as it was.
"""
import argparse
import errno
import os
import signal
import sys
import threading

try:
    import readline  # line editing and history for input()
except ImportError:  # pragma: no cover - Debian's python3 has it
    readline = None

PROMPT = "doorsim> "
# Clears the terminal's current row from its first column.
CLEAR_ROW = "\r\x1b[K"
# One writer at a time: the followers and the prompt share the terminal.
SCREEN = threading.Lock()


def redrawn(line, prompt, typed):
    """What a terminal is sent for a line that came while the prompt shows:
    the line on a cleared row, then the prompt again with the typed text."""
    return CLEAR_ROW + line + "\n" + prompt + typed


class Follow(threading.Thread):
    """Prints the whole lines added to a file from its current end on."""

    def __init__(self, path, prompt, terminal, reading, from_start=False):
        super().__init__(daemon=True)
        self.path = path
        self.prompt = prompt
        self.terminal = terminal
        self.stop = threading.Event()
        self.reading = reading  # set while the prompt shows and input() waits for a line
        self.offset = 0
        if not from_start:
            try:
                self.offset = os.path.getsize(path)
            except OSError:
                pass

    def run(self):
        rest = b""
        while not self.stop.is_set():
            try:
                with open(self.path, "rb") as f:
                    f.seek(self.offset)
                    chunk = f.read(1 << 16)
            except OSError:
                chunk = b""
            if not chunk:
                # The simulator's output is a file, not a pipe: nothing to
                # wait on but its growth.
                self.stop.wait(0.1)
                continue
            self.offset += len(chunk)
            *whole, rest = (rest + chunk).split(b"\n")
            for raw in whole:
                self.show(raw.decode("utf-8", "replace"))

    def show(self, line):
        with SCREEN:
            if self.terminal and self.reading.is_set():
                typed = readline.get_line_buffer() if readline else ""
                sys.stdout.write(redrawn(line, self.prompt, typed))
            else:
                sys.stdout.write(line + "\n")
            sys.stdout.flush()


def send(fifo, line):
    """One line to the simulator; False when nobody reads its FIFO any more."""
    try:
        fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
    except OSError as exc:
        if exc.errno in (errno.ENXIO, errno.ENOENT):
            return False
        raise
    try:
        os.write(fd, (line + "\n").encode())
    finally:
        os.close(fd)
    return True


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--out", required=True, help="the simulator's output file, shown as it grows")
    ap.add_argument("--to", required=True, help="the simulator's command FIFO")
    ap.add_argument("--notices", help="the run's own lines, shown from the file's start")
    ap.add_argument("--prompt", default=PROMPT)
    a = ap.parse_args()
    # A stop of the run ends the prompt like a Ctrl-D: readline puts the
    # terminal back as it found it.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    terminal = sys.stdin.isatty() and sys.stdout.isatty()
    reading = threading.Event()
    follows = [Follow(a.out, a.prompt, terminal, reading)]
    if a.notices:
        follows.append(Follow(a.notices, a.prompt, terminal, reading, from_start=True))
    for follow in follows:
        follow.start()
    try:
        while True:
            reading.set()
            try:
                line = input(a.prompt if terminal else "")
            except EOFError:
                return 0
            finally:
                reading.clear()
            line = line.strip()
            if line in ("quit", "exit"):
                return 0
            if line and not send(a.to, line):
                print("doorsim: the simulator is gone (the run is stopping)", file=sys.stderr)
                return 1
    except KeyboardInterrupt:
        return 130
    finally:
        for follow in follows:
            follow.stop.set()


if __name__ == "__main__":
    sys.exit(main())
