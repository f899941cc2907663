#!/usr/bin/python3
"""The door-station prompt of a run (scripts/run): a person's command lines go
to the simulator's command FIFO, and the simulator's output (its log of
frames and answers) shows as it grows.

  prompt.py --out DOORSIM.OUT --to DOORSIM.IN [--prompt TEXT]

Lines of the simulator come at any time, also while a person types: each is
printed on a cleared line of its own and the prompt is drawn again under it
with what was typed so far, so the prompt never ends up buried in hex.

Ends with status 0 on "quit", "exit" or end of input (Ctrl-D), 130 on
Ctrl-C, 1 when the simulator no longer reads its FIFO.
"""
import argparse
import errno
import os
import sys
import threading

try:
    import readline  # line editing and history for input()
except ImportError:  # pragma: no cover - Debian's python3 has it
    readline = None

PROMPT = "doorsim> "
# Clears the terminal's current row from its first column.
CLEAR_ROW = "\r\x1b[K"


def redrawn(line, prompt, typed):
    """What a terminal is sent for a line that came while the prompt shows:
    the line on a cleared row, then the prompt again with the typed text."""
    return CLEAR_ROW + line + "\n" + prompt + typed


class Follow(threading.Thread):
    """Prints the whole lines added to a file from its current end on."""

    def __init__(self, path, prompt, terminal):
        super().__init__(daemon=True)
        self.path = path
        self.prompt = prompt
        self.terminal = terminal
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.reading = False  # the prompt shows, input() waits for a line
        try:
            self.offset = os.path.getsize(path)
        except OSError:
            self.offset = 0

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
        with self.lock:
            if self.terminal and self.reading:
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
    ap.add_argument("--prompt", default=PROMPT)
    a = ap.parse_args()
    terminal = sys.stdin.isatty() and sys.stdout.isatty()
    follow = Follow(a.out, a.prompt, terminal)
    follow.start()
    try:
        while True:
            follow.reading = True
            try:
                line = input(a.prompt if terminal else "")
            except EOFError:
                return 0
            finally:
                follow.reading = False
            line = line.strip()
            if line in ("quit", "exit"):
                return 0
            if line and not send(a.to, line):
                print("doorsim: the simulator is gone (the run is stopping)", file=sys.stderr)
                return 1
    except KeyboardInterrupt:
        return 130
    finally:
        follow.stop.set()


if __name__ == "__main__":
    sys.exit(main())
