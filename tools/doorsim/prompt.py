#!/usr/bin/python3
"""The door-station prompt of a run (scripts/run): a person's command lines go
to the simulator's command FIFO, and the simulator's output (its log of
frames and answers) shows as it grows.

  prompt.py --out DOORSIM.OUT --to DOORSIM.IN [--notices FILE] [--prompt TEXT] [--unlock-time N]

The prompt speaks a person's numbering of the doors, as the run's page does:
"call 1" and "call 2" are the station's doors 1 and 2, which the wire (and
the simulator's own command language) numbers 0 and 1; the simulator's echo
of a call is shown in the same numbering. "help" lists what a person can
do here (--unlock-time: the half-seconds the simulator reports each unlocked
door open by itself); "help all" is the simulator's own list.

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
import re
import signal
import sys
import termios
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


DOORS = 2
# The most half-seconds a report can carry (one value of a frame).
UNLOCKED_MAX = 239
CALL_ECHO = re.compile(r"^> call ([0-9]+)$")


def person_help(unlock_time):
    repeat = ("; the station already reports each door the device unlocks, as open for %.1f s, so typing it"
              " repeats such a report" % (unlock_time / 2)) if unlock_time else ""
    return "\n".join([
        "call 1 | call 2   a call from the station's door 1 or 2",
        "snapshot          the station asks for the picture that goes with the last call",
        "unlocked N        the station reports the door it opened last as open for N half-seconds"
        " (unlocked 2: 1 s)" + repeat,
        "reset             the station's factory reset of the device: it forgets its enrolment, restarts and"
        " enrols again",
        "help all          the simulator's own commands (send, raw, expect, ...: values as on the wire, where"
        " the doors are 0 and 1)",
        "quit              stops the run (as Ctrl-C and Ctrl-D do)"])


def for_wire(line, unlock_time=0):
    """A line a person typed: (what the simulator gets or None, what the
    prompt answers itself or None)."""
    words = line.split()
    if not words:
        return None, None
    verb = words[0].lower()
    if verb == "call":
        if len(words) == 2 and words[1].isdigit() and 1 <= int(words[1]) <= DOORS:
            return "call %d" % (int(words[1]) - 1), None
        return None, "the station's doors are 1 and 2: call 1 or call 2"
    if verb == "unlocked":
        if len(words) == 2 and words[1].isdigit() and 1 <= int(words[1]) <= UNLOCKED_MAX:
            return line, None
        return None, "unlocked takes the half-seconds the door was open, 1 to %d: unlocked 2 is 1 s" % UNLOCKED_MAX
    if words == ["help"]:
        return None, person_help(unlock_time)
    if [w.lower() for w in words] == ["help", "all"]:
        return "help", None
    return line, None


def for_person(line):
    """A line of the simulator as a person reads it: a call's echo names the
    door as the person does."""
    m = CALL_ECHO.match(line)
    return "> call %d" % (int(m.group(1)) + 1) if m else line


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
        line = for_person(line)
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
    ap.add_argument("--unlock-time", type=int, default=0,
                    help="the half-seconds the simulator reports each unlocked door open by itself (for help)")
    a = ap.parse_args()
    terminal = sys.stdin.isatty() and sys.stdout.isatty()
    # A stop of the run (or a SIGTERM sent by hand to a prompt a killed run
    # left) ends the prompt at once, wherever readline waits: the terminal
    # put back as it was found, the prompt's row cleared, nothing drawn after.
    saved = termios.tcgetattr(sys.stdin.fileno()) if terminal else None

    def on_term(*_):
        # Held by this very thread when the signal came mid-write: not waited for long.
        SCREEN.acquire(timeout=0.5)
        if saved is not None:
            termios.tcsetattr(sys.stdin.fileno(), termios.TCSADRAIN, saved)
            os.write(sys.stdout.fileno(), CLEAR_ROW.encode())
        os._exit(0)
    signal.signal(signal.SIGTERM, on_term)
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
            line, answer = for_wire(line, a.unlock_time)
            if answer:
                with SCREEN:
                    sys.stdout.write(answer + "\n")
                    sys.stdout.flush()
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
