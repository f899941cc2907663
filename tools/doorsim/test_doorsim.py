#!/usr/bin/python3
"""Checks of the door-station simulator as a program, with this test as the
bridge at the other end of its pseudo-terminal: with --unlock-time it
reports each door the bridge unlocks as a station does, without it sends
nothing on its own; a call from a door the station does not have is
refused and never reaches the line. The run's prompt (prompt.py), on a
pseudo-terminal as a person has it: a simulator line that comes while a
command is half typed shows on a row of its own, the prompt and the typed
text drawn again under it, and the command then goes whole to the FIFO.

The frames are built and read here from the line's format (0x02, nine
values each carried as value + 0x10, the sum of the carried bytes with bit 7
set, 0x03), not with the simulator's codec. Exit status 0 when every check
passed.
"""
import os
import pty
import re
import select
import signal
import subprocess
import sys
import tempfile
import termios
import time
import tty
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
DOORSIM = os.path.join(HERE, "doorsim.py")
PROMPT = os.path.join(HERE, "prompt.py")
sys.path.insert(0, HERE)
import prompt  # noqa: E402
DEADLINE = 30.0


def frame(values):
    carried = [v + 0x10 for v in values + [0] * (9 - len(values))]
    return bytes([0x02] + carried + [(sum(carried) & 0xFF) | 0x80, 0x03])


def values_of(raw):
    assert raw[0] == 0x02 and raw[11] == 0x03, raw.hex()
    carried = list(raw[1:10])
    assert raw[10] == (sum(carried) & 0xFF) | 0x80, raw.hex()
    return [b - 0x10 for b in carried]


