#!/usr/bin/python3
"""The whole device under faults and time: one run of `scripts/run --quiet`
(the journeys' harness), a driver that keeps the journeys going (unlocks with
the lock states reported back, calls with snapshots, a phone watching live,
recording to the card folder), and faults injected on a schedule printed at
the start:

  broker   mosquitto killed (SIGKILL) and started again on its configuration:
           every unlock sent while it was up is applied once, its reports
           reach the cloud (duplicates counted), the device is connected and
           subscribed again within 10 s of the broker's start (mosquitto's log)
  power    ravu_intercom killed (SIGKILL) at a random moment of a command and
           of the recording, started again on the same device root: the key
           value store reads whole with every key kept (the Python store
           tool), every finished recording decodes (slice reader, ffprobe),
           no new enrolment (the API double's journal), online again, and the
           door-station simulator sees the start-up frame again
  cloud    the API double stopped for 1, 30 or 300 s while unlocks go on,
           then started again: the device does not restart, and a call's
           picture is stored again (the API double's object store)
  card     the card taken out (device nodes and mount line gone) for 1 to
           5 s while recording, then put back: the event in progress is
           closed, recording resumes, every finished event decodes
  cable    the device's wired link pulled (the run's end of its veth pair
           down: the device's eth0 loses its carrier) for 1 to 60 s while
           unlocks are sent, then put back: the device does not restart,
           MQTT works again within 10 s of the link (plus the client's
           back-off, as for the broker), the unlocks sent during the pull
           reach the door station at most once, and the card's recording
           goes on throughout (new slices during a pull of 20 s or more,
           every finished event decodes); the pulls' lengths are spread
           evenly up to the longest, and one of 24 s or more switches the
           network service to Wi-Fi: until it is back on the wire, unlocks
           go on and each one's lock states, open and closed, reach the cloud
  starve   the device, every thread of it, pinned to one core with a CPU
           hog (stress-ng) beside it for --starve-seconds while a phone
           watches live and unlocks go on: each unlock reaches the door
           station once and its lock states the cloud, the phone gets
           frames again after the hog, no restart, the cores given back;
           the unlock's time from publish to order with and without the hog
  refused  the broker refuses the device's login (CONNACK not authorised)
           for 10 to 300 s: no tight loop (CPU share, log lines and
           refusals a second bounded), store and enrolment kept, back
           within the back-off once the broker takes it again
  resolver the cloud's names dead (no answer) or lying (an address that
           answers nothing) for 10 to 120 s, in a run with --dns: no tight
           loop, no secret sent to the lie, store and enrolment kept,
           pictures stored again within 20 s of the names' return
           (soak_resolver.py)
  badcert  the broker and the API double present an expired, a
           not-yet-valid and an untrusted certificate in turn: each
           attempt refused on the device's own check with one line, nothing
           sent, back within the back-off (soak_badcert.py)
  cardfull a small card (tmpfs) with old events swapped in: the deletion
           takes them oldest first and keeps room, then the card full and
           room again (soak_card.py)
  cardro   the card read-only for 5 to 60 s, then writable (soak_card.py)
  clock    the cloud's time answers stepped to 2038, by an hour, a day, a
           year each way, and back (soak_clock.py): the device's clock
           follows, a schedule set through the cloud runs once in its
           minute, the replay window follows the clock, TLS logins go on,
           the card stays listable; back on true time on the next answer
  soak     the device's VmRSS, open descriptors and threads every 10 s to a
           CSV and a PNG (gnuplot), each sample's threads by name,
           descriptors by kind and memory map beside them (JSON lines);
           none may grow more than 5 % from the first to the last quarter
           of a run of the program (a power cut starts a new one; the
           first 90 s of each are its start-up), nor from the first
           quarter of the runs to the last compared at the same age;
           samples while a phone watches live or calls follow an API
           outage are left out, and a quarter's floor (its least value)
           is what is compared

It ends with a table: scenario, times injected, invariant violations,
recovery time p50/p95, and exits 1 on any violation.

Usage: soak.py [--hours H | --minutes M] [--broker-restarts N] [--power-cuts N] [--cloud-outages N]
               [--card-removals N] [--cable-pulls N] [--cable-longest S] [--badcerts N] [--badcert-longest S]
               [--refusals N] [--refusal-longest S] [--starvations N] [--starve-seconds S]
               [--resolver-faults N] [--resolver-longest S] [--card-fills N] [--card-readonly N]
               [--readonly-longest S]
               [--card-fills N] [--card-readonly N] [--readonly-longest S]
               [--clock-steps N] [--no-clock-schedule] [--arm]
               [--bin PROGRAM] [--work-base DIR] [--cache DIR] [--out DIR]
               [--seed S] [--live-every N] [--sample-every S | --no-sampling]
"""
import argparse
import csv
import json
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import slice_tool  # noqa: E402
from journeys import LIVEVIEW, ONLINE, activations, dp_command, dp_report, online, probe  # noqa: E402
from run_harness import REPO, WAIT, JourneyFailed, LogFile, Run, check, wait_until  # noqa: E402,F401
from hostile import Hostile  # noqa: E402
from soak_resolver import resolver_fault  # noqa: E402
from soak_starve import starve_line, starved_cpu  # noqa: E402
import soak_badcert  # noqa: E402
import soak_card  # noqa: E402
from soak_clock import clock_step  # noqa: E402

KVDB_TOOL = os.path.join(REPO, "tests", "tools", "kvdb_tool.py")
STARTUP_FRAME = r"^RX .* cmd=14\b"
# How fast the device must be back on a restarted broker, after one failed
# connection. The client's back-off grows by a second with each failure and
# only its keep-alive answers shrink the count (a quarter each), so restarts
# faster than the keep-alive are allowed that much more: failures are
# counted as two per restart (the lost connection and at most one refused
# attempt while the broker is down, which is 2 s at most and the back-off
# at least 1 s).
BROKER_BACK = 10.0
FAILS_PER_RESTART = 2
# How long the API double is down, in turn.
OUTAGES = (1, 30, 300)
# The shortest cable pull; the longest is an option (60 s).
CABLE_SHORTEST = 1.0
# Unlocks sent while the cable is out: one at its start, then one this often.
CABLE_UNLOCK_EVERY = 10.0
# A pull this long spans at least one whole 10 s slice of the recording.
CABLE_SLICE_SPAN = 20.0
# Tries of a command after the link is back, each waited for this long.
CABLE_PROBE_S = 3
# A pull this long outlasts the network service's six passes of 3 s without
# the carrier (and the switch's own waits): it must switch to Wi-Fi.
CABLE_TO_WIFI = 24.0
# The faults of two hours (the default length); a run of another length
# gets as many as its length holds, unless a count is given.
PER_TWO_HOURS = {"broker": 500, "power": 100, "cloud": 3, "card": 10, "cable": 10, "refused": 4, "starve": 4,
                 "resolver": 4, "badcert": 6, "cardfull": 4, "cardro": 10, "clock": 7}
# The end of the run kept free of faults: the last one ends and the final
# checks and the stop run within the length asked for.
END_RESERVE = 60.0
# How long a fault takes at most, roughly, with its recovery: one that would
# end past the run's length is left out (and counted so in the table).
FAULT_TAKES = {"broker": 15.0, "power": 40.0, "card": 20.0, "cloud": 60.0, "cable": 40.0, "refused": 30.0,
               "starve": 40.0, "resolver": 40.0, "badcert": 45.0, "cardfull": 90.0, "cardro": 30.0,
               "clock": 200.0}
