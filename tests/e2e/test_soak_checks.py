#!/usr/bin/python3
"""The soak's own judges, without a device: a recorded event that ffprobe
cannot decode, or that it takes too long over, is a counted finding with its
message (the soak goes on to its table), judged once; the growth rule
compares the floors of the first and the last quarter of each start's steady
samples of VmRSS, descriptors and threads (without those taken while a phone
watches live or calls follow an API outage), and the starts with each other
at the same age; and a sample's detail (threads by name, descriptors by kind)
read from this process. Needs ffprobe (Debian's ffmpeg).
"""
import contextlib
import io
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import soak  # noqa: E402
from soak import slice_tool  # noqa: E402

MAKE_FIXTURES = os.path.join(HERE, "..", "..", "tools", "media_fixtures", "make_media_fixtures.sh")
# The build's shared folder of media fixtures (CTest names it), else one of this run's own.
FIXTURES = os.environ.get("RAVU_MEDIA_FIXTURES_DIR") or os.path.join(tempfile.gettempdir(), "soak-checks-fixtures")
START = 1797000000


def write_event(dcim):
    """One closed event of 10 s from the recorder's fixtures (access unit
    delimiters, an IDR every second)."""
    r = subprocess.run(["sh", MAKE_FIXTURES, FIXTURES], capture_output=True, text=True)
    if r.returncode != 0:
        raise AssertionError("make_media_fixtures.sh (ffmpeg) failed: %s" % r.stderr[-300:])
    slice_tool.write_tree(dcim, {"h264": os.path.join(FIXTURES, "rec_1280x720_30s.h264"),
                                 "pcm": os.path.join(FIXTURES, "rec_tone_30s.pcm"),
                                 "events": [{"start": START, "length": 10}]})


class FakeFfprobe:
    """ffprobe on PATH replaced by a script (exec: a kill reaches it)."""

    def __init__(self, body):
        self.dir = tempfile.mkdtemp(prefix="soak-ffprobe-")
        with open(os.path.join(self.dir, "ffprobe"), "w") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(os.path.join(self.dir, "ffprobe"), 0o755)
        self.path = os.environ["PATH"]

    def __enter__(self):
        os.environ["PATH"] = self.dir + os.pathsep + self.path
        return self

    def __exit__(self, *exc):
        os.environ["PATH"] = self.path
        shutil.rmtree(self.dir)


class RecordedEvents(unittest.TestCase):
    def setUp(self):
        self.assertIsNotNone(shutil.which("ffprobe"), "ffprobe is missing (Debian package ffmpeg, scripts/deps)")
        self.tmp = tempfile.mkdtemp(prefix="soak-checks-")
        self.dcim = os.path.join(self.tmp, "DCIM")
        write_event(self.dcim)
        self.limit = soak.FFPROBE_LIMIT

    def tearDown(self):
        soak.FFPROBE_LIMIT = self.limit
        shutil.rmtree(self.tmp)

    def test_verdicts(self):
        cases = [
            # (name, ffprobe's body or None for the real one, text of the finding or None)
            ("decodes", None, None),
            ("hangs", "exec sleep 600", "ffprobe did not finish within 2 s"),
            ("refuses", "echo 'Invalid data found' >&2; exit 1", "does not decode: "),
            ("no frames", "echo 0", "does not decode: 0"),
        ]
        for name, body, finding in cases:
            with self.subTest(name):
                played = set()
                if body is None:
                    soak.FFPROBE_LIMIT = self.limit
                    bad = soak.closed_events_bad(self.dcim, played)
                else:
                    # A hang is cut short after 2 s in place of 120.
                    soak.FFPROBE_LIMIT = 2.0
                    with FakeFfprobe(body):
                        bad = soak.closed_events_bad(self.dcim, played)
                if finding is None:
                    self.assertEqual([], bad)
                else:
                    self.assertEqual(1, len(bad), bad)
                    self.assertIn("%010d_0010" % START, bad[0])
                    self.assertIn(finding, bad[0])
                # Judged once: a finished event is never written again.
                with FakeFfprobe("exec sleep 600"):
                    self.assertEqual([], soak.closed_events_bad(self.dcim, played))


class StubLog:
    def lines(self):
        return []


class StubRun:
    def __init__(self, root):
        self.root = root
        self.doorsim_out = StubLog()
        self.mqtt = StubLog()

    def path(self, rel):
        return os.path.join(self.root, rel)


class StubArgs:
    seed = 1
    cable_pulls = 0
    cable_longest = 60.0
    refusals = 0
    refusal_longest = 300.0
    starve_seconds = 60.0
    resolver_faults = 0
    resolver_longest = 120.0
    badcerts = 0
    badcert_longest = 120.0
    card_readonly = 0
    readonly_longest = 60.0
    no_clock_schedule = False
    hostile = 0


