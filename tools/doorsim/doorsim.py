#!/usr/bin/python3
"""Door-station simulator: plays the intercom controller at the far end of the
bridge's serial line, over a pseudo-terminal.

It speaks the controller's 12-byte frames (0x02, nine values each carried as
value + 0x10, checksum = sum of the carried bytes with bit 7 set, 0x03) with a
codec of its own, so it checks the bridge independently.

Commands come from a scenario file (--scenario), from a person at a terminal,
or from a program on standard input, one a line:

  send V0 .. V8         a frame of values (decimal or 0x..; missing ones are 0)
  raw HEX ..            raw bytes as they stand (noise, broken frames)
  expect CMD [MS] [a=V] [b=V] [c=V]
                        wait for a bridge frame with that command (default 5000 ms)
                        and check its order arguments (values 1, 2 and 6); c=seq
                        stands for the sequence of the last event sent
  expect-none CMD MS    listen MS milliseconds; fails if such a frame arrives
  mark                  later expectations match only frames received from now on
  wait MS               keep listening for MS milliseconds
  exchange N MS         N queries, each sent MS milliseconds after the bridge's
                        last byte and each answered by order 1 with its sequence;
                        stops at the first query left unanswered, prints
                        "COUNT sent=.. answered=.." either way
  <event> [ARGS]        a controller event by name (see "help")
  help | quit

Each command read from a program is echoed first as "> <command>". Every
frame of the bridge is printed as it arrives ("RX <hex> cmd=<n> v=<values>",
"BAD <hex> <reason>", "NOISE <hex>"), every frame sent as "TX <hex>", and each
command ends with one line "OK ..." or "ERR ...". With --log the frames both
ways also go to a time-stamped log file.

Every command that sends to the line sets a mark: an "expect" after it takes
only frames that arrived after that send (a frame left over from an earlier
step never answers a later one). Steps triggered elsewhere (a phone, the
cloud) set theirs with "mark".

A call comes from one of the station's doors (--doors, default 2: doors 0
and 1); "call N" for a door it does not have is refused. With --unlock-time
N, the station opens a door as the bridge's unlock order (6) asks and reports
it at once with its unlock time, as a station does ("unlocked N": open for N
half-seconds, after which the bridge takes the door as closed again);
"unlocked" from a person or a program stays for tests. Without it nothing is
sent on the station's own.

The bridge's habits are respected: nothing is sent before its first frame
(until then its line may not be set up and still be in canonical mode), and
each send waits until 40 ms after the last byte from the bridge (the
controller's own gap between a frame heard and its answer).
"""

import argparse
import os
import pty
import select
import signal
import sys
import termios
import time

import prompt

START = 0x02
END = 0x03
OFFSET = 0x10
VALUE_MAX = 0xEF
FRAME_LEN = 12
QUIET_AFTER_RX = 0.040
# How long an exchange waits for the answer to one query.
EXCHANGE_ANSWER_S = 2.0

# What the bridge sends (order codes).
ORDER_NAMES = {
    1: "status-reply", 3: "factory-reset", 5: "call-ack", 6: "unlock-door",
    8: "unlock-gate", 10: "talk", 13: "busy-ack", 14: "bridge-started",
    16: "hang-up", 18: "select-door", 22: "cloud-lost", 25: "snapshot-ack",
    27: "time", 55: "ssid",
}

# Positions of an order's arguments a, b and c among the frame's values.
ORDER_ARGS = {1: "a", 2: "b", 6: "c"}

# Controller events: name -> (command code, argument names, value positions).
EVENTS = {
    "query": (0, [], []),
    "reset": (2, [], []),
    "call": (4, ["door"], [1]),
    "unlocked": (7, ["half-seconds"], [1]),
    "gate-unlocked": (9, [], []),
    "busy": (12, [], []),
    "monitor-released": (17, [], []),
    "door-open": (19, ["flag"], [1]),
    "status": (21, ["format", "monitor", "wifi"], [1, 2, 6]),
    "snapshot": (24, [], []),
    "ringing-over": (26, [], []),
    "time-request": (28, [], []),
    "audio": (52, ["on"], [1]),
    "ssid-request": (54, [], []),
}