# A clock step without its schedule, which waits for the stepped clock's
# next minute but one and through it.
CLOCK_QUICK_TAKES = 90.0
# The broker refuses the device's login (CONNACK "not authorised") for this
# long at the shortest; the longest is an option (300 s).
REFUSAL_SHORTEST = 10.0
# The cloud's names dead or lying for this long at the shortest; the
# longest is an option (120 s).
RESOLVER_SHORTEST = 10.0
# A fault that makes the device fail over and over (a refused login, a name
# that does not resolve) must not make it spin: its CPU share over the
# fault (user and system time of the whole program, the recording that goes
# on included, over the fault's wall time) and its log lines per second
# stay below these, and the refused logins are at most one per second of
# the fault and one more (the back-off waits at least 1 s).
FAULT_CPU_SHARE = 0.5
FAULT_LOG_RATE = 5.0
# The device's address on its wire (scripts/run).
DEVICE_IP = "192.0.2.20"
# How long ffprobe may take to decode one recorded event.
FFPROBE_LIMIT = 120.0
GROWTH_LIMIT = 0.05
# Descriptors and threads are whole counts near 27 and 29: one more or fewer
# is a connection or thread being remade at the sampling moment (a broker
# restart closes the MQTT socket for a second), already 4-5 % of the count.
# A count has grown only when it also rose by this many.
COUNT_GROWTH_MIN = 2
SAMPLE_EVERY = 10.0
WARM_UP = 90.0
# A field fault is injected into a program at least this old: the lines and
# CPU of its start-up (a power cut just before) would read as the fault's
# log rate and CPU share.
FAULT_SETTLE = 60.0
# The faults whose log rate and CPU share are judged (Soak.fault_bounds).
SETTLED_KINDS = frozenset(("refused", "starve", "resolver", "badcert", "cardfull", "cardro", "clock"))
# Lives shorter than this many samples (after the warm-up) are not judged.
MIN_SAMPLES = 8
# What the driver does that holds more for as long as it lasts: a phone
# watching live has its session's threads ("p2p_session", "p2p_video") and
# one or two sockets, 200 kB more; when the API is back after an outage,
# the calls made until a picture is stored again have their picture
# sender ("doorbell_pic", one at a time; later calls wait behind it) and sockets open
# until the cloud answers them. Samples taken then are the
# device's load, not what it keeps, and are left out of the judgement;
# what either leaves behind shows in the samples after it. So are samples
# while a card fault has stopped the recorder, which gives its frame copy
# back (some 850 kB less): taken as a life's first quarter they read as growth.
TRANSIENT = ("live", "cloud back", "starve", "card", "cardro", "cardfull")
# Lives are compared with each other at the same age: with a power cut every
# 72 s most lives of the long soak have no sample after the warm-up, and
# those that do are the ones a long fault kept going (the API down for
# 300 s, then the calls until a picture is stored), so their steady samples
# pooled set a few lives at 90 s against one fault at 400 s. Each life that
# reaches this window gives its floor in it (a release build: 17.1 MB, 27
# descriptors and 29 threads from 40 s on); the first quarter of the lives,
# in the order they started, is compared with the last: what the device
# keeps on its root and loads at each start shows there.
ACROSS_AGES = (40.0, 70.0)
# Fewer lives than this in the window are too few to compare.
MIN_LIVES = 8


class Tally:
    def __init__(self, name, invariant):
        self.name = name
        self.invariant = invariant
        self.injected = 0
        self.left_out = 0  # scheduled, but no time was left for it
        self.violations = []
        self.recovery = []

    def violation(self, text):
        self.violations.append(text)
        print("VIOLATION %s: %s" % (self.name, text), flush=True)


def percentile(values, q):
    if not values:
        return None
    s = sorted(values)
    return s[min(len(s) - 1, int(round(q * (len(s) - 1))))]


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def run_tool(argv, timeout, what, **kw):
    """A tool's finished process (text output); one that does not finish in
    time is killed and named in a JourneyFailed, which the caller counts as a
    violation of its scenario: the soak goes on to its table."""
    try:
        return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kw)
    except subprocess.TimeoutExpired:
        raise JourneyFailed("%s did not finish within %.0f s" % (what, timeout))


def program_age(pid):
    """Seconds since the process started, from /proc."""
    with open("/proc/%d/stat" % pid) as f:
        started = int(f.read().rsplit(")", 1)[1].split()[19]) / os.sysconf("SC_CLK_TCK")
    with open("/proc/uptime") as f:
        return float(f.read().split()[0]) - started


# ---------------------------------------------------------------- readers
def kv_records(root):
    """The store as the Python store tool reads it: {key: (crc ok, value hex)}
    of the valid records, or None with the tool's complaint."""
    try:
        r = run_tool([sys.executable, KVDB_TOOL, "dump", os.path.join(root, "DeviceInfo", "ravu")], 60,
                     "kvdb_tool.py dump")
    except JourneyFailed as exc:
        return None, str(exc)
    if r.returncode != 0:
        return None, r.stderr.strip()[-300:]
    out = {}
    for line in r.stdout.splitlines():
        f = line.split()
        if f and f[0] == "header" and "magic_ok=1" not in f:
            return None, line
        # rec INDEX VALID KEY SIZE START LEN CRC_OK VALUE_HEX|-
        if len(f) >= 9 and f[0] == "rec" and f[2] == "1":
            out[f[3]] = (f[7] == "1", f[8])
    return out, ""


def being_recorded(events):
    """The open event the recorder writes now: of the open ones (older ones
    were left open by power cuts) the one written last. Not the newest by
    its start: a clock step leaves events dated ahead of the true time."""
    def written(ev):
        path = ev["path"]
        try:
            return max([os.path.getmtime(path)] + [os.path.getmtime(os.path.join(path, f))
                                                   for f in os.listdir(path)])
        except FileNotFoundError:  # renamed as it closed: not being written
            return 0.0
    return max((ev for ev in events if ev["open"]), key=written, default=None)


def closed_events_bad(dcim, played):
    """Finished events on the card that do not decode, ffprobe's hang
    included (each checked once, whatever the verdict: a finished event is
    never written again). Finished: closed, or left open by a power cut (a
    later event exists: the playback's day query takes an open event's
    length from its slices); the newest open one is still being recorded."""
    bad = []
    if not os.path.isdir(dcim):
        return bad
    tree = slice_tool.check_tree(dcim)
    bad += tree["errors"]
    recording = being_recorded(tree["events"])
    for ev in tree["events"]:
        if ev is recording or ev["path"] in played:
            continue
        # The recorder writes a slice when its 10 s are full: a cut within
        # the first slice leaves the event's folder with no slice, which the
        # day query leaves out. Nothing was written, so nothing is lost.
        if ev["open"] and not ev["slices"]:
            played.add(ev["path"])
            continue
        # A cut may tear the last record of an open event's last slice; the
        # reader stops there, and the rest must still decode.
        torn = ev["damaged_tail_bytes"] if not ev["open"] else 0
        played.add(ev["path"])
        if torn or ev["errors"] or not ev["counts"]["1"]:
            bad.append("%s: damaged %d bytes, errors %r, %d key frames" % (
                ev["name"], ev["damaged_tail_bytes"], ev["errors"], ev["counts"]["1"]))
            continue
        with tempfile.TemporaryDirectory() as tmp:
            slice_tool.demux(ev["path"], tmp)
            try:
                r = run_tool(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                              "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", "-f", "h264",
                              os.path.join(tmp, "v.h264")], FFPROBE_LIMIT, "ffprobe")
            except JourneyFailed as exc:
                bad.append("%s: %s" % (ev["name"], exc))
                continue
        frames = r.stdout.strip().split(",")[0]
        if r.returncode != 0 or r.stderr.strip() or not frames.isdigit() or int(frames) < 1:
            bad.append("%s does not decode: %s %s" % (ev["name"], r.stdout.strip(), r.stderr.strip()[-200:]))
    return bad


def fd_kind(target, work):
    """What a descriptor points at, without its inode or changing numbers:
    socket, pipe, anon_inode:[eventfd], /dev/null, a file of the device
    root or of the run's folder (work/...) with its digits as #."""
    if target.startswith(("socket:", "pipe:")):
        return target.split(":", 1)[0]
    root = os.path.join(work, "device-root")
    if target.startswith(root + "/"):
        target = target[len(root):]
    elif target.startswith(work + "/"):
        target = "work" + target[len(work):]
    return re.sub(r"[0-9]+", "#", target)