class Station:
    """doorsim.py on a pseudo-terminal; this side plays the bridge."""

    def __init__(self, *args):
        self.dir = tempfile.mkdtemp(prefix="doorsim_test_")
        link = os.path.join(self.dir, "ttyAMA1")
        self.proc = subprocess.Popen([sys.executable, "-u", DOORSIM, "--link", link] + list(args),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.out = []
        line = self.proc.stdout.readline()
        assert line.startswith("READY"), line
        self.line = os.open(link, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.line)  # as the bridge opens its end
        self.pending = b""

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(DEADLINE)
        self.proc.stdout.close()
        os.close(self.line)
        subprocess.run(["rm", "-rf", self.dir])

    def command(self, text):
        """One command; its last output line ("OK ..." or "ERR ...")."""
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise AssertionError("the simulator ended during %r" % text)
            self.out.append(line.rstrip("\n"))
            if line.startswith(("OK", "ERR")):
                return line.rstrip("\n")

    def order(self, values):
        os.write(self.line, frame(values))

    def next_frame(self):
        """The next frame the station sent on the line."""
        deadline = time.monotonic() + DEADLINE
        while len(self.pending) < 12:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no frame from the station within %.0f s" % DEADLINE)
            if select.select([self.line], [], [], left)[0]:
                self.pending += os.read(self.line, 64)
        raw, self.pending = self.pending[:12], self.pending[12:]
        return values_of(raw)


class Unlocks(unittest.TestCase):
    def test_each_unlocked_door_is_reported_with_the_stations_time(self):
        st = Station("--unlock-time", "6")
        try:
            st.order([14])  # the bridge's first frame: the line is up
            for door in (0, 1, 0):
                st.order([6, door])
                got = st.next_frame()
                self.assertEqual((got[0], got[1]), (7, 6), "door %d: %r" % (door, got))
            # The prompt's command stays: a person's "unlocked 2" goes out as asked,
            # and the answer names the door (the last order's, door 1 as a
            # person counts it) and what the report did.
            self.assertEqual(st.command("unlocked 2"), "OK the station reported door 1 (the door of the last unlock"
                             " order) open for 1.0 s: the bridge shows the doors unlocked for that time, then locked")
            got = st.next_frame()
            self.assertEqual((got[0], got[1]), (7, 2))
            # A gate order is no door's: nothing of the station's own follows it.
            st.order([8])
            self.assertTrue(st.command("expect 8").startswith("OK"))
            self.assertEqual(st.command("query"), "OK")
            self.assertEqual(st.next_frame()[0], 0)
            self.assertEqual(sum(1 for line in st.out if line.startswith("AUTO unlocked 6")), 3)
        finally:
            st.close()

    def test_without_an_unlock_time_nothing_is_sent_on_its_own(self):
        st = Station()
        try:
            st.order([14])
            st.order([6, 0])
            # The frame after the order is the query asked for next, not a report.
            self.assertEqual(st.command("expect 6 5000 c=0"), "OK " + frame([6, 0]).hex().upper())
            self.assertEqual(st.command("query"), "OK")
            self.assertEqual(st.next_frame()[0], 0)
        finally:
            st.close()


class Calls(unittest.TestCase):
    def test_only_the_stations_doors_call(self):
        for args, door, ok in (((), 0, True), ((), 1, True), ((), 2, False), ((), 9, False), ((), 0xEF, False),
                               (("--doors", "4"), 3, True), (("--doors", "4"), 4, False)):
            st = Station(*args)
            try:
                st.order([14])
                answer = st.command("call %d" % door)
                if ok:
                    self.assertEqual(answer, "OK", (args, door))
                else:
                    self.assertTrue(answer.startswith("ERR the station has no door %d" % door), (args, door, answer))
                # What reaches the line next is the call that was allowed, or the query.
                self.assertEqual(st.command("query"), "OK")
                got = st.next_frame()
                self.assertEqual((got[0], got[1]), (4, door) if ok else (0, 0), (args, door, got))
            finally:
                st.close()


class Screen:
    """The rows a terminal shows for what a program wrote to it: carriage
    return, line feed, erase to the end of the row; other control sequences
    change nothing here."""

    CSI = re.compile(rb"\x1b\[([0-9;?]*)([A-Za-z])")

    def __init__(self, fd):
        self.fd = fd
        self.raw = b""
        self.rows = [""]
        self.col = 0

    def feed(self, data):
        i = 0
        while i < len(data):
            m = self.CSI.match(data, i)
            if m:
                if m.group(2) == b"K":
                    self.rows[-1] = self.rows[-1][:self.col]
                i = m.end()
                continue
            c = data[i:i + 1]
            i += 1
            if c == b"\r":
                self.col = 0
            elif c == b"\n":
                self.rows.append("")
                self.col = 0
            elif c == b"\x1b" or c < b" ":
                continue
            else:
                row = self.rows[-1]
                self.rows[-1] = row[:self.col] + c.decode("latin-1") + row[self.col + 1:]
                self.col += 1

    def until(self, test, what):
        deadline = time.monotonic() + DEADLINE
        while not test(self.rows):
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("the terminal never showed %s; it shows %r" % (what, self.rows[-5:]))
            if select.select([self.fd], [], [], left)[0]:
                try:
                    data = os.read(self.fd, 4096)
                except OSError:
                    data = b""
                if not data:
                    raise AssertionError("the prompt ended before %s; it shows %r" % (what, self.rows[-5:]))
                self.feed(data)
        return self.rows


class PersonsDoors(unittest.TestCase):
    def test_the_prompt_counts_doors_as_a_person_does(self):
        rows = [
            # (typed, to the simulator, the prompt's own answer begins with)
            ("call 1", "call 0", None),
            ("call 2", "call 1", None),
            ("call 0", None, "the station's doors are 1 and 2"),
            ("call 3", None, "the station's doors are 1 and 2"),
            ("call", None, "the station's doors are 1 and 2"),
            ("snapshot", "snapshot", None),
            ("unlocked 2", "unlocked 2", None),
            ("unlocked x", None, "unlocked takes the half-seconds the door was open, 1 to 239"),
            ("unlocked 999", None, "unlocked takes the half-seconds the door was open, 1 to 239"),
            ("unlocked 0", None, "unlocked takes the half-seconds the door was open, 1 to 239"),
            ("help all", "help", None),
        ]
        for typed, wire, answer in rows:
            with self.subTest(typed):
                got_wire, got_answer = prompt.for_wire(typed, 6)
                self.assertEqual(got_wire, wire)
                if answer is None:
                    self.assertIsNone(got_answer)
                else:
                    self.assertTrue(got_answer.startswith(answer), got_answer)
        # The simulator's echo of a call names the person's door.
        self.assertEqual(prompt.for_person("> call 0"), "> call 1")
        self.assertEqual(prompt.for_person("> call 1"), "> call 2")
        self.assertEqual(prompt.for_person("RX 02 cmd=5 v=5,0"), "RX 02 cmd=5 v=5,0")

    def test_help_names_what_the_person_can_do(self):
        """The doors as 1 and 2, never 0; the station's own reports only when
        the run gives it an unlock time; no option the person never gave."""
        for unlock_time, own_reports in ((6, True), (0, False)):
            text = prompt.person_help(unlock_time)
            self.assertIn("call 1 | call 2", text)
            self.assertNotIn("door 0", text)
            self.assertNotIn("--", text)
            self.assertEqual("already reports" in text, own_reports, text)


class Prompt(unittest.TestCase):
    def test_a_line_that_comes_while_typing_is_shown_above_the_prompt(self):
        d = tempfile.mkdtemp(prefix="doorsim_prompt_")
        out, fifo = os.path.join(d, "doorsim.out"), os.path.join(d, "doorsim.in")
        open(out, "w").close()
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # the simulator's end
        pid, fd = pty.fork()
        if pid == 0:
            os.environ["TERM"] = "xterm"
            os.execv(sys.executable, [sys.executable, PROMPT, "--out", out, "--to", fifo])
        try:
            screen = Screen(fd)
            screen.until(lambda rows: rows[-1] == "doorsim> ", "the prompt")
            os.write(fd, b"cal")
            screen.until(lambda rows: rows[-1] == "doorsim> cal", "the typed text")
            line = "RX 021E10101010101010109E03 cmd=14 v=14,0,0,0,0,0,0,0,0 name=bridge-started"
            with open(out, "a") as f:
                f.write(line + "\n")
            rows = screen.until(lambda rows: line in rows, "the simulator's line on a row of its own")
            # The prompt is not buried: drawn again under the line, with what was typed.
            rows = screen.until(lambda rows: rows[-1] == "doorsim> cal" and rows[-2] == line,
                                "the prompt drawn again under the line")
            self.assertNotIn("doorsim> " + line, "".join(rows))
            # The person's door 1 is the wire's door 0.
            os.write(fd, b"l 1\r")
            got = b""
            deadline = time.monotonic() + DEADLINE
            while not got.endswith(b"\n") and time.monotonic() < deadline:
                if select.select([reader], [], [], deadline - time.monotonic())[0]:
                    got += os.read(reader, 64)
            self.assertEqual(got, b"call 0\n")
            screen.until(lambda rows: rows[-1] == "doorsim> ", "the prompt after the command")
            os.write(fd, b"\x04")  # Ctrl-D: the end of input
            _, status = os.waitpid(pid, 0)
            pid = 0
            self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        finally:
            if pid:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
            os.close(fd)
            os.close(reader)
            subprocess.run(["rm", "-rf", d])

    def test_a_stop_of_the_run_leaves_the_terminal_as_it_was(self):
        """SIGTERM (the run stopping) ends the prompt with status 0, and the
        terminal echoes and takes whole lines again, as before it began."""
        d = tempfile.mkdtemp(prefix="doorsim_prompt_")
        out, fifo = os.path.join(d, "doorsim.out"), os.path.join(d, "doorsim.in")
        open(out, "w").close()
        pid, fd = pty.fork()
        if pid == 0:
            os.environ["TERM"] = "xterm"
            os.execv(sys.executable, [sys.executable, PROMPT, "--out", out, "--to", fifo])
        try:
            before = termios.tcgetattr(fd)[3] & (termios.ECHO | termios.ICANON)
            self.assertEqual(before, termios.ECHO | termios.ICANON)
            screen = Screen(fd)
            screen.until(lambda rows: rows[-1] == "doorsim> ", "the prompt")
            os.write(fd, b"cal")
            screen.until(lambda rows: rows[-1] == "doorsim> cal", "the typed text")
            os.kill(pid, signal.SIGTERM)
            _, status = os.waitpid(pid, 0)
            pid = 0
            self.assertEqual(os.waitstatus_to_exitcode(status), 0)
            self.assertEqual(termios.tcgetattr(fd)[3] & (termios.ECHO | termios.ICANON), before)
        finally:
            if pid:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
            os.close(fd)
            subprocess.run(["rm", "-rf", d])


if __name__ == "__main__":
    unittest.main(verbosity=2)