def checksum(carried):
    return (sum(carried) & 0xFF) | 0x80


def number(text):
    """A number as typed (decimal, or 0x.. hex); a plain error otherwise."""
    try:
        return int(text, 0)
    except ValueError:
        raise ValueError("%r is not a number" % text) from None


def encode(values):
    """Nine values -> 12 wire bytes; refuses what a frame cannot carry."""
    if len(values) != 9:
        raise ValueError("a frame holds 9 values")
    for v in values:
        if not 0 <= v <= VALUE_MAX:
            raise ValueError("%d is out of range: a value of a frame is 0 to %d" % (v, VALUE_MAX))
    carried = [v + OFFSET for v in values]
    return bytes([START] + carried + [checksum(carried), END])


def decode(frame):
    """12 wire bytes -> (values, None) or (None, reason)."""
    if len(frame) != FRAME_LEN:
        return None, "length %d" % len(frame)
    if frame[0] != START or frame[11] != END:
        return None, "no start or end byte"
    carried = list(frame[1:10])
    if checksum(carried) != frame[10]:
        return None, "checksum %02X, expected %02X" % (frame[10], checksum(carried))
    if any(b < OFFSET for b in carried):
        return None, "value byte below 0x10"
    return [b - OFFSET for b in carried], None


def hexs(data):
    return data.hex().upper()


class Receiver:
    """Splits the bridge's byte stream into frames, broken frames and noise."""

    def __init__(self):
        self.frame = None
        self.noise = bytearray()
        self.out = []

    def feed(self, data):
        for b in data:
            if b == START:
                self._flush_noise()
                if self.frame is not None:
                    self.out.append(("BAD", bytes(self.frame), "cut short"))
                self.frame = bytearray([b])
            elif self.frame is None:
                self.noise.append(b)
            else:
                self.frame.append(b)
                if len(self.frame) == FRAME_LEN:
                    values, reason = decode(bytes(self.frame))
                    if values is None:
                        self.out.append(("BAD", bytes(self.frame), reason))
                    else:
                        self.out.append(("RX", bytes(self.frame), values))
                    self.frame = None
        self._flush_noise()
        out, self.out = self.out, []
        return out

    def _flush_noise(self):
        if self.noise:
            self.out.append(("NOISE", bytes(self.noise), None))
            self.noise = bytearray()


