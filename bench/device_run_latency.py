#!/usr/bin/python3
"""How fast the door answers, on the whole device as scripts/run starts it
(the journeys' harness, tests/e2e/run_harness.py), driven from outside:

  unlock_ms_p50/_p95/_p99   the cloud's publish of an unlock data point (241
                            or 242, the doors taking turns) to the order at
                            the door-station simulator (its receive time in
                            doorsim.log), over --unlocks (200)
  bell_report_ms_p50/_p95/_p99
                            the simulator's snapshot event (command 24, what
                            a doorbell press sends after its call) to data
                            point 239 "0" at the cloud's MQTT client
  snapshot_ms_p50/...       the snapshot event to the snapshot file in the
                            device root (the snapshot's own time)
  notify_ms_p50/...         the snapshot event to data point 154 (the
                            notification with its picture) at the cloud
  notify_after_snapshot_ms_p50/...
                            the notification after the snapshot file was
                            there, over --presses (30)
Each figure is printed "name value goal met" and with the load average.
The times of the cloud side are mqtt_cloud.py's "published_at" / "at" stamps
(wall clock), those of the line the simulator's journal (wall clock, ms).

Usage: device_run_latency.py [--bin PROGRAM ...] [--cpus 4,5] [--links tls,plain]
With more than one --bin, each program in turn (--reps rounds), for a before
and after in one run. Standard library only; nothing is shared with the
device code.
"""
import argparse
import os
import re
import shutil
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from device_run_harness import loadavg, start_run, stop_run  # noqa: E402
from run_harness import LogFile, RunFailed  # noqa: E402

RX_LINE = re.compile(r"^(\d\d):(\d\d):(\d\d)\.(\d\d\d) (\S+) (.*)$")
# The line's own pacing: after each frame it writes, the device's serial
# thread keeps quiet 30 ms for the controller's turn-around; on the board a
# 12-byte frame at 9600 baud 8N1 takes 12.5 ms more (a pseudo-terminal none).
LINE_PACING_MS = 30.0
GOALS = {"unlock_ms_p99": 30.0 + LINE_PACING_MS, "bell_report_ms_p99": 50.0, "notify_after_snapshot_ms_p99": 1000.0}


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))]


def wall_of(hms, near):
    """The wall-clock time of a journal stamp (local time of day, ms): the
    day is the one that puts it nearest to `near`."""
    h, m, s, ms = hms
    t = time.localtime(near)
    base = time.mktime((t.tm_year, t.tm_mon, t.tm_mday, h, m, s, 0, 0, t.tm_isdst)) + ms / 1000.0
    return min((base - 86400, base, base + 86400), key=lambda c: abs(c - near))


class Journal:
    """The simulator's journal (doorsim.log), read from a position on."""

    def __init__(self, path):
        self.log = LogFile(path)

    def mark(self):
        self.log.skip_to_end()

    def next(self, direction, pattern, near, timeout=10):
        rx = re.compile(pattern)

        def test(line):
            m = RX_LINE.match(line)
            return m is not None and m.group(5) == direction and rx.search(m.group(6)) is not None
        m = RX_LINE.match(self.log.wait(test, timeout, "%s %s" % (direction, pattern)))
        return wall_of(tuple(int(m.group(i)) for i in range(1, 5)), near)


def sent_at(run):
    """published_at of the cloud's next "sent" record."""
    return run.mqtt.wait_json(lambda m: m.get("op") == "sent", 10, "the cloud's sent record")["published_at"]


def report_at(run, dp, value, timeout=30):
    key = str(dp)

    def is_it(m):
        doc = m.get("doc") or {}
        return m.get("kind") == "codec" and doc.get("protocol") == 4 and key in doc["data"]["dps"] and \
            (value is None or doc["data"]["dps"][key] == value)
    return run.mqtt.wait_json(is_it, timeout, "report %s" % key)["at"]


def unlock_ms(run, journal, door=0, timeout=10):
    """One unlock from the cloud (data point 241 for door 0, 242 for door 1):
    ms from the cloud's publish to the order at the simulator."""
    run.mqtt.skip_to_end()
    journal.mark()
    run.cloud_send({"op": "send", "protocol": 5, "data": {"dps": {str(241 + door): True}}})
    pub = sent_at(run)
    got = journal.next("dev>", r"cmd=6 v=6,%d," % door, pub, timeout)
    return (got - pub) * 1000.0