def detail(pid, work):
    """Of one sample: the threads by name, descriptors by kind and the
    memory map's totals (kB), to tell what differs when a count moves."""
    threads, fds = {}, {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
        except OSError:
            continue  # a thread ending now
        threads[name] = threads.get(name, 0) + 1
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            kind = fd_kind(os.readlink("/proc/%d/fd/%s" % (pid, fd)), work)
        except OSError:
            continue
        fds[kind] = fds.get(kind, 0) + 1
    memory = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            if v.strip().endswith("kB"):
                memory[k] = int(v.split()[0])
    return {"threads": threads, "fds": fds, "memory": memory}


class Sampler(threading.Thread):
    """VmRSS (kB), open descriptors and threads of the device every 10 s;
    with each sample its detail (threads by name, descriptors by kind,
    the memory map's totals) to soak-detail.jsonl beside the CSV."""

    def __init__(self, run, path, state=lambda: {}, every=SAMPLE_EVERY):
        super().__init__(daemon=True)
        self.run_ = run
        self.path = path
        self.state = state
        self.every = every
        self.detail_path = os.path.join(os.path.dirname(path), "soak-detail.jsonl")
        self.rows = []
        self.stop = threading.Event()
        self.began = time.monotonic()

    def sample(self):
        try:
            with open(self.run_.path("device.pid")) as f:
                pid = int(f.read().split()[0])
            status = {}
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    k, _, v = line.partition(":")
                    status[k] = v.split()
            fds = len(os.listdir("/proc/%d/fd" % pid))
            age = program_age(pid)
            state = self.state()
            row = [round(time.monotonic() - self.began, 1), pid, int(status["VmRSS"][0]), fds,
                   int(status["Threads"][0]), round(age, 1), state.get("doing", "")]
            return row, dict(detail(pid, self.run_.work), seconds=row[0], pid=pid, age=row[5], **state)
        except (OSError, ValueError, KeyError, IndexError):
            return None, None  # between a power cut and the restart

    def run(self):
        with open(self.path, "w", newline="") as f, open(self.detail_path, "w") as d:
            w = csv.writer(f)
            w.writerow(["seconds", "pid", "vmrss_kb", "fds", "threads", "age", "doing"])
            while not self.stop.is_set():
                row, more = self.sample()
                if row:
                    self.rows.append(row)
                    w.writerow(row)
                    f.flush()
                    d.write(json.dumps(more, sort_keys=True) + "\n")
                    d.flush()
                self.stop.wait(self.every)

    def lives(self):
        """The samples of each start of the program in the order they
        started (a power cut starts it afresh), less those taken while the
        driver did something transient."""
        lives = {}
        for row in self.rows:
            lives.setdefault(row[1], []).append(row)
        return [[r for r in rows if r[6] not in TRANSIENT] for rows in lives.values()]

    @staticmethod
    def growth(first, last):
        """Per measure: (floor of the first samples, of the last, growth).
        first and last are lists of parts (a quarter of one life's samples,
        or the samples of each of a quarter of the lives in the window); a
        part's floor is its least value, and theirs the mean. Calls and
        uploads hold a thread, a socket or a picture for seconds, and often,
        while a restarted broker takes one socket away for a moment: the
        floor is what the device keeps, and what piles up raises it."""
        out = {}
        for col, name in ((2, "vmrss_kb"), (3, "fds"), (4, "threads")):
            a = sum(min(r[col] for r in part) for part in first) / len(first)
            b = sum(min(r[col] for r in part) for part in last) / len(last)
            out[name] = (a, b, (b - a) / a if a else 0.0)
        return out


def plot(csv_path, png_path):
    script = """
set terminal pngcairo noenhanced size 1000,700
set output '%s'
set datafile separator ','
unset key
# A tenth of room above and below: a flat line is not drawn on the frame.
set offsets graph 0, 0, 0.1, 0.1
set multiplot layout 3,1 title 'ravu_intercom during the soak (a drop: a power cut and a new start)'
set xlabel 'seconds'
set ylabel 'VmRSS (kB)'
plot '%s' using 1:3 with lines
set ylabel 'open descriptors'
plot '%s' using 1:4 with lines
set ylabel 'threads'
plot '%s' using 1:5 with lines
unset multiplot
""" % (png_path, csv_path, csv_path, csv_path)
    r = run_tool(["gnuplot"], 60, "gnuplot", input=script)
    check(r.returncode == 0, "gnuplot failed (package gnuplot-nox, scripts/deps): %s" % r.stderr.strip())


# ---------------------------------------------------------------- the soak
class Soak:
    def __init__(self, run, args):
        self.run = run
        self.args = args
        self.rng = random.Random(args.seed)
        self.broker_log = LogFile(run.path("broker/mosquitto.log"))
        self.peer_procs = []  # the broker and API double as this soak started them again
        self.played = set()
        self.fail_cnt = 0  # the device's MQTT back-off count as the broker's log lets it be followed
        self.broker_slow = 0  # restarts after which the device took more than BROKER_BACK
        self.unlocks_clean = 0  # unlocks whose round no fault cut
        self.unlocks_cut = 0
        self.duplicates = 0  # open-lock reports past the orders applied: set by the final checks
        self.growth_unjudged = ""  # why the growth rule had nothing to judge: set by the final checks
        self.cable_rewired = []  # seconds from a cable's return to the network service's switch to the wire
        self.wifi_path_unlocks = 0  # unlocks whose lock states were reported on the Wi-Fi path
        # The pulls' lengths spread evenly from the shortest to the longest,
        # in a random order: a run of any length makes its longest pull (the
        # one that switches the network service to Wi-Fi and back).
        n = args.cable_pulls
        longest = max(CABLE_SHORTEST, args.cable_longest)
        self.cable_lengths = [longest - (longest - CABLE_SHORTEST) * i / max(1, n - 1) for i in range(n)]
        self.rng.shuffle(self.cable_lengths)
        n = args.refusals
        longest = max(REFUSAL_SHORTEST, args.refusal_longest)
        self.refusal_lengths = [longest - (longest - REFUSAL_SHORTEST) * i / max(1, n - 1) for i in range(n)]
        self.rng.shuffle(self.refusal_lengths)
        n = args.resolver_faults
        longest = max(RESOLVER_SHORTEST, args.resolver_longest)
        self.resolver_lengths = [longest - (longest - RESOLVER_SHORTEST) * i / max(1, n - 1) for i in range(n)]
        self.rng.shuffle(self.resolver_lengths)
        self.resolver_attempts = []  # (mode, seconds, questions or connections to the lie)
        self.badcert_lengths = soak_badcert.lengths(args.badcerts, args.badcert_longest)
        self.rng.shuffle(self.badcert_lengths)
        self.badcert_seen = []  # per wrong certificate: (stem, seconds, connections, refusals of broker, of API)
        self.badcert_api_back = []  # seconds from the right certificate to a picture stored
        n = args.card_readonly
        longest = max(soak_card.READONLY_SHORTEST, args.readonly_longest)
        self.readonly_lengths = [longest - (longest - soak_card.READONLY_SHORTEST) * i / max(1, n - 1)
                                 for i in range(n)]
        self.rng.shuffle(self.readonly_lengths)
        # Per fault of the kind: (seconds, CPU share, log lines per second).
        self.fault_load = {}
        self.rounds = 0
        # The unlock's times (ms from the cloud's publish to the order on
        # the line) without a CPU hog and with one, and the frames the phone
        # got during each hog with its seconds (soak_starve.py).
        self.starve_ms = {"quiet": [], "starved": [], "frames": []}
        # What the driver is doing (a fault, a phone watching live), and
        # what it did last and when that ended, for each sample's detail.
        self.doing = ""
        self.did = ("", 0.0)
        self.tallies = {
            "broker": Tally("broker restart", "unlocks applied once, reports kept, back within 10 s"),
            "cloud": Tally("cloud API down", "no restart, pictures stored again"),
            "card": Tally("card out", "event closed, recording back, recordings play"),
            "cable": Tally("cable pulled", "no restart, MQTT back within 10 s, unlocks at most once, recording on"),
            "power": Tally("power cut", "store whole, recordings play, enrolment kept, online, start-up frame"),
            "refused": Tally("login refused", "no tight loop, store and enrolment kept, back within the back-off"),
            "starve": Tally("starved CPU", "unlocks once each, live view resumes, no restart, cores given back"),
            "resolver": Tally("names dead/lying", "no tight loop, no secret to the lie, store and enrolment kept, "
                              "pictures back within 20 s"),
            "badcert": Tally("wrong certificate", "refused on its own check, once per attempt, nothing sent, "
                             "no tight loop, store and enrolment kept, back within the back-off"),
            "cardfull": Tally("card full", "oldest deleted first, 110 true, no loop, recordings play"),
            "cardro": Tally("card read-only", "110 reported, no loop, recording back, events closed"),
            "clock": Tally("clock step", "clock follows the cloud, schedules once, replay window, TLS, card listable"),
            "soak": Tally("soak", "VmRSS, descriptors and threads grow <= 5 %"),
            "journeys": Tally("journeys", "every unlock and call of the driver completes"),
        }
        self.hostile = None  # with --hostile: the rows of hostile_rows.json, a few each round
        if args.hostile:
            self.tallies["hostile"] = Tally("hostile rows", "outcome and invariants of each row (hostile.py)")

    def state(self):
        return {"doing": self.doing, "did": self.did[0], "since": round(time.monotonic() - self.did[1], 1)}

    def injected(self, kind, lengths):
        """The kind's tally, one more injected, and this fault's length from
        the spread of lengths (in turn)."""
        t = self.tallies[kind]
        t.injected += 1
        return t, lengths[(t.injected - 1) % len(lengths)]

    def while_doing(self, what, fn):
        self.doing = what
        try:
            return fn()
        finally:
            self.doing = ""
            self.did = (what, time.monotonic())

    # ---- the driver's journeys
    def start(self):
        online(self.run)
        dp_report(self.run, 110, 1)
        self.run.doorsim_out.wait_re(STARTUP_FRAME)
        # Recording to the card's folder, all the time: each order taken (its
        # value reported back) before the first fault, which may restart the
        # broker at once and lose an order still on its way.
        for dp, value in ((150, True), (151, "2")):
            self.run.mqtt.skip_to_end()
            dp_command(self.run, dp, value)
            dp_report(self.run, dp, value)
        self.activations = activations(self.run)

    def unlock(self, reported=False):
        """One unlock from the cloud; reported: its lock states as the device
        reported them (lock_states), not only as the cloud saw them."""
        run = self.run
        run.mqtt.skip_to_end()
        run.doorsim_mark()
        dp_command(run, 241, True)
        run.doorsim_expect(6, a=0)
        run.doorsim("unlocked 2")
        if reported:
            self.lock_states()
        else:
            dp_report(run, 241, True)
            dp_report(run, 241, False)
        self.unlocks_clean += 1

    def lock_states(self):
        """The door's lock states, open and then closed, as the device's own
        reports (QoS 1). A command that repeats the cached value is answered
        from the cache (QoS 0): that is no report of the lock, and a report
        refused and kept for the re-sync is replaced there by the closed
        state before it is sent."""
        for value in (True, False):
            self.run.cloud_wait(lambda m, v=value: m.get("kind") == "codec" and m.get("qos") == 1 and
                                (m.get("doc") or {}).get("protocol") == 4 and
                                m["doc"]["data"]["dps"].get("241") == v, WAIT, "a QoS 1 report 241=%r" % value)

    def call(self):
        run = self.run
        run.mqtt.skip_to_end()
        run.doorsim_mark()
        run.doorsim("call 0")
        run.doorsim_expect(5, a=0, c="seq")
        run.doorsim("snapshot")
        run.doorsim_expect(25, c="seq")
        dp_report(run, 239, "0")

    def live(self):
        out = os.path.join(self.run.work, "watched", "live%d.h264" % self.rounds)
        os.makedirs(os.path.dirname(out), exist_ok=True)
        r = run_tool([LIVEVIEW, "--phone", "--out", out, "--seconds", "3", "--work", self.run.work], 300,
                     "tools/liveview")
        check(r.returncode == 0, "tools/liveview ended with %d: %s" % (r.returncode, r.stderr.strip()[-300:]))
        video = probe(out, "stream=codec_name,nb_read_frames")
        check(video["codec_name"] == "h264" and int(video["nb_read_frames"]) >= 25, "live view: %r" % video)
        # Hours of watching would fill the disk: only a failed one is kept.
        for f in (out, out[:-len(".h264")] + ".wav"):
            os.unlink(f)

    def journey_round(self):
        self.rounds += 1
        try:
            self.unlock()
            if self.rounds % 3 == 0:
                self.call()
            if self.args.live_every and self.rounds % self.args.live_every == 0:
                self.while_doing("live", self.live)
        except JourneyFailed as exc:
            self.tallies["journeys"].violation("round %d: %s" % (self.rounds, exc))
        if self.args.hostile:
            self.while_doing("hostile", self.hostile_rows)

    def hostile_rows(self):
        """The next rows of the file, round after round; a fault between two
        rows may have restarted the device, so each row starts from its pid."""
        if self.hostile is None:
            self.hostile = Hostile(self.run)
        for _ in range(self.args.hostile):
            row = self.hostile.rows[self.hostile.played % len(self.hostile.rows)]
            self.hostile.played += 1
            self.hostile.pid = self.hostile.device_pid()
            why = self.hostile.row(row)
            self.tallies["hostile"].injected += 1
            if why is not None:
                self.tallies["hostile"].violation("%s: %s" % (row["name"], why))

    # ---- broker restarts
    def broker_pid(self):
        return self.run.broker_pid()

    def broker_restart(self):
        t = self.tallies["broker"]
        t.injected += 1
        run = self.run
        pid = self.broker_pid()
        check(pid and alive(pid), "no broker running")
        client = run.device_id()
        for line in self.broker_log.lines()[self.broker_log.pos:]:
            if ("PINGRESP to %s" % client) in line:
                self.fail_cnt >>= 2
        self.fail_cnt += FAILS_PER_RESTART
        allowed = BROKER_BACK + 1.0 * (self.fail_cnt - 1)
        self.broker_log.skip_to_end()
        self.stop_broker()
        time.sleep(self.rng.uniform(0.2, 2.0))  # the broker is down for a while
        self.start_broker(run.path("broker/mosquitto.conf"))
        began = time.monotonic()
        try:
            self.broker_log.wait(lambda l: "New client connected" in l and (" as %s " % client) in l, WAIT,
                                 "the device's connection")
            self.broker_log.wait(lambda l: ("Received SUBSCRIBE from %s" % client) in l, WAIT,
                                 "the device's subscription")
            back = time.monotonic() - began
            t.recovery.append(back)
            if back > BROKER_BACK:
                self.broker_slow += 1
            if back > allowed:
                t.violation("the device was back %.1f s after the broker (allowed %.0f s with its back-off)" % (
                    back, allowed))
            # The cloud's client is back too before the next command.
            wait_until(self.cloud_subscribed, WAIT, "the cloud's subscription")
        except JourneyFailed as exc:
            t.violation(str(exc))

    def start_broker(self, conf):
        self.peer_procs.append(self.run.start_broker(conf))

    def stop_broker(self):
        self.run.stop_broker()

    def device_load(self):
        """(the device's pid, its CPU seconds, its log lines so far), from
        /proc and the device log."""
        with open(self.run.path("device.pid")) as f:
            pid = int(f.read().split()[0])
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        return pid, cpu, len(self.run.device_log.lines())

    def settled(self):
        """Whether the device has run past its start-up (FAULT_SETTLE)."""
        try:
            with open(self.run.path("device.pid")) as f:
                return program_age(int(f.read().split()[0])) >= FAULT_SETTLE
        except (OSError, ValueError, IndexError):
            return False  # between a power cut and the restart

    def fault_bounds(self, t, kind, before, seconds, what):
        """The CPU share and log rate of the device over a fault that made it
        fail over and over: above the bounds it spins (a violation)."""
        pid0, cpu0, lines0 = before
        pid1, cpu1, lines1 = self.device_load()
        if pid1 != pid0:
            t.violation("the device restarted during %s" % what)
            return
        share, rate = (cpu1 - cpu0) / seconds, (lines1 - lines0) / seconds
        self.fault_load.setdefault(kind, []).append((seconds, share, rate))
        if share > FAULT_CPU_SHARE:
            t.violation("the device used %.0f %% of a CPU during %s (bound %.0f %%)" % (
                100 * share, what, 100 * FAULT_CPU_SHARE))
        if rate > FAULT_LOG_RATE:
            t.violation("the device logged %.1f lines/s during %s (bound %.0f)" % (rate, what, FAULT_LOG_RATE))

    # ---- the broker refuses the device's login
    def refused_login(self):
        """The broker restarted on a password file where the device's user
        has another password, so every login of the device gets CONNACK
        "not authorised" (the cloud's own user still logs in), for 10 s to
        the longest; then restarted on its own file. Meanwhile: the device
        does not spin (CPU share, log lines per second and refused logins
        per second bounded: the back-off waits at least 1 s), does not
        restart, keeps its store (every key, the same value for each key
        but those it rewrites as it runs) and enrolment (no new activation
        in the API double's journal); after the broker takes it again, it is
        connected and subscribed within 10 s plus its longest back-off for
        the failures counted (the lost connection and each refusal: the
        wait after n failures is below n + 6 s)."""
        t, seconds = self.injected("refused", self.refusal_lengths)
        run = self.run
        client = run.device_id()
        conf = run.path("broker/mosquitto.conf")
        with open(conf) as f:
            text = f.read()
        passwd = re.search(r"^password_file (.*)$", text, re.M).group(1)
        refusing = run.path("broker/passwd.refusing")
        subprocess.run(["cp", passwd, refusing], check=True)
        # Another password for the device's user: a fresh random one, which
        # the device cannot know.
        r = run_tool(["mosquitto_passwd", "-b", refusing, client, os.urandom(12).hex()], 60, "mosquitto_passwd")
        check(r.returncode == 0, "mosquitto_passwd: %s" % r.stderr.strip())
        refusing_conf = run.path("broker/mosquitto-refusing.conf")
        with open(refusing_conf, "w") as f:
            f.write(text.replace("password_file %s" % passwd, "password_file %s" % refusing))
        before, why = kv_records(run.path("device-root"))
        if before is None:
            t.violation("the store did not read before the refusal: %s" % why)
            before = {}
        reboots = sum(1 for line in run.output() if line.startswith("device "))
        print("           the broker refuses the device for %.0f s" % seconds, flush=True)
        self.stop_broker()
        self.broker_log.skip_to_end()
        load = self.device_load()
        self.start_broker(refusing_conf)
        began = time.monotonic()
        # mosquitto names a refused client by its address (its id is not
        # taken before the login is): the device's is its own.
        refusal_re = re.compile(r"Sending CONNACK to (%s|%s) \(\d, 5\)" % (re.escape(DEVICE_IP), re.escape(client)))

        def refusal(line):
            return refusal_re.search(line) is not None
        try:
            self.broker_log.wait(refusal, WAIT, "the broker's first refusal of the device")
        except JourneyFailed as exc:
            t.violation(str(exc))
        time.sleep(max(0.0, began + seconds - time.monotonic()))
        held = time.monotonic() - began
        self.fault_bounds(t, "refused", load, held, "%.0f s of refused logins" % seconds)
        refused = sum(1 for l in self.broker_log.lines()[self.broker_log.pos:] if refusal(l))
        if refused > held + 1:
            t.violation("%d refused logins in %.0f s (at most one a second and one more)" % (refused, held))
        self.stop_broker()
        # The wait after n failures is below n + 6 s; one more refusal may
        # come while the broker is stopped (refused by the link).
        allowed = BROKER_BACK + (refused + 2) + 6
        self.broker_log.skip_to_end()
        self.start_broker(conf)
        back = time.monotonic()
        try:
            self.broker_log.wait(lambda l: "New client connected" in l and (" as %s " % client) in l, allowed + WAIT,
                                 "the device's connection after the refusals")
            self.broker_log.wait(lambda l: ("Received SUBSCRIBE from %s" % client) in l, WAIT,
                                 "the device's subscription after the refusals")
            recovery = time.monotonic() - back
            t.recovery.append(recovery)
            if recovery > allowed:
                t.violation("the device was back %.1f s after the broker took it again (allowed %.0f s: %d refusals)"
                            % (recovery, allowed, refused))
            wait_until(self.cloud_subscribed, WAIT, "the cloud's subscription")
            self.unlock()
        except JourneyFailed as exc:
            t.violation("after %.0f s refused: %s" % (seconds, exc))
        if sum(1 for line in run.output() if line.startswith("device ")) != reboots:
            t.violation("the device restarted while its login was refused for %.0f s" % seconds)
        if activations(run) > self.activations:
            t.violation("the device enrolled again after its login was refused")
            self.activations = activations(run)
        self.check_store(t, before)

    def cloud_subscribed(self):
        """The cloud's client subscribed to the broker started last."""
        lines = self.broker_log.lines()
        last_start = max((i for i, l in enumerate(lines) if "mosquitto version" in l and "running" in l), default=0)
        return any("Received SUBSCRIBE from cloud-" in l for l in lines[last_start:])

    # ---- the API double
    def api_double(self):
        """(pid, command line, folder) of the API double started last."""
        pid = [p for name, p in self.run.pids() if name == "cloud"][-1]
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            argv = [a.decode() for a in f.read().split(b"\0") if a]
        return pid, argv, os.readlink("/proc/%d/cwd" % pid)

    def stop_api_double(self):
        """Stops the API double started last; its pid, command line and folder."""
        pid, argv, cwd = self.api_double()
        os.kill(pid, signal.SIGTERM)
        wait_until(lambda: not alive(pid), WAIT, "the API double's end")
        ports = self.run.path("cloud/ports.json")
        if os.path.exists(ports):
            os.unlink(ports)
        return pid, argv, cwd

    def start_api_double(self, argv, cwd):
        """Starts the API double on argv inside the run's namespaces (its id
        appended to pids); it has begun to listen when its ports file is back."""
        run = self.run
        with open(run.path("logs/cloud.log"), "ab") as log:
            proc = subprocess.Popen(run.inside_argv(argv), cwd=cwd, stdout=log, stderr=log,
                                    stdin=subprocess.DEVNULL, start_new_session=True)
        self.peer_procs.append(proc)
        with open(run.path("pids"), "a") as f:
            f.write("cloud %d\n" % proc.pid)
        wait_until(lambda: os.path.exists(run.path("cloud/ports.json")), WAIT, "the API double's start")

    # ---- cloud API outages
    def cloud_outage(self):
        """The API double stopped for 1, 30 or 300 s (in turn) while unlocks
        go on over MQTT, then started again on its own command line and
        folder: the device stays up (no restart), and a call's picture
        reaches object storage again (the recovery time)."""
        t = self.tallies["cloud"]
        seconds = OUTAGES[t.injected % len(OUTAGES)]
        t.injected += 1
        run = self.run
        reboots = sum(1 for line in run.output() if line.startswith("device "))
        _pid, argv, cwd = self.stop_api_double()
        print("           the API double is down for %d s" % seconds, flush=True)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                self.rounds += 1
                self.unlock()
            except JourneyFailed as exc:
                self.tallies["journeys"].violation("round %d (the API down): %s" % (self.rounds, exc))
            time.sleep(max(0.0, min(1.0, end - time.monotonic())))
        self.start_api_double(argv, cwd)
        self.doing = "cloud back"
        began = time.monotonic()
        try:
            def stored():
                self.call()
                return run.cloud_ctl("/ctl/storage/objects")

            wait_until(stored, 180, "a picture stored after the API's return", every=0)
            t.recovery.append(time.monotonic() - began)
        except JourneyFailed as exc:
            t.violation("after %d s down: %s" % (seconds, exc))
        if sum(1 for line in run.output() if line.startswith("device ")) != reboots:
            t.violation("the device restarted while the API was down for %d s" % seconds)
        # The double starts a new journal: activations count from here.
        self.activations = activations(run)

    # ---- the card taken out and put back
    def card_110(self, pred, what):
        def is_it(m):
            doc = m.get("doc") or {}
            return m.get("kind") == "codec" and doc.get("protocol") == 4 and "110" in doc["data"]["dps"] and \
                pred(doc["data"]["dps"]["110"])
        return self.run.cloud_wait(is_it, WAIT, what)

    def card_removal(self):
        """The card taken out while recording (its device nodes gone and its
        line out of the mount table, as the card hooks read them) for 1 to
        5 s, then put back: the device reports it gone (data point 110), the
        event it was recording is closed, data point 110 is 1 again and a
        new event records; every finished event decodes."""
        t = self.tallies["card"]
        t.injected += 1
        run = self.run
        root = run.path("device-root")
        dcim = os.path.join(root, "mnt/sdcard/DCIM")
        tree = slice_tool.check_tree(dcim) if os.path.isdir(dcim) else {"events": []}
        before = {ev["path"]: ev for ev in tree["events"]}
        newest = being_recorded(tree["events"])
        recording = [newest["path"]] if newest else []
        nodes = [os.path.join(root, "dev", n) for n in ("mmcblk0", "mmcblk0p1")]
        mounts = os.path.join(root, "proc/mounts")
        with open(mounts) as f:
            table = f.read()
        run.mqtt.skip_to_end()
        for n in nodes:
            os.rename(n, n + ".out")
        with open(mounts + ".tmp", "w") as f:
            f.write("".join(line for line in table.splitlines(True) if "/mnt/sdcard" not in line))
        os.rename(mounts + ".tmp", mounts)
        try:
            state = self.card_110(lambda v: v != 1, "data point 110 other than 1 (card out)")
            gone = state["doc"]["data"]["dps"]["110"]
            time.sleep(self.rng.uniform(1.0, 5.0))
        finally:
            for n in nodes:
                os.rename(n + ".out", n)
            with open(mounts + ".tmp", "w") as f:
                f.write(table)
            os.rename(mounts + ".tmp", mounts)
        began = time.monotonic()
        try:
            self.card_110(lambda v: v == 1, "data point 110 back to 1 (card in)")

            # By its start: the event cut by the removal is renamed when it
            # closes, and is not the new one.
            starts = {ev["start"] for ev in before.values()}

            def new_event():
                events = slice_tool.check_tree(dcim)["events"] if os.path.isdir(dcim) else []
                return any(ev["start"] not in starts and ev["counts"]["1"] for ev in events)
            wait_until(new_event, WAIT, "a new recorded event after the card came back")
            t.recovery.append(time.monotonic() - began)
        except JourneyFailed as exc:
            t.violation("card out (110 = %r): %s" % (gone, exc))
        for path in recording:
            if os.path.isdir(path):
                t.violation("the event being recorded when the card went, %s, was left open" %
                            os.path.basename(path))
        for bad in closed_events_bad(dcim, self.played):
            t.violation("recording: " + bad)

    # ---- the cable pulled
    def link(self, state):
        try:
            r = self.run.inside(["ip", "link", "set", "cloud0", state], timeout=60)
        except subprocess.TimeoutExpired:
            raise JourneyFailed("ip link set cloud0 %s did not finish within 60 s" % state)
        check(r.returncode == 0, "ip link set cloud0 %s: %s" % (state, r.stderr.decode(errors="replace").strip()))

    def slices(self, dcim):
        """Slices of the card's events, the newest event's being written included."""
        if not os.path.isdir(dcim):
            return 0
        return sum(len(ev["slices"]) for ev in slice_tool.check_tree(dcim)["events"])

    def device_lines(self, text):
        return sum(1 for line in self.run.device_log.lines() if text in line)

    def cable_pull(self):
        """The device's cable pulled for 1 s to the longest pull (the run's
        cloud0 down: eth0 in the device's own network namespace loses its
        carrier) while unlocks are sent, then put back. The device stays up;
        a command gets through within 10 s of the link plus the MQTT
        client's back-off for the failures it logged (the recovery time);
        no unlock reaches the door station twice; the recording goes on. A
        pull of 24 s or more switches the network service to Wi-Fi, and
        unlocks go on until it is back on the wire, each with both lock
        states reported."""
        t, seconds = self.injected("cable", self.cable_lengths)
        run = self.run
        client = run.device_id()
        dcim = run.path("device-root/mnt/sdcard/DCIM")
        reboots = sum(1 for line in run.output() if line.startswith("device "))
        for line in self.broker_log.lines()[self.broker_log.pos:]:
            if ("PINGRESP to %s" % client) in line:
                self.fail_cnt >>= 2
        self.broker_log.skip_to_end()
        applied = self.applied_unlocks()
        connect_fails = self.device_lines("mqtt socket connect fail")
        to_wifi, to_wired = self.device_lines("Change to Wifi"), self.device_lines("Change to Wired")
        slices = self.slices(dcim)
        sent = 0
        print("           the cable is out for %.0f s" % seconds, flush=True)
        self.link("down")
        end = time.monotonic() + seconds
        try:
            while True:
                dp_command(run, 241, True)
                sent += 1
                left = end - time.monotonic()
                if left <= CABLE_UNLOCK_EVERY:
                    break
                time.sleep(CABLE_UNLOCK_EVERY)
            time.sleep(max(0.0, end - time.monotonic()))
        finally:
            self.link("up")
        back = time.monotonic()
        if seconds >= CABLE_SLICE_SPAN and self.slices(dcim) <= slices:
            t.violation("no slice recorded during %.0f s without the cable" % seconds)
        # The device's failures while the link was out, as the broker's log
        # (the connection it lost) and the device's own (refused attempts) show.
        who = "client %s" % client.lower()
        lost = any(who in l.lower() and ("disconnect" in l or "closed" in l)
                   for l in self.broker_log.lines()[self.broker_log.pos:])
        self.fail_cnt += int(lost) + self.device_lines("mqtt socket connect fail") - connect_fails
        allowed = BROKER_BACK + 1.0 * max(0, self.fail_cnt - 1)
        try:
            # A command now and again until one reaches the door station;
            # those lost on the way may still come late (once at most).
            def reached():
                nonlocal sent
                run.doorsim_mark()
                dp_command(run, 241, True)
                sent += 1
                try:
                    run.doorsim_expect(6, CABLE_PROBE_S * 1000, a=0)
                    return True
                except JourneyFailed:
                    return False
            # Each look waits for the order up to CABLE_PROBE_S: no pause between.
            wait_until(reached, max(0.0, back + allowed + WAIT - time.monotonic()),
                       lambda: "no command reached the door station within %.0f s of the cable's return" % (
                           allowed + WAIT), every=0)
            recovery = time.monotonic() - back
            t.recovery.append(recovery)
            if recovery > allowed:
                t.violation("a command got through %.1f s after the cable (allowed %.0f s with the back-off)" % (
                    recovery, allowed))
            run.doorsim("unlocked 2")
            self.lock_states()
        except JourneyFailed as exc:
            t.violation("after %.0f s out: %s" % (seconds, exc))
        self.unlocks_cut += sent
        orders = self.applied_unlocks() - applied
        if orders > sent:
            t.violation("%d unlock orders on the line for %d unlocks sent around a %.0f s pull" % (
                orders, sent, seconds))
        switched = self.device_lines("Change to Wifi") > to_wifi
        if seconds >= CABLE_TO_WIFI and not switched:
            t.violation("the network service stayed on the wire through %.0f s without the cable" % seconds)
        # Until five passes with the carrier back take the network service to
        # the wire again, it is on the Wi-Fi path (the station without an
        # address) while MQTT's connection goes on over the wire: unlocks go
        # on, and each one's lock states, open and closed, reach the cloud.
        while switched and self.device_lines("Change to Wired") == to_wired:
            try:
                self.unlock(reported=True)
            except JourneyFailed as exc:
                t.violation("an unlock on the Wi-Fi path after %.0f s out: %s" % (seconds, exc))
                break
            self.wifi_path_unlocks += 1
        if sum(1 for line in run.output() if line.startswith("device ")) != reboots:
            t.violation("the device restarted while the cable was out for %.0f s" % seconds)
        try:
            wait_until(lambda: self.slices(dcim) > slices, WAIT, "a new slice after the cable came back")
            # A pull longer than the network service's five passes switches
            # it to Wi-Fi (no radio here: no address), and five passes with
            # the carrier back switch it to the wire again; until then it
            # opens no new connection, so the next fault waits for that.
            if switched:
                wait_until(lambda: self.device_lines("Change to Wired") > to_wired, WAIT,
                           "the network service back on the wire")
                self.cable_rewired.append(time.monotonic() - back)
        except JourneyFailed as exc:
            t.violation(str(exc))
        for bad in closed_events_bad(dcim, self.played):
            t.violation("recording: " + bad)

    # ---- power cuts
    def power_cut(self):
        t = self.tallies["power"]
        t.injected += 1
        run = self.run
        before, why = kv_records(run.path("device-root"))
        if before is None:
            t.violation("the store did not read before the cut: %s" % why)
            before = {}
        cuts = sum(1 for line in run.output() if line == "device power cut")
        with open(run.path("device.pid")) as f:
            pid = int(f.read().split()[0])
        # A command in flight and the recording going when the power goes.
        dp_command(run, 241, True)
        self.unlocks_cut += 1
        time.sleep(self.rng.uniform(0.0, 3.0))
        run.device_log.skip_to_end()
        run.doorsim_out.skip_to_end()
        open(run.path("power-off"), "w").close()
        os.kill(pid, signal.SIGKILL)
        try:
            wait_until(lambda: not alive(pid), WAIT, "the device's end")
            run.wait_output("device power cut", cuts + 1)
            for bad in closed_events_bad(run.path("device-root/mnt/sdcard/DCIM"), self.played):
                t.violation("recording: " + bad)
        finally:
            os.unlink(run.path("power-off"))
        on = time.monotonic()
        try:
            run.wait_output("device power on", cuts + 1)
            run.device_log.wait_re(ONLINE, timeout=120)
            t.recovery.append(time.monotonic() - on)
            run.doorsim_out.wait_re(STARTUP_FRAME)
        except JourneyFailed as exc:
            t.violation("not back after the power came: %s" % exc)
            raise
        if activations(run) > self.activations:
            t.violation("the device enrolled again after the cut")
            self.activations = activations(run)
        self.check_store(t, before)

    def check_store(self, t, before):
        """Every key kept, every value whole (read again on a doubt: the
        device may be writing while it is read)."""
        problems = []

        def whole():
            after, why = kv_records(self.run.path("device-root"))
            problems[:] = [why] if after is None else (
                ["key %s lost" % k for k in before if k not in after] +
                ["key %s has a broken value" % k for k, (ok, _v) in after.items() if not ok])
            return not problems
        try:
            wait_until(whole, 2.0, "the store whole", every=0.5)
        except JourneyFailed:
            for p in problems:
                t.violation("store: " + p)

    # ---- the end
    def applied_unlocks(self):
        return sum(1 for line in self.run.doorsim_out.lines() if line.startswith("RX ") and " cmd=6 " in line + " ")

    def reports(self, value):
        n = 0
        for line in self.run.mqtt.lines():
            if '"241": %s' % ("true" if value else "false") in line and '"protocol": 4' in line:
                n += 1
        return n

    def final_checks(self, sampler):
        t = self.tallies["broker"]
        applied = self.applied_unlocks()
        if not self.unlocks_clean <= applied <= self.unlocks_clean + self.unlocks_cut:
            t.violation("%d unlock orders on the line for %d unlocks sent (%d of them cut by the power)" % (
                applied, self.unlocks_clean + self.unlocks_cut, self.unlocks_cut))
        reported = self.reports(True)
        self.duplicates = max(0, reported - applied)
        if reported < self.unlocks_clean:
            t.violation("%d open-lock reports reached the cloud for %d unlocks" % (reported, self.unlocks_clean))
        for bad in closed_events_bad(self.run.path("device-root/mnt/sdcard/DCIM"), self.played):
            self.tallies["power"].violation("recording: " + bad)
        if sampler:
            self.judge_growth(sampler)

    def judge_growth(self, sampler):
        """No measure may grow more than 5 % (a count also by two) from the
        first quarter to the last: within each life long enough after its
        start-up, and across the lives at the same age."""
        s = self.tallies["soak"]
        lives = sampler.lives()
        judged = []
        for rows in lives:
            steady = [r for r in rows if r[5] >= WARM_UP]
            if len(steady) >= MIN_SAMPLES:
                q = len(steady) // 4
                judged.append(("pid %d" % steady[0][1], len(steady), [steady[:q]], [steady[-q:]]))
        window = [[r for r in rows if ACROSS_AGES[0] <= r[5] < ACROSS_AGES[1]] for rows in lives]
        window = [w for w in window if w]
        if len(window) >= MIN_LIVES:
            q = len(window) // 4
            judged.append(("all starts at %.0f-%.0f s" % ACROSS_AGES, len(window), window[:q], window[-q:]))
        elif len(lives) > 1:
            print("across starts: %d lives reached %.0f-%.0f s, fewer than %d: not compared" % (
                len(window), ACROSS_AGES[0], ACROSS_AGES[1], MIN_LIVES))
        if not judged:
            # A short soak's power cuts leave no life long enough: nothing was
            # seen to grow, and nothing was shown not to. The table says so; a
            # run is failed by what it saw, not by what it could not see.
            self.growth_unjudged = ("no run of the program had %d samples after its first %.0f s, nor %d runs with "
                                    "samples at %.0f-%.0f s" % (MIN_SAMPLES, WARM_UP, MIN_LIVES, *ACROSS_AGES))
            print("growth: not judged, too short: " + self.growth_unjudged, flush=True)
        s.injected = 1 if judged else 0
        for who, n, first, last in judged:
            for name, (a, b, growth) in sampler.growth(first, last).items():
                unit = "lives" if who.startswith("all") else "samples"
                print("%s, %d %s: %-9s first quarter %.0f, last quarter %.0f: %+.1f %%" % (
                    who, n, unit, name, a, b, 100 * growth))
                whole = name == "vmrss_kb" or b - a >= COUNT_GROWTH_MIN
                if growth > GROWTH_LIMIT and whole:
                    s.violation("%s of %s grew %.1f %% (%.0f -> %.0f)" % (name, who, 100 * growth, a, b))

    def table(self):
        lines = ["%-16s %8s %10s %12s %12s" % ("scenario", "injected", "violations", "recovery p50", "p95")]
        for key in ("broker", "cloud", "card", "cable", "power", "refused", "starve", "resolver", "badcert",
                    "cardfull", "cardro", "clock", "soak", "journeys"):
            t = self.tallies[key]
            injected = self.rounds if key == "journeys" else t.injected
            p50, p95 = percentile(t.recovery, 0.5), percentile(t.recovery, 0.95)
            lines.append("%-16s %8d %10d %12s %12s" % (t.name, injected, len(t.violations),
                                                       "-" if p50 is None else "%.1f s" % p50,
                                                       "-" if p95 is None else "%.1f s" % p95))
        lines.append("unlocks %d (%d cut by a power cut or sent around a cable pull), orders on the line %d, "
                     "open-lock reports %d "
                     "(duplicates %d)" % (self.unlocks_clean + self.unlocks_cut, self.unlocks_cut,
                                          self.applied_unlocks(), self.reports(True), self.duplicates))
        lines.append("broker restarts after which the device took more than %.0f s: %d" % (BROKER_BACK,
                                                                                          self.broker_slow))
        for kind, loads in sorted(self.fault_load.items()):
            lines.append("%s: the device's CPU share %.1f %% at most (bound %.0f %%), log lines %.2f/s at most "
                         "(bound %.0f) over %d faults of %.0f to %.0f s" % (
                             self.tallies[kind].name, 100 * max(l[1] for l in loads), 100 * FAULT_CPU_SHARE,
                             max(l[2] for l in loads), FAULT_LOG_RATE, len(loads), min(l[0] for l in loads),
                             max(l[0] for l in loads)))
        if self.growth_unjudged:
            lines.append("growth: not judged, too short (%s)" % self.growth_unjudged)
        if self.tallies["starve"].injected:
            lines.append(starve_line(self))
        for mode in ("dead", "lying"):
            tries = [(held, n) for m, held, n in self.resolver_attempts if m == mode]
            if tries:
                lines.append("names %s: %s at most %.2f/s over %d faults" % (
                    mode, "questions to the name server" if mode == "dead" else "connections to the lie",
                    max(n / held for held, n in tries), len(tries)))
        if self.badcert_seen:
            lines.append(soak_badcert.table_line(self))
        left_out = ["%s %d" % (key, self.tallies[key].left_out) for key in PER_TWO_HOURS
                    if self.tallies[key].left_out]
        if left_out:
            lines.append("faults left out for want of time: " + ", ".join(left_out))
        if self.cable_rewired:
            lines.append("cable pulls that switched the network service to Wi-Fi: %d, back on the wire %.0f to "
                         "%.0f s after the cable; unlocks reported on the Wi-Fi path %d" % (
                             len(self.cable_rewired), min(self.cable_rewired), max(self.cable_rewired),
                             self.wifi_path_unlocks))
        return "\n".join(lines)

    def violations(self):
        return sum(len(t.violations) for t in self.tallies.values())


def fault_counts(args):
    """Each count not given on the command line: the two hours' count scaled
    to the run's length."""
    for kind, per_two_hours in PER_TWO_HOURS.items():
        name = {"broker": "broker_restarts", "power": "power_cuts", "cloud": "cloud_outages",
                "card": "card_removals", "cable": "cable_pulls", "refused": "refusals", "starve": "starvations",
                "resolver": "resolver_faults", "badcert": "badcerts", "cardfull": "card_fills",
                "cardro": "card_readonly", "clock": "clock_steps"}[kind]
        if getattr(args, name) is None:
            setattr(args, name, int(round(per_two_hours * args.minutes / 120.0)))


def fault_takes(soak, kind):
    """Roughly how long the next fault of this kind takes."""
    if kind == "cloud":
        return OUTAGES[soak.tallies["cloud"].injected % len(OUTAGES)] + FAULT_TAKES["cloud"]
    if kind == "cable" and soak.cable_lengths:
        return soak.cable_lengths[soak.tallies["cable"].injected % len(soak.cable_lengths)] + FAULT_TAKES["cable"]
    if kind == "badcert" and soak.badcert_lengths:
        return (soak.badcert_lengths[soak.tallies["badcert"].injected % len(soak.badcert_lengths)] +
                FAULT_TAKES["badcert"])
    if kind == "refused" and soak.refusal_lengths:
        return (soak.refusal_lengths[soak.tallies["refused"].injected % len(soak.refusal_lengths)] +
                FAULT_TAKES["refused"])
    if kind == "starve":
        return soak.args.starve_seconds + FAULT_TAKES["starve"]
    if kind == "resolver" and soak.resolver_lengths:
        return (soak.resolver_lengths[soak.tallies["resolver"].injected % len(soak.resolver_lengths)] +
                FAULT_TAKES["resolver"])
    if kind == "clock" and soak.args.no_clock_schedule:
        return CLOCK_QUICK_TAKES
    if kind == "cardro" and soak.readonly_lengths:
        return (soak.readonly_lengths[soak.tallies["cardro"].injected % len(soak.readonly_lengths)] +
                FAULT_TAKES["cardro"])
    return FAULT_TAKES[kind]


def drive(soak, events, began, total, clock=time.monotonic):
    """Faults at their times and the journeys' rounds between them, until
    the run's length: a fault that would end past it is left out, and no
    round starts after it. A field fault waits, doing rounds, until the
    device has run past its start-up."""
    pending = list(events)
    while True:
        now = clock() - began
        if now >= total:
            for _at, kind in pending:
                soak.tallies[kind].left_out += 1
            return
        if pending and pending[0][0] <= now and (pending[0][1] not in SETTLED_KINDS or soak.settled()):
            _at, kind = pending.pop(0)
            if now + fault_takes(soak, kind) > total:
                soak.tallies[kind].left_out += 1
                print("%7.1f s  %s left out: no time left for it" % (now, kind), flush=True)
                continue
            print("%7.1f s  %s" % (now, kind), flush=True)
            soak.while_doing(kind, {"broker": soak.broker_restart, "power": soak.power_cut,
                                    "cloud": soak.cloud_outage, "card": soak.card_removal,
                                    "cable": soak.cable_pull, "refused": soak.refused_login,
                                    "starve": lambda: starved_cpu(soak),
                                    "resolver": lambda: resolver_fault(soak),
                                    "badcert": lambda: soak_badcert.bad_certificate(soak),
                                    "cardfull": lambda: soak_card.card_full(soak),
                                    "cardro": lambda: soak_card.card_readonly(soak),
                                    "clock": lambda: clock_step(soak)}[kind])
            continue
        soak.journey_round()


def schedule(args):
    """(second of the run, fault) pairs spread evenly over the run less its
    end, the kinds interleaved."""
    total = max(args.minutes * 60.0 - END_RESERVE, args.minutes * 30.0)
    events = []
    for kind, n in (("broker", args.broker_restarts), ("power", args.power_cuts), ("cloud", args.cloud_outages),
                    ("card", args.card_removals), ("cable", args.cable_pulls), ("refused", args.refusals),
                    ("starve", args.starvations), ("resolver", args.resolver_faults),
                    ("badcert", args.badcerts), ("cardfull", args.card_fills), ("cardro", args.card_readonly),
                    ("clock", args.clock_steps)):
        for i in range(n):
            events.append((total * (i + 0.5) / n, kind))
    return sorted(events)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--hours", type=float, default=None, help="length of the run (default 2)")
    ap.add_argument("--minutes", type=float, default=None, help="length of the run in minutes")
    ap.add_argument("--broker-restarts", type=int, default=None, help="default 500 in two hours, scaled")
    ap.add_argument("--power-cuts", type=int, default=None, help="default 100 in two hours, scaled")
    ap.add_argument("--cloud-outages", type=int, default=None,
                    help="API double stopped 1, 30, 300 s in turn (default 3 in two hours, scaled)")
    ap.add_argument("--card-removals", type=int, default=None,
                    help="card taken out and put back while recording (default 10 in two hours, scaled)")
    ap.add_argument("--cable-pulls", type=int, default=None,
                    help="the device's cable pulled and put back (default 10 in two hours, scaled)")
    ap.add_argument("--cable-longest", type=float, default=60.0, help="longest cable pull in seconds (shortest 1 s)")
    ap.add_argument("--refusals", type=int, default=None,
                    help="the broker refuses the device's login for a while (default 4 in two hours)")
    ap.add_argument("--refusal-longest", type=float, default=300.0,
                    help="longest refusal in seconds (shortest %.0f s)" % REFUSAL_SHORTEST)
    ap.add_argument("--starvations", type=int, default=None,
                    help="the device pinned to one core with a CPU hog beside it (default 4 in two hours)")
    ap.add_argument("--starve-seconds", type=float, default=60.0, help="how long each hog runs (default 60 s)")
    ap.add_argument("--resolver-faults", type=int, default=None,
                    help="the cloud's names dead or lying, in turn, for a while (default 4 in two hours)")
    ap.add_argument("--resolver-longest", type=float, default=120.0,
                    help="longest resolver fault in seconds (shortest %.0f s)" % RESOLVER_SHORTEST)
    ap.add_argument("--badcerts", type=int, default=None,
                    help="the cloud presents an expired, a not-yet-valid, an untrusted certificate in turn for a "
                         "while (default 6 in two hours)")
    ap.add_argument("--badcert-longest", type=float, default=120.0,
                    help="longest wrong certificate in seconds (shortest %.0f s)" % soak_badcert.BADCERT_SHORTEST)
    ap.add_argument("--card-fills", type=int, default=None,
                    help="a small card swapped in and filled while recording (default 4 in two hours)")
    ap.add_argument("--card-readonly", type=int, default=None,
                    help="the card read-only for a while, then writable (default 10 in two hours)")
    ap.add_argument("--readonly-longest", type=float, default=60.0,
                    help="longest read-only time in seconds (shortest %.0f s)" % soak_card.READONLY_SHORTEST)
    ap.add_argument("--clock-steps", type=int, default=None,
                    help="the cloud's clock stepped to 2038, by an hour, a day, a year, and back, in turn "
                         "(default 7 in two hours)")
    ap.add_argument("--no-clock-schedule", action="store_true",
                    help="a clock step sets no schedule for the stepped clock's minute (about 90 s instead of 200)")
    ap.add_argument("--arm", action="store_true", help="the 32-bit ARM program under qemu-user (scripts/run --arm)")
    ap.add_argument("--bin", default=None, help="device program (default: scripts/run's release build)")
    ap.add_argument("--work-base", default=os.path.join(REPO, "soak"))
    ap.add_argument("--cache", default=os.path.join(REPO, "soak", "cache"))
    ap.add_argument("--out", default=None, help="folder of soak.csv and soak.png (default: the work base)")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--live-every", type=int, default=10, help="a phone watches live every N rounds (0: never)")
    ap.add_argument("--no-sampling", action="store_true", help="no VmRSS/descriptor/thread samples")
    ap.add_argument("--sample-every", type=float, default=SAMPLE_EVERY, help="seconds between samples (default 10)")
    ap.add_argument("--hostile", type=int, nargs="?", const=5, default=0,
                    help="after each round, the next N (default 5) rows of hostile_rows.json (run with --plain-mqtt)")
    args = ap.parse_args(argv)
    if args.minutes is None:
        args.minutes = 60.0 * (2.0 if args.hours is None else args.hours)
    fault_counts(args)
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1 << 30)
    out = args.out or args.work_base
    os.makedirs(out, exist_ok=True)
    events = schedule(args)
    print("soak: %.1f minutes, seed %d, %d broker restarts, %d power cuts, %d API outages, %d card removals, "
          "%d cable pulls, %d refused logins, %d starved CPUs, %d resolver faults, %d wrong certificates, "
          "%d full cards, %d read-only cards, %d clock steps%s" % (
        args.minutes, args.seed, args.broker_restarts, args.power_cuts, args.cloud_outages, args.card_removals,
        args.cable_pulls, args.refusals, args.starvations, args.resolver_faults, args.badcerts, args.card_fills,
        args.card_readonly, args.clock_steps,
        "" if args.no_sampling else ", samples every %g s to %s" % (args.sample_every, os.path.join(out, "soak.csv"))),
          flush=True)
    for at, kind in events:
        print("  at %7.1f s  %s" % (at, kind))
    sys.stdout.flush()

    if not args.no_sampling:
        # An ASan build keeps freed memory in a quarantine of 256 MB that
        # fills for many minutes and would read as growth; a small one is
        # full within the warm-up. It also keeps the call stack of every
        # allocation in a store that only grows, by each new road through the
        # code (a reconnect, a card's return), and would read as growth too:
        # the soak keeps none. A release build ignores both.
        os.environ["ASAN_OPTIONS"] = ":".join(o for o in (os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=4",
                                                          "malloc_context_size=0") if o)
    # The length counts from here: the run's start-up is part of it.
    began = time.monotonic()
    run = Run("soak", args.bin, args.work_base, args.cache,
              (["--plain-mqtt"] if args.hostile else []) + (["--dns"] if args.resolver_faults else []) +
              (["--jobs", "--lan-version", "3.1"] if args.clock_steps else []) + (["--arm"] if args.arm else []))
    soak = Soak(run, args)
    sampler = None
    ok = False
    interrupted = False
    try:
        soak.start()
        if not args.no_sampling:
            sampler = Sampler(run, os.path.join(out, "soak.csv"), soak.state, args.sample_every)
            sampler.start()
        drive(soak, events, began, args.minutes * 60.0 - END_RESERVE / 2)
        if sampler:
            sampler.stop.set()
            sampler.join()
            plot(sampler.path, os.path.join(out, "soak.png"))
        soak.final_checks(sampler)
        ok = True
    except KeyboardInterrupt:
        # Ctrl-C: what ran is stopped and its table printed; a second one
        # does not cut that short.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        interrupted = True
        print("\nsoak interrupted after %.0f s: stopping the run" % (time.monotonic() - began), flush=True)
    except JourneyFailed as exc:
        print("soak FAILED: %s" % exc, flush=True)
    except Exception:  # noqa: BLE001 - the table and the kept folder still come
        traceback.print_exc()
        print("soak FAILED: an error of the soak itself (above)", flush=True)
    finally:
        if sampler:
            sampler.stop.set()
        if run.proc.poll() is None:
            rc = run.stop(30)
            if ok and rc != 0:
                print("scripts/run ended with %r" % rc)
                ok = False
        run.kill_all()
        for p in soak.peer_procs:
            if p.poll() is None:
                p.kill()
            p.wait()
    print(soak.table(), flush=True)
    ok = ok and soak.violations() == 0
    run.finish(ok)
    if interrupted:
        print("soak interrupted (%d violations in what ran)" % soak.violations(), flush=True)
        return 130
    print("soak %s" % ("passed" if ok else "FAILED"), flush=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