class DoorSim:
    def __init__(self, link, log_path, first_timeout, doors=2, unlock_time=0):
        self.master, self.slave = pty.openpty()
        os.set_blocking(self.master, False)
        self.tty = os.ttyname(self.slave)
        self.link = link
        if link:
            os.makedirs(os.path.dirname(os.path.abspath(link)), exist_ok=True)
            if os.path.lexists(link):
                os.unlink(link)
            os.symlink(self.tty, link)
        self.log = open(log_path, "a", buffering=1) if log_path else None
        self.first_timeout = first_timeout
        self.receiver = Receiver()
        self.frames = []          # bridge frames not yet taken by "expect"
        self.first_rx = False
        self.last_rx = 0.0
        self.sequence = 0
        self.doors = doors
        self.unlock_time = unlock_time
        self.auto_unlocks = []    # doors whose unlock order is still to be reported
        self.last_ordered = None  # the door of the bridge's last unlock order (the wire's number)
        self.prompt = ""          # shown at a terminal while no command runs: drawn again under a line

    def close(self):
        if self.link and os.path.islink(self.link):
            os.unlink(self.link)
        if self.log:
            self.log.close()
        os.close(self.master)
        os.close(self.slave)

    # --- output -----------------------------------------------------------
    def say(self, line):
        if self.prompt:
            # A line of the bridge while the prompt waits: on a row of its
            # own, the prompt again under it.
            sys.stdout.write(prompt.redrawn(line, self.prompt, ""))
        else:
            sys.stdout.write(line + "\n")
        sys.stdout.flush()

    def journal(self, direction, text):
        if self.log:
            now = time.time()
            stamp = time.strftime("%H:%M:%S", time.localtime(now))
            self.log.write("%s.%03d %s %s\n" % (stamp, int(now * 1000) % 1000, direction, text))

    # --- the line ---------------------------------------------------------
    def pump(self, timeout):
        """Reads the bridge's bytes for up to timeout seconds (0: what is there)."""
        deadline = time.monotonic() + timeout
        while True:
            left = max(0.0, deadline - time.monotonic())
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                try:
                    data = os.read(self.master, 4096)
                except BlockingIOError:
                    data = b""
                if data:
                    self.last_rx = time.monotonic()
                    self._received(data)
                    continue
            if time.monotonic() >= deadline:
                return

    def _received(self, data):
        for kind, raw, extra in self.receiver.feed(data):
            if kind == "RX":
                self.first_rx = True
                name = ORDER_NAMES.get(extra[0], "?")
                line = "RX %s cmd=%d v=%s name=%s" % (
                    hexs(raw), extra[0], ",".join(str(v) for v in extra), name)
                self.frames.append(extra)
                if extra[0] == 6:
                    self.last_ordered = extra[1]
                    if self.unlock_time:
                        self.auto_unlocks.append(extra[1])
            elif kind == "BAD":
                self.first_rx = True
                line = "BAD %s %s" % (hexs(raw), extra)
            else:
                line = "NOISE %s" % hexs(raw)
            self.say(line)
            self.journal("dev>", line)

    def line_is_raw(self):
        # The bridge switches its end of the line out of canonical mode when it
        # opens it; bytes sent before would be cooked (and echoed) by the tty.
        return not termios.tcgetattr(self.slave)[3] & termios.ICANON

    def mark(self):
        """Frames received so far no longer answer an "expect"."""
        self.pump(0)
        self.frames = []

    def send_bytes(self, data, quiet_after_rx=QUIET_AFTER_RX, mark=True):
        if not (self.first_rx and self.line_is_raw()):
            deadline = time.monotonic() + self.first_timeout
            while not (self.first_rx and self.line_is_raw()) and time.monotonic() < deadline:
                self.pump(min(0.05, max(0.0, deadline - time.monotonic())))
            if not (self.first_rx and self.line_is_raw()):
                raise RuntimeError("no frame from the bridge yet; its line may not be set up")
        while True:
            quiet = self.last_rx + quiet_after_rx - time.monotonic()
            if quiet <= 0:
                break
            self.pump(quiet)
        if mark:
            self.mark()
        os.write(self.master, data)
        line = "TX %s" % hexs(data)
        self.say(line)
        self.journal("sim>", line)

    def report_unlocks(self):
        """The station's own reports of the doors its unlock orders opened.
        Sent between commands, and without a mark: what an "expect" waits
        for is not the station's own doing."""
        while self.auto_unlocks:
            door = self.auto_unlocks.pop(0)
            self.say("AUTO unlocked %d (%s open for %.1f s)" % (self.unlock_time, door_name(door), self.unlock_time / 2))
            self.send_bytes(encode(self.event_values("unlocked", [str(self.unlock_time)])), mark=False)

    def unlocked_text(self, half_seconds):
        """What a report "unlocked N" told the bridge. The report names no
        door: a station sends it for the door it opened last."""
        if self.last_ordered is None:
            door = "the door in use (no unlock order came yet)"
        else:
            door = "%s (the door of the last unlock order)" % door_name(self.last_ordered)
        return ("the station reported %s open for %.1f s: the bridge shows the doors unlocked for that time, "
                "then locked" % (door, half_seconds / 2))

    def next_sequence(self):
        self.sequence = (self.sequence + 1) & 0x0F
        return self.sequence

    # --- commands ---------------------------------------------------------
    def run(self, line):
        """Runs one command line; returns (go on, succeeded)."""
        words = line.split("#", 1)[0].split()
        if not words:
            return True, True
        verb, args = words[0].lower(), words[1:]
        try:
            if verb in ("quit", "exit"):
                return False, True
            if verb == "help":
                self.say(help_text(self.unlock_time))
            elif verb == "send":
                values = [number(a) for a in args]
                if len(values) > 9:
                    raise ValueError("a frame holds 9 values")
                self.send_bytes(encode(values + [0] * (9 - len(values))))
            elif verb == "raw":
                self.send_bytes(bytes.fromhex("".join(args)))
            elif verb == "expect":
                cmd, timeout_ms, wanted = self.expect_args(args)
                values = self.expect(cmd, timeout_ms)
                if values is None:
                    raise RuntimeError("timeout waiting for command %s" % args[0])
                for pos, want in wanted:
                    if values[pos] != want:
                        raise RuntimeError("command %d: %s=%d, expected %d (v=%s)" % (
                            cmd, ORDER_ARGS[pos], values[pos], want,
                            ",".join(str(v) for v in values)))
                self.say("OK " + hexs(encode(values)))
                return True, True
            elif verb == "expect-none":
                if len(args) != 2:
                    raise ValueError("expect-none CMD MS")
                cmd = number(args[0])
                values = self.expect(cmd, number(args[1]))
                if values is not None:
                    raise RuntimeError("unexpected command %d (v=%s)" % (
                        cmd, ",".join(str(v) for v in values)))
            elif verb == "mark":
                self.mark()
            elif verb == "exchange":
                if len(args) != 2:
                    raise ValueError("exchange N MS")
                self.exchange(number(args[0]), number(args[1]))
            elif verb == "wait":
                self.pump(number(args[0]) / 1000.0 if args else 0)
            elif verb in EVENTS:
                values = self.event_values(verb, args)
                if verb == "call" and not 0 <= values[1] < self.doors:
                    raise ValueError("the station has no door %d (doors 0 to %d)" % (values[1], self.doors - 1))
                self.send_bytes(encode(values))
                if verb == "unlocked":
                    self.say("OK " + self.unlocked_text(values[1]))
                    return True, True
            else:
                raise ValueError("unknown command %r (try help)" % verb)
        except (ValueError, RuntimeError, OSError) as e:
            self.say("ERR %s" % e)
            return True, False
        self.say("OK")
        return True, True

    def exchange(self, count, gap_ms):
        """count queries, each gap_ms after the bridge's last byte; raises at
        the first one whose status reply does not come."""
        sent = answered = 0
        try:
            for _ in range(count):
                self.send_bytes(encode(self.event_values("query", [])), gap_ms / 1000.0)
                sent += 1
                values = self.expect(1, EXCHANGE_ANSWER_S * 1000)
                if values is None:
                    raise RuntimeError("query %d of %d (sequence %d) sent %d ms after the bridge's frame "
                                       "got no answer" % (sent, count, self.sequence, gap_ms))
                if values[6] != self.sequence:
                    raise RuntimeError("query %d of %d: answer for sequence %d, expected %d" % (
                        sent, count, values[6], self.sequence))
                answered += 1
        finally:
            line = "COUNT sent=%d answered=%d" % (sent, answered)
            self.say(line)
            self.journal("sim>", line)

    def event_values(self, name, args):
        code, names, positions = EVENTS[name]
        if len(args) != len(names):
            raise ValueError("%s takes %s" % (name, " ".join(names) or "no arguments"))
        values = [0] * 9
        values[0] = code
        for pos, arg in zip(positions, args):
            values[pos] = number(arg)
        values[8] = self.next_sequence()
        return values

    def expect_args(self, args):
        """expect CMD [MS] [a=V] [b=V] [c=V] -> (cmd, ms, [(position, value)])."""
        if not args:
            raise ValueError("expect CMD [MS] [a=V] [b=V] [c=V]")
        cmd, timeout_ms, wanted = number(args[0]), 5000, []
        for arg in args[1:]:
            if "=" not in arg:
                timeout_ms = number(arg)
                continue
            name, text = arg.split("=", 1)
            positions = {v: k for k, v in ORDER_ARGS.items()}
            if name not in positions:
                raise ValueError("unknown argument %r (a, b or c)" % name)
            value = self.sequence if text == "seq" else number(text)
            wanted.append((positions[name], value))
        return cmd, timeout_ms, wanted

    def expect(self, cmd, timeout_ms):
        deadline = time.monotonic() + timeout_ms / 1000.0
        while True:
            for i, values in enumerate(self.frames):
                if values[0] == cmd:
                    del self.frames[: i + 1]
                    return values
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.pump(min(left, 0.05))