def unlocks(run, journal, count, gap):
    out = []
    for i in range(count):
        out.append(unlock_ms(run, journal, i % 2))
        time.sleep(gap)
    return out


class FileWatch:
    """The first time a file exists after start(), seen every 2 ms."""

    def __init__(self, path):
        self.path = path
        self.seen = None
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def _watch(self):
        while not self.stop.is_set():
            if os.path.exists(self.path):
                self.seen = time.time()
                return
            time.sleep(0.002)

    def wait(self, timeout):
        self.thread.join(timeout)
        self.stop.set()
        return self.seen


def presses(run, journal, count):
    rows = {"bell_report_ms": [], "snapshot_ms": [], "notify_ms": [],
            "notify_after_snapshot_ms": []}
    snap = run.path("device-root/dev/demo_snapshot.jpg")
    for _ in range(count):
        # The last press's picture sent and its file gone first.
        deadline = time.monotonic() + 30
        while os.path.exists(snap) and time.monotonic() < deadline:
            time.sleep(0.05)
        run.mqtt.skip_to_end()
        journal.mark()
        run.doorsim_command("call 0", 30)
        run.doorsim_expect(5, a=0, c="seq")
        watch = FileWatch(snap)
        journal.mark()
        run.doorsim_command("snapshot", 30)
        event = journal.next("sim>", r"^TX ", time.time())
        report = report_at(run, 239, "0")
        note = report_at(run, 154, None, timeout=60)
        seen = watch.wait(30)
        rows["bell_report_ms"].append((report - event) * 1000.0)
        rows["notify_ms"].append((note - event) * 1000.0)
        if seen is not None:
            rows["snapshot_ms"].append((seen - event) * 1000.0)
            rows["notify_after_snapshot_ms"].append((note - seen) * 1000.0)
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", action="append", help="the device program (repeatable; default: the release build)")
    ap.add_argument("--reps", type=int, default=1)
    ap.add_argument("--cpus", default="4,5", help="the device's threads pinned to these CPUs ('' for none)")
    ap.add_argument("--unlocks", type=int, default=200)
    ap.add_argument("--gap", type=float, default=0.15, help="seconds between two unlocks")
    ap.add_argument("--presses", type=int, default=30)
    ap.add_argument("--base", help="the folder for the runs (default: a new temporary one)")
    ap.add_argument("--links", default="tls",
                    help="the cloud links, in turn within each round: tls, plain (MQTT without TLS, signed frames)")
    a = ap.parse_args()
    links = {"tls": [], "plain": ["--plain-mqtt"]}
    programs = a.bin or [os.path.join(REPO, "build", "release", "src", "app", "ravu_intercom")]
    base = a.base or tempfile.mkdtemp(prefix="ravu_bench_latency_")
    results = {}
    try:
        for _ in range(a.reps):
            for program, link in [(p, k) for p in programs for k in a.links.split(",")]:
                run, _ = start_run("latency", program, base, a.cpus, links[link])
                ok = False
                try:
                    journal = Journal(run.path("logs/doorsim.log"))
                    rows = {"unlock_ms": unlocks(run, journal, a.unlocks, a.gap)}
                    load_u = loadavg()
                    rows.update(presses(run, journal, a.presses))
                    rows["load"] = [load_u, loadavg()]
                    results.setdefault("%s (%s)" % (program, link), []).append(rows)
                    ok = True
                finally:
                    stop_run(run, ok)
    except RunFailed as exc:
        print("error %s" % exc, flush=True)
    for program, rounds in results.items():
        print("# program %s, %d round(s) (samples of all rounds together); name value goal met" % (
            program, len(rounds)))
        print("# line pacing: %.0f ms turn-around after each frame written (+12.5 ms a frame at 9600 baud on "
              "the board); load average %s" % (LINE_PACING_MS, " ".join("%.1f" % v for r in rounds
                                                                      for v in r["load"])))
        for row in [k for k in rounds[0] if k != "load"]:
            values = [v for r in rounds for v in r[row]]
            if not values:
                continue
            for p in (50, 95, 99):
                name = "%s_p%d" % (row, p)
                v = pct(values, p)
                goal = GOALS.get(name)
                print("%s %.1f %s %s" % (name, v, "-" if goal is None else "<=%g" % goal,
                                         "-" if goal is None else ("yes" if v <= goal else "NO")), flush=True)
            print("%s_n %d - -" % (row, len(values)))
    if not a.base:
        shutil.rmtree(base, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