def samples(pid, n, start=0.0, doing=lambda i: "", **grow):
    """n samples 10 s apart of a start at `start`: VmRSS 100000 kB, 40
    descriptors and 20 threads, the named measures multiplied by 1 + g over
    the last quarter of the steady samples; doing(i): what the driver did
    at the i-th."""
    rows = []
    steady = [i for i in range(n) if i * soak.SAMPLE_EVERY >= soak.WARM_UP]
    last_q = set(steady[-max(1, len(steady) // 4):])
    for i in range(n):
        f = {k: (1 + g if i in last_q else 1.0) for k, g in grow.items()}
        rows.append([start + i * soak.SAMPLE_EVERY, pid, round(100000 * f.get("vmrss", 1.0)),
                     round(40 * f.get("fds", 1.0)), round(20 * f.get("threads", 1.0)), i * soak.SAMPLE_EVERY,
                     doing(i)])
    return rows


def lives(n, seconds, at_age=lambda life, age: (100000, 40, 20), then=()):
    """n lives of `seconds` each, one after another (power cuts), sampled
    every 10 s; at_age(life, age): (VmRSS, descriptors, threads) of that
    life at that age; then: more rows after them."""
    rows = []
    for life in range(n):
        for age in range(0, int(seconds), int(soak.SAMPLE_EVERY)):
            rows.append([life * seconds + age, 100 + life, *at_age(life, age), float(age), ""])
    return rows + [[n * seconds + r[0]] + r[1:] for r in then]


def setting(rows, col, value, where):
    """rows with column col set to value where where(row)."""
    return [r[:col] + [value] + r[col + 1:] if where(r) else r for r in rows]


class GrowthRule(unittest.TestCase):
    def judge(self, rows, table=None):
        """The growth rule's violations over rows; the soak's table is
        appended to table when one is given."""
        tmp = tempfile.mkdtemp(prefix="soak-growth-")
        self.addCleanup(shutil.rmtree, tmp)
        run = StubRun(tmp)
        s = soak.Soak(run, StubArgs())
        sampler = soak.Sampler(run, os.path.join(tmp, "soak.csv"))
        sampler.rows = rows
        with contextlib.redirect_stdout(io.StringIO()):
            s.final_checks(sampler)
        if table is not None:
            table.append(s.table())
        return s.tallies["soak"].violations

    def test_quarters(self):
        n = 9 + 16  # the warm-up's samples, then 16 steady ones
        last_q = lambda r: r[5] >= (n - 4) * soak.SAMPLE_EVERY  # noqa: E731
        # The device at an age: its buffers fill over the first 100 s (a
        # tenth more memory, two sockets and a thread), then it is flat.
        def filling(life, age):
            f = min(age, 100.0) / 100.0
            return (round(90000 + 10000 * f), round(38 + 2 * f), round(19 + f))
        cases = [
            ("flat", samples(1, n), []),
            ("vmrss +4 %", samples(1, n, vmrss=0.04), []),
            ("vmrss +6 %", samples(1, n, vmrss=0.06), ["vmrss_kb of pid 1 grew 6.0 %"]),
            ("descriptors +10 %", samples(1, n, fds=0.10), ["fds of pid 1 grew 10.0 %"]),
            ("threads +10 %", samples(1, n, threads=0.10), ["threads of pid 1 grew 10.0 %"]),
            # Small counts: one descriptor more is no growth, two are.
            ("one descriptor more of 19", [r[:3] + [20 if r[3] == 44 else 19] + r[4:]
                                           for r in samples(1, n, fds=0.10)], []),
            ("two descriptors more of 19", [r[:3] + [21 if r[3] == 44 else 19] + r[4:]
                                            for r in samples(1, n, fds=0.10)], ["fds of pid 1 grew 10.5 %"]),
            # The start-up's growth is not judged: its first 90 s are left out.
            ("warm-up", [r if r[0] >= soak.WARM_UP else r[:2] + [50000, 20, 10] + r[5:] for r in samples(1, n)],
             []),
            # A phone watching live through the last quarter: its session's
            # two threads and sockets are no growth.
            ("live through the last quarter", setting(samples(1, n, threads=0.10, fds=0.05, vmrss=0.06), 6, "live",
                                                       last_q), []),
            # Calls after an API outage until a picture is stored: eight
            # picture threads and five sockets more, no growth.
            ("pictures after an API outage", setting(samples(1, n, threads=0.40, fds=0.125), 6, "cloud back",
                                                      last_q), []),
            # A call's picture threads now and then, and at all but one of
            # the last quarter's samples: the floor stays.
            ("pictures sent now and then", [r[:4] + [r[4] + 4] + r[5:] if i % 5 == 0 or last_q(r) and i != n - 2
                                            else r for i, r in enumerate(samples(1, n))], []),
            # A restarted broker takes a socket away at the first quarter's
            # samples but one.
            ("a socket away early", [r[:3] + [r[3] - 1] + r[4:] if i % 4 else r
                                     for i, r in enumerate(samples(1, n))], []),
            # A thread left behind every 3 minutes: 20 -> 25 over 16 minutes.
            ("a thread every 3 minutes", [r[:4] + [r[4] + int(r[5] // 180)] + r[5:] for r in samples(1, 6 * 16)],
             ["threads of pid 1 grew"]),
            # Memory climbing 10 kB a second: +7 % over 16 minutes.
            ("memory climbing", [r[:2] + [r[2] + 10 * int(r[5])] + r[3:] for r in samples(1, 6 * 16)],
             ["vmrss_kb of pid 1 grew"]),
            # A power cut starts a new life; a smaller one after it is no
            # growth, a larger one is, compared at the same age.
            ("lives, the last ones lower", lives(12, 80, lambda life, age: (100000 - 1000 * life, 40, 20)), []),
            ("lives, each higher", lives(12, 80, lambda life, age: (100000 + 1000 * life, 40, 20)),
             ["vmrss_kb of all starts at 40-70 s grew"]),
            ("lives, each with a thread more", lives(12, 80, lambda life, age: (100000, 40, 20 + life // 2)),
             ["threads of all starts at 40-70 s grew"]),
            # Short lives early and a long one late, each filling as it ages:
            # equal ages are compared, no growth.
            ("short lives, then a long one", lives(12, 80, filling, then=lives(1, 400, filling)), []),
        ]
        for name, rows, want in cases:
            with self.subTest(name):
                got = self.judge(rows)
                self.assertEqual(len(want), len(got), got)
                for w, g in zip(want, got):
                    self.assertIn(w, g)


    def test_too_short_to_judge(self):
        """A soak whose lives are all too short (five minutes with a power
        cut every minute) has nothing to judge: its table says so and the
        run does not fail on it; one long enough life is judged."""
        cases = [
            # (what, rows, judged)
            ("one short life", samples(1, 9 + 7), False),
            ("a few short lives", lives(7, 80), False),
            ("five minutes, four power cuts", lives(5, 60), False),
            ("short lives, then one long enough", lives(4, 60, then=samples(1, 9 + 8)), True),
            ("enough lives at 40-70 s", lives(8, 80), True),
        ]
        for what, rows, judged in cases:
            with self.subTest(what):
                table = []
                self.assertEqual(self.judge(rows, table), [])
                soak_row = [line.split() for line in table[0].splitlines() if line.startswith("soak ")][0]
                self.assertEqual(soak_row[1:3], ["1" if judged else "0", "0"], table[0])
                self.assertEqual("growth: not judged, too short" in table[0], not judged, table[0])


class EarlyEnd(unittest.TestCase):
    def test_table_of_a_soak_that_ended_before_its_final_checks(self):
        # A device that never got ready ends the soak before the final
        # checks; its table must still print (it ended in a traceback).
        tmp = tempfile.mkdtemp(prefix="soak-early-")
        self.addCleanup(shutil.rmtree, tmp)
        table = soak.Soak(StubRun(tmp), StubArgs()).table()
        self.assertIn("(duplicates 0)", table)


class SampleDetail(unittest.TestCase):
    def test_threads_by_name_and_descriptors_by_kind(self):
        """This process as the sampler reads a device: a named thread, a
        socket pair, a pipe and files of the device root and the run's
        folder, each counted under its name or kind."""
        import ctypes
        import socket
        import threading
        work = tempfile.mkdtemp(prefix="soak-detail-")
        self.addCleanup(shutil.rmtree, work)
        os.makedirs(os.path.join(work, "device-root", "DeviceInfo"))
        os.makedirs(os.path.join(work, "logs"))
        before = soak.detail(os.getpid(), work)
        named, go = threading.Event(), threading.Event()

        def worker():
            ctypes.CDLL(None).prctl(15, b"soak_probe_42", 0, 0, 0)  # PR_SET_NAME
            named.set()
            go.wait(30)
        t = threading.Thread(target=worker)
        t.start()
        a, b = socket.socketpair()
        r, w = os.pipe()
        db = open(os.path.join(work, "device-root", "DeviceInfo", "user7.db"), "w")
        log = open(os.path.join(work, "logs", "device.log"), "w")
        try:
            self.assertTrue(named.wait(30))
            got = soak.detail(os.getpid(), work)
        finally:
            go.set()
            t.join()
            for f in (a, b, db, log):
                f.close()
            os.close(r)
            os.close(w)
        self.assertEqual(1, got["threads"].get("soak_probe_42"), got["threads"])
        for kind, more in (("socket", 2), ("pipe", 2), ("/DeviceInfo/user#.db", 1), ("work/logs/device.log", 1)):
            self.assertEqual(more, got["fds"].get(kind, 0) - before["fds"].get(kind, 0), (kind, got["fds"]))
        self.assertGreater(got["memory"]["Rss"], 0)



class FakeProc:
    def poll(self):
        return 0


class FakeRun:
    """Stands for the run: nothing is started."""

    def __init__(self, name, bin_path, work_base, cache, run_args=()):
        self.work = tempfile.mkdtemp(prefix=name + "-", dir=work_base)
        self.proc = FakeProc()
        self.finished = None

    def path(self, rel):
        return os.path.join(self.work, rel)

    def kill_all(self):
        pass

    def finish(self, ok):
        self.finished = ok


class Clock:
    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


class ShortRuns(unittest.TestCase):
    """The length of a soak bounds it: fault counts scaled to it unless
    given, faults that no longer fit left out, no round after its end; and
    Ctrl-C prints the table of what ran."""

    def args(self, *argv):
        """minutes, then pairs of a count's name and value."""
        ns = type("Args", (), {})()
        ns.minutes = float(argv[0])
        for name in ("broker_restarts", "power_cuts", "cloud_outages", "card_removals", "cable_pulls", "refusals",
                     "starvations", "resolver_faults", "badcerts", "card_fills", "card_readonly", "clock_steps"):
            setattr(ns, name, None)
        for name, value in zip(argv[1::2], argv[2::2]):
            setattr(ns, name, value)
        return ns

    def test_counts_scale_with_the_length(self):
        # Two hours: 500 broker restarts, 100 power cuts, 3 API outages,
        # 10 card removals, 10 cable pulls, 4 refused logins, 4 starved
        # CPUs, 4 resolver faults, 6 wrong certificates, 4 full cards, 10
        # read-only cards, 7 clock steps; other lengths in proportion.
        table = ((120, (500, 100, 3, 10, 10, 4, 4, 4, 6, 4, 10, 7)), (5, (21, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)),
                 (4, (17, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)), (30, (125, 25, 1, 2, 2, 1, 1, 1, 2, 1, 2, 2)),
                 (240, (1000, 200, 6, 20, 20, 8, 8, 8, 12, 8, 20, 14)))
        for minutes, want in table:
            a = self.args(minutes)
            soak.fault_counts(a)
            got = (a.broker_restarts, a.power_cuts, a.cloud_outages, a.card_removals, a.cable_pulls, a.refusals,
                   a.starvations, a.resolver_faults, a.badcerts, a.card_fills, a.card_readonly, a.clock_steps)
            self.assertEqual(got, want, minutes)
            events = soak.schedule(a)
            self.assertEqual(len(events), sum(want), minutes)
            self.assertTrue(all(at < minutes * 60.0 - 30 for at, _ in events), minutes)
        a = self.args(5, "power_cuts", 6)
        soak.fault_counts(a)
        self.assertEqual((a.power_cuts, a.broker_restarts), (6, 21))

    def test_no_fault_or_round_past_the_length(self):
        clock = Clock()

        class Timed(soak.Soak):
            """Each fault takes its full time, each round 7 s."""

            def __init__(self):
                self.tallies = {k: soak.Tally(k, "") for k in soak.PER_TWO_HOURS}
                self.cable_lengths = [70.0]
                self.refusal_lengths = [10.0]
                self.done = []

            def while_doing(self, kind, fn):
                self.tallies[kind].injected += 1
                self.done.append((clock.now, kind))
                clock.now += soak.fault_takes(self, kind) - 1

            def journey_round(self):
                self.done.append((clock.now, "round"))
                clock.now += 7

            def settled(self):
                return True

        s = Timed()
        events = [(10.0, "power"), (12.0, "broker"), (13.0, "broker"), (200.0, "cable"), (250.0, "broker"),
                  (280.0, "power"), (299.0, "card")]
        soak.drive(s, events, 0.0, 300.0, clock)
        kinds = [k for _, k in s.done if k != "round"]
        # The cable pull (70 s and its recovery) no longer fits at 200 s,
        # nor the last power cut, after the rounds' time; the card's time
        # comes with the last round, which ends past the length.
        self.assertEqual(kinds, ["power", "broker", "broker", "broker"])
        self.assertEqual({k: t.left_out for k, t in s.tallies.items() if t.left_out},
                         {"cable": 1, "power": 1, "card": 1})
        self.assertLess(max(t for t, _ in s.done), 300.0)

    def test_a_field_fault_waits_until_the_device_is_past_its_start_up(self):
        clock = Clock()

        class JustStarted(soak.Soak):
            """A power cut just before: the device settles at 30 s; each
            fault takes 1 s, each round 7 s."""

            def __init__(self):
                self.tallies = {k: soak.Tally(k, "") for k in soak.PER_TWO_HOURS}
                self.cable_lengths = self.refusal_lengths = self.badcert_lengths = [10.0]
                self.resolver_lengths = self.readonly_lengths = [10.0]
                self.args = type("Args", (), {"starve_seconds": 20.0, "no_clock_schedule": True})()
                self.done = []

            def while_doing(self, kind, fn):
                self.tallies[kind].injected += 1
                self.done.append((clock.now, kind))
                clock.now += 1

            def journey_round(self):
                self.done.append((clock.now, "round"))
                clock.now += 7

            def settled(self):
                return clock.now >= 30.0

        for kind in ("refused", "starve", "resolver", "badcert", "cardfull", "cardro", "clock"):
            clock.now = 0.0
            s = JustStarted()
            soak.drive(s, [(0.0, "broker"), (1.0, kind)], 0.0, 1000.0, clock)
            faults = [(t, k) for t, k in s.done if k != "round"]
            self.assertEqual([k for _, k in faults], ["broker", kind], kind)
            # A broker restart does not wait; the field fault waits with rounds.
            self.assertEqual(faults[0][0], 0.0, kind)
            self.assertGreaterEqual(faults[1][0], 30.0, kind)
            self.assertIn("round", [k for t, k in s.done if t < 30.0], kind)

    def test_a_program_is_settled_a_minute_after_its_start(self):
        with tempfile.TemporaryDirectory() as work:
            class At:
                def path(self, name):
                    return os.path.join(work, name)

            s = soak.Soak.__new__(soak.Soak)
            s.run = At()
            # No program yet (between a power cut and its restart).
            self.assertFalse(s.settled())
            young = subprocess.Popen(["sleep", "600"])
            try:
                with open(os.path.join(work, "device.pid"), "w") as f:
                    f.write("%d\n" % young.pid)
                self.assertFalse(s.settled())
            finally:
                young.kill()
                young.wait()
            # The host's first process has run for longer than a minute.
            with open("/proc/uptime") as f:
                self.assertGreater(float(f.read().split()[0]), 120.0, "the host started less than 2 minutes ago")
            with open(os.path.join(work, "device.pid"), "w") as f:
                f.write("1\n")
            self.assertTrue(s.settled())

    def test_ctrl_c_prints_the_table_of_what_ran(self):
        rounds = []

        class Interrupted(soak.Soak):
            def start(self):
                pass

            def journey_round(self):
                self.rounds += 1
                self.unlocks_clean += 1
                rounds.append(self.rounds)
                if self.rounds == 3:
                    os.kill(os.getpid(), signal.SIGINT)  # as a terminal's Ctrl-C
                    time.sleep(5)  # interrupted by the signal's KeyboardInterrupt

            def broker_restart(self):
                self.tallies["broker"].injected += 1

            def applied_unlocks(self):
                return 3

            def reports(self, value):
                return 3

        base = tempfile.mkdtemp(prefix="soak_ctrl_c_")
        old = (soak.Run, soak.Soak, signal.getsignal(signal.SIGINT))
        soak.Run, soak.Soak = FakeRun, Interrupted
        out = io.StringIO()
        try:
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(out):
                rc = soak.main(["--minutes", "5", "--no-sampling", "--work-base", base, "--cache", base,
                                "--seed", "7"])
        finally:
            soak.Run, soak.Soak = old[0], old[1]
            signal.signal(signal.SIGINT, old[2])
            shutil.rmtree(base, ignore_errors=True)
        text = out.getvalue()
        self.assertEqual(rc, 130, text)
        self.assertEqual(rounds, [1, 2, 3])
        self.assertNotIn("Traceback", text)
        self.assertIn("soak interrupted after", text)
        table = text[text.index("scenario"):]
        self.assertRegex(table, r"journeys\s+3\s+0\b")
        self.assertIn("unlocks 3 (0 cut", table)
        self.assertIn("21 broker restarts, 4 power cuts", text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