def door_name(wire):
    """A door as a person counts them: the wire's door 0 is door 1."""
    return "door %d" % (wire + 1)


# What the events a person types most do, for "help".
EVENT_HELP = {
    "reset": "the station's factory reset of the bridge: it forgets its enrolment and enrols again",
    "call": "a call from the station's door 1 or 2: call 0 or call 1 (the wire counts doors from 0)",
    "unlocked": "the station reports the door it opened last as open for N half-seconds (unlocked 6: 3 s)",
    "snapshot": "the station asks for the picture of the last call",
}


def help_text(unlock_time=0):
    lines = ["send V0..V8 | raw HEX.. | expect CMD [MS] [a=V] [b=V] [c=V|seq] | "
             "expect-none CMD MS | mark | wait MS | exchange N MS | quit", "events:"]
    for name, (code, names, _) in sorted(EVENTS.items(), key=lambda e: e[1][0]):
        line = "  %-16s %-20s (command %d)" % (name, " ".join(names), code)
        lines.append(line + ("\n      " + EVENT_HELP[name] if name in EVENT_HELP else ""))
    if unlock_time:
        lines.append("the station reports each door the bridge unlocks by itself, as open for %.1f s: \"unlocked\""
                     " only repeats such a report" % (unlock_time / 2))
    return "\n".join(lines)


