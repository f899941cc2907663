#!/usr/bin/python3
"""The soak's own judges, without a device: a recorded event that ffprobe
cannot decode, or that it takes too long over, is a counted finding with its
message (the soak goes on to its table), judged once; and the growth rule
compares the means of the first and the last quarter of each start's steady
samples of VmRSS, descriptors and threads. Needs ffprobe (Debian's ffmpeg).
"""
import os
import shutil
import subprocess
import sys
import tempfile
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


def samples(pid, n, start=0.0, **grow):
    """n samples 10 s apart after a start at `start`: VmRSS 100000 kB, 40
    descriptors and 20 threads, the named measures multiplied by 1 + g over
    the last quarter of the steady samples."""
    rows = []
    steady = [i for i in range(n) if i * soak.SAMPLE_EVERY >= soak.WARM_UP]
    last_q = set(steady[-max(1, len(steady) // 4):])
    for i in range(n):
        f = {k: (1 + g if i in last_q else 1.0) for k, g in grow.items()}
        rows.append([start + i * soak.SAMPLE_EVERY, pid, round(100000 * f.get("vmrss", 1.0)),
                     round(40 * f.get("fds", 1.0)), round(20 * f.get("threads", 1.0))])
    return rows


class GrowthRule(unittest.TestCase):
    def judge(self, rows):
        tmp = tempfile.mkdtemp(prefix="soak-growth-")
        self.addCleanup(shutil.rmtree, tmp)
        run = StubRun(tmp)
        s = soak.Soak(run, StubArgs())
        s.duplicates = 0
        sampler = soak.Sampler(run, os.path.join(tmp, "soak.csv"))
        sampler.rows = rows
        s.final_checks(sampler)
        return s.tallies["soak"].violations

    def test_quarters(self):
        n = 9 + 16  # the warm-up's samples, then 16 steady ones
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
            ("warm-up", [r if r[0] >= soak.WARM_UP else r[:2] + [50000, 20, 10] for r in samples(1, n)], []),
            # A power cut starts a new life; a smaller one after it is no growth,
            # a larger one is, across the starts.
            ("two starts, second lower", samples(1, n) + [r[:2] + [90000, 40, 20] for r in
                                                         samples(2, n, start=n * 10.0)], []),
            ("two starts, second higher", samples(1, n) + [r[:2] + [120000, 40, 20] for r in
                                                          samples(2, n, start=n * 10.0)],
             ["vmrss_kb of all starts grew"]),
            ("too short", samples(1, 9 + 7), ["too short to judge"]),
        ]
        for name, rows, want in cases:
            with self.subTest(name):
                got = self.judge(rows)
                self.assertEqual(len(want), len(got), got)
                for w, g in zip(want, got):
                    self.assertIn(w, g)


if __name__ == "__main__":
    unittest.main(verbosity=2)