def serve(sim, interactive):
    """Reads commands from standard input while listening to the line."""
    stdin = sys.stdin.fileno()
    pending = b""
    if interactive:
        sys.stdout.write(prompt.PROMPT)
        sys.stdout.flush()
        sim.prompt = prompt.PROMPT
    while True:
        try:
            sim.report_unlocks()
        except (RuntimeError, OSError) as e:
            sim.say("ERR %s" % e)
        ready, _, _ = select.select([sim.master, stdin], [], [])
        if sim.master in ready:
            sim.pump(0)
        if stdin in ready:
            chunk = os.read(stdin, 4096)
            if not chunk:
                return 0
            pending += chunk
            sim.prompt = ""  # the command's own lines follow what was typed
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                text = line.decode("utf-8", "replace")
                if not interactive:
                    # A program tells the verdict of its own command by this echo.
                    sim.say("> " + text.rstrip("\r"))
                if not sim.run(text)[0]:
                    return 0
                if interactive:
                    sys.stdout.write(prompt.PROMPT)
                    sys.stdout.flush()
            sim.prompt = prompt.PROMPT if interactive else ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--link", help="make this path a link to the pseudo-terminal "
                        "(e.g. $DEVICE_ROOT/dev/ttyAMA1)")
    parser.add_argument("--log", help="append a time-stamped log of the frames to this file")
    parser.add_argument("--scenario", help="run the commands of this file")
    parser.add_argument("--interactive", action="store_true",
                        help="after the scenario, take commands from the terminal")
    parser.add_argument("--doors", type=int, default=2, help="the station's doors (a call comes from one)")
    parser.add_argument("--unlock-time", type=int, default=0, metavar="N",
                        help="report each door the bridge unlocks as open for N half-seconds (0: only when told)")
    parser.add_argument("--first-timeout", type=float, default=30.0,
                        help="seconds a send waits for the bridge's first frame")
    opts = parser.parse_args()

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    if not 1 <= opts.doors <= VALUE_MAX or not 0 <= opts.unlock_time <= VALUE_MAX:
        parser.error("--doors and --unlock-time take 1..%d and 0..%d" % (VALUE_MAX, VALUE_MAX))
    sim = DoorSim(opts.link, opts.log, opts.first_timeout, opts.doors, opts.unlock_time)
    try:
        sim.say("READY %s" % sim.tty)
        if opts.scenario:
            # A scenario stops at its first failing command; the exit code says so.
            with open(opts.scenario) as f:
                for line in f:
                    sim.say("> " + line.rstrip("\n"))
                    go_on, ok = sim.run(line)
                    if not ok:
                        return 1
                    if not go_on:
                        break
            if not opts.interactive:
                return 0
        return serve(sim, opts.interactive or os.isatty(sys.stdin.fileno()))
    finally:
        sim.close()


if __name__ == "__main__":
    sys.exit(main())
