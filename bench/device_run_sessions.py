#!/usr/bin/python3
"""The live-session figures of bench_device_run, against a run that is ready
(`scripts/run --quiet` on --work): phone-side clients (tools/appsim/p2p_client.py)
in the run's namespaces offer over the cloud's MQTT, log in and start live
video. Prints "name value" lines:
  offer_to_connected_ms_p50/_p95   ICE connection time (the transport floor), from the
                                   client's sending of its offer
  offer_to_frame_ms_p50/_p95       offer to the first whole video frame (the arrival of
                                   its last packet); the client logs in and starts live
                                   view itself the moment it connects
  driver_to_offer_ms_p50/_p95      the driver's offer command to the offer sent: the
                                   client's own start-up and candidate gathering
  connected_to_frame_ms_p50/_p95   the same sessions from connected on
  tl_<nn>_<side>_<step>_ms_p50     the first-frame timeline: the median time of each
                                   step from the phone's offer, phone-side steps from
                                   the client, device-side ones from the device log's
                                   "first frame:" lines (the run started with
                                   RAVU_RUN_FIRST_FRAME_LOG=1; without them only the
                                   phone's steps)
  vmrss_idle_kib, vmrss_sessions_<n>_kib (n live sessions at once),
  vmrss_cycles_<n>_kib (after n connect/close cycles, --parallel at a time,
  read once the device is back to its idle thread count; n is 10, 100, 250,
  500, 750 and --cycles), vmrss_cycles_ratio (the last against 10)
  cpu_live_<n>_s_per_s             with n phones (0, 1, 2, 4) on live video at
                                   once (channel word 0: the device's default, the
                                   sub stream), the device's CPU seconds (utime +
                                   stime) per second of that video, over --cpu-window seconds (0:
                                   the idle device, which the others include)
  tx_live_<n>_kib_per_s            the bytes the device's network namespace sent in
                                   the same window, a second (every interface)
  floor_live_<n>_s_per_s, cpu_live_<n>_floor_ratio
                                   with --floor-program (bench_live_send_floor): the CPU
                                   seconds a second of sealing and sending those bytes
                                   with sendmmsg, and the device's CPU above its idle
                                   (cpu_live_0) against it
With --cost: what each viewer costs, instead of the rows above. For each
road (--roads: phones over KCP, tools/appsim/p2p_client.py with live video
and audio; browsers over DTLS-SRTP, headless Chromium as the journeys drive
it) and stream (--streams main,sub), with 0 viewers and then --counts of
them at once ("max": 6 phones, 4 browsers), over --cpu-window seconds, lines
"<road>_<stream>_<n>_<figure> value goal met":
  cpu_s_per_s, wakeups_per_s       the device's CPU (schedstat of every thread)
                                   and voluntary + involuntary context switches
  vmrss_kib, tx_kib_per_s, load    memory, bytes its namespace sent, 1-min load
  added_core_pct, added_wakeups_per_s
                                   above the 0 row of the same series
  kib_per_viewer, kib_per_more_viewer
                                   VmRSS above idle per viewer; above the one
                                   viewer's row per further viewer
  vmrss_after_kib, kib_kept_after_leave (the 0 row)
                                   VmRSS once every viewer of the series left
                                   and their threads ended; above the 0 row
                                   (what leaving did not give back, with what
                                   the road's first viewer set up once)
  floor_ratio                      the added CPU against bench_live_send_floor's
                                   cost of the bytes sent (--floor-program)
  av_first_gap_ms, av_last_gap_ms, av_drift_ms, av_span_s (one phone)
                                   at the phone, from its media stamps: the first
                                   audio packet's time less the first video frame's
                                   (the video may start at an older key frame), the
                                   same for the last ones, the audio stamps' advance
                                   less the video's over the take, its length
first for no viewer "thread_<road>_<stream>_0 name cpu_pct wakeups_per_s" (each
thread waking at least every other second), then for each row of n viewers
"thread_<road>_<stream>_<n> name cpu_pct wakeups_per_s"
(each thread name above the 0 row) and with --perf perf's top samples of
the rows --perf-counts names (perf_*; the whole report in --base). Figures are medians over --reps. With --first-frame --bin PROGRAM: only offer_to_frame_ms_p50/_p95 and
connected_to_frame_ms_p50/_p95 over --sessions phones, on a run the script
starts for each program. With --bin PROGRAM (given once or more) the script
starts scripts/run itself for each program in turn (--reps rounds, the
programs alternating), so an older and a newer build compare in one run.
Standard library only; nothing is shared with the device code.
"""
import argparse
import contextlib
import json
import os
import subprocess
import re
import secrets
import shutil
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tools", "appsim"))
from run_link import RunFailed, RunLink, wait_until  # noqa: E402
from signal_bridge import Bridge  # noqa: E402
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
from journey_browser import CHROMIUM_PEER, device_credentials, module_message  # noqa: E402
from device_run_harness import device_pid, loadavg, start_run, stop_run  # noqa: E402

CLIENT = os.path.join(REPO, "tools", "appsim", "p2p_client.py")
# The first-frame timeline in the order the steps are expected to come.
TIMELINE = [("phone", "offer"), ("device", "offer"), ("device", "answer"), ("phone", "answer"),
            ("phone", "checks"), ("device", "nominated"), ("device", "stream"), ("phone", "connected"),
            ("phone", "login_sent"), ("device", "command first datagram"), ("device", "login read"),
            ("device", "logged in"), ("phone", "live_sent"), ("device", "live command read"),
            ("device", "live started"), ("phone", "live_answer"), ("device", "first I-frame read"),
            ("device", "video first datagram"), ("device", "first I-frame written"),
            ("phone", "first_packet"), ("phone", "first_frame")]
PHONE_NEED = [step for side, step in TIMELINE if side == "phone"]
DEVICE_LINE = re.compile(r"first frame: session (\d+) (.+?) at (\d+)")
RUN_TAG = secrets.token_hex(3)


class ReadyRun(RunLink):
    """A run started by someone else, and its device process."""

    def device_pid(self):
        return device_pid(self)


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


def vmrss_kib(pid):
    return status_kib(pid, "VmRSS")


def settled_vmrss_kib(pid, idle_threads, timeout=30):
    """VmRSS once the threads of the closed sessions have ended."""
    wait_until(lambda: status_kib(pid, "Threads") <= idle_threads, timeout,
               lambda: "the device kept %d threads (%d idle) after its sessions closed" % (
                   status_kib(pid, "Threads"), idle_threads))
    return vmrss_kib(pid)


def cpu_s(pid):
    """The process's utime + stime in seconds (fields 14 and 15 of its stat)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def tx_bytes(pid):
    """Bytes sent by every interface of the process's network namespace."""
    total = 0
    with open("/proc/%d/net/dev" % pid) as f:
        for line in f.readlines()[2:]:
            total += int(line.split(":", 1)[1].split()[8])
    return total


def live_cpu(bridge, creds, media, pid, first, viewers, window, out):
    """The device's CPU per second of live video with each count of viewers."""
    n = first
    for k in viewers:
        live = []
        try:
            for _ in range(k):
                n += 1
                s = Session(bridge, n, creds, media)
                live.append(s)
                s.live()
            time.sleep(2 if k else 0)  # past the first frames' burst
            c0, t0, w0 = cpu_s(pid), tx_bytes(pid), time.monotonic()
            time.sleep(window)
            dt = time.monotonic() - w0
            out["cpu_live_%d_s_per_s" % k] = (cpu_s(pid) - c0) / dt
            out["tx_live_%d_kib_per_s" % k] = (tx_bytes(pid) - t0) / 1024.0 / dt
        finally:
            for s in live:
                s.close()
    return n


def floor_s_per_mib(program):
    """bench_live_send_floor's CPU seconds per MiB sealed and sent."""
    got = subprocess.run([program, "--benchmark_format=json"], capture_output=True, text=True, timeout=600)
    for b in json.loads(got.stdout)["benchmarks"]:
        if "cpu_s_per_mib" in b:
            return b["cpu_s_per_mib"]
    raise RunFailed("no floor figure from %s" % program)


def floor_ratios(out, per_mib):
    for k in (1, 2, 4):
        key = "tx_live_%d_kib_per_s" % k
        if key not in out:
            continue
        floor = out[key] / 1024.0 * per_mib
        out["floor_live_%d_s_per_s" % k] = floor
        if floor > 0:
            out["cpu_live_%d_floor_ratio" % k] = (out["cpu_live_%d_s_per_s" % k] - out["cpu_live_0_s_per_s"]) / floor


def credentials(run):
    return run.p2p_password(), run.local_key()


class Session:
    def __init__(self, bridge, n, creds, media_dir):
        # The engine drops an offer of a session id it has seen: ids are new per driver run.
        self.sid = "b%s%d" % (RUN_TAG, n)
        self.peer = bridge.peer(["/usr/bin/python3", CLIENT, "--local-id", "phone%d" % n, "--device-id",
                                 bridge.device, "--session", self.sid, "--stun", "192.0.2.1:3478"], self.sid)
        self.creds = creds
        self.timeline = {}  # (side, step) -> monotonic s
        self.dir = os.path.join(media_dir, self.sid)
        os.makedirs(self.dir, exist_ok=True)

    def live(self, stream=0, audio=False):
        """Offer to live video (stream 0: the device's default, the sub
        stream; 4: the main stream), with its audio when asked; the times of
        connected and of the first frame."""
        began = time.monotonic()
        passwd, local_key = self.creds
        # The client logs in and starts live view the moment it connects, as
        # an app does: no round trip through this driver in between.
        starts = [dict(cmd="cmd", high=6, low=0, body=[stream, 0], req=1)]
        if audio:
            starts.append(dict(cmd="cmd", high=6, low=0, body=[stream, 4], req=2))
        self.peer.send(cmd="on_connected", cmds=[
            dict(cmd="login", user="admin", passwd=passwd, local_key=local_key),
            dict(cmd="media", dir=self.dir)] + starts + [
            dict(cmd="media_report", pt=96, frames=1, keep=True, timeout=20)])
        self.peer.send(cmd="offer")
        state = self.peer.wait(lambda r: r.get("type") in ("connected", "failed"), 30, "a connection state")
        if state["type"] != "connected":
            raise RunFailed("session %s failed" % self.sid)
        got = self.peer.wait(lambda r: r.get("type") == "media_count", 40, "the first frame")
        if got.get("frames", 0) < 1:
            raise RunFailed("session %s: no video frame" % self.sid)
        self.peer.send(cmd="timeline", need=PHONE_NEED, timeout=10)
        steps = self.peer.wait(lambda r: r.get("type") == "timeline", 20, "the timeline")["steps"]
        if "first_frame" not in steps:
            raise RunFailed("session %s: the first frame never came whole" % self.sid)
        self.timeline = {("phone", k): v for k, v in steps.items()}
        self.started = steps["offer"] - began  # the client's own start and gathering
        return steps["connected"] - steps["offer"], steps["first_frame"] - steps["offer"]

    def close(self):
        self.peer.send(cmd="disconnect")
        self.peer.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def cycles(bridge, creds, media, numbers, parallel):
    """A connect/close cycle per session number, `parallel` sessions at a
    time (each worker starts its next session once its last one closed)."""
    todo = iter(numbers)
    lock = threading.Lock()
    errors = []

    def worker():
        while not errors:
            with lock:
                n = next(todo, None)
            if n is None:
                return
            s = Session(bridge, n, creds, media)
            try:
                s.live()
            except RunFailed as exc:
                errors.append(exc)
            finally:
                s.close()

    workers = [threading.Thread(target=worker) for _ in range(parallel)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    if errors:
        raise errors[0]


def device_steps(run, sessions):
    """The device's "first frame:" lines of the sessions, into their timelines."""
    try:
        with open(run.path("logs/device.log"), errors="replace") as f:
            text = f.read()
    except OSError:
        return
    by_sid = {s.sid: s for s in sessions}
    by_handle = {}
    for m in DEVICE_LINE.finditer(text):
        handle, step, ms = m.group(1), m.group(2), int(m.group(3)) / 1000.0
        if step.startswith("offer "):
            s = by_sid.get(step[len("offer "):])
            if s is not None:
                by_handle[handle] = s
                s.timeline.setdefault(("device", "offer"), ms)
            continue
        s = by_handle.get(handle)
        if s is not None:
            s.timeline.setdefault(("device", step), ms)


def timeline_medians(sessions, out):
    for n, key in enumerate(TIMELINE, 1):
        values = [(s.timeline[key] - s.timeline[("phone", "offer")]) * 1000 for s in sessions
                  if key in s.timeline and ("phone", "offer") in s.timeline]
        if values:
            out["tl_%02d_%s_%s_ms_p50" % (n, key[0], key[1].replace(" ", "_").replace("-", ""))] = pct(values, 50)
    extra = sorted({k for s in sessions for k in s.timeline if k not in TIMELINE})
    for key in extra:
        values = [(s.timeline[key] - s.timeline[("phone", "offer")]) * 1000 for s in sessions if key in s.timeline]
        out["tl_99_%s_%s_ms_p50" % (key[0], key[1].replace(" ", "_").replace("-", ""))] = pct(values, 50)


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))]


# ---------------------------------------------------------------- --cost
# The most viewers the device takes on each road: phones (the transfer
# module's client limit the application asks for) and browsers (the
# browser sessions' slots).
ROAD_MAX = {"phone": 6, "browser": 4}
# Stream words: a phone's live-start channel word, a browser's "resolution".
PHONE_STREAM = {"main": 4, "sub": 0}
BROWSER_SIZE = {"main": (1280, 720), "sub": (640, 360)}
# Goals: (figure, count of viewers it applies to (None: every count), limit).
# (road, figure, viewers, limit); road or viewers None: every one. A browser's
# first viewer sets up the crypto library once: its memory goal is per further viewer.
GOALS = [("phone", "added_core_pct", 1, 1.0), ("phone", "added_wakeups_per_s", 1, 80.0),
         ("phone", "added_core_pct", 4, 3.0), ("phone", "kib_per_viewer", None, 256.0),
         ("phone", "kib_per_more_viewer", None, 256.0),
         ("browser", "added_core_pct", 1, 1.5), ("browser", "added_wakeups_per_s", 1, 100.0),
         ("browser", "added_core_pct", 4, 5.0), ("browser", "kib_per_more_viewer", None, 1024.0),
         (None, "floor_ratio", None, 30.0)]


def thread_samples(pid):
    """tid -> (name, context switches, ns on a CPU) for every thread now."""
    out = {}
    base = "/proc/%d/task" % pid
    for tid in os.listdir(base):
        try:
            with open("%s/%s/comm" % (base, tid)) as f:
                name = f.read().strip() or "?"
            switches = 0
            with open("%s/%s/status" % (base, tid)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        switches += int(line.split()[1])
            with open("%s/%s/schedstat" % (base, tid)) as f:
                ns = int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            continue  # the thread ended meanwhile
        out[int(tid)] = (name, switches, ns)
    return out


def measure(pid, seconds):
    """The device over `seconds`: CPU seconds a second, wake-ups a second, and
    both per thread name (threads that came in the window count from zero),
    the bytes its namespace sent a second, VmRSS at the end, the load."""
    b, t0, w0 = thread_samples(pid), tx_bytes(pid), time.monotonic()
    time.sleep(seconds)
    a, t1 = thread_samples(pid), tx_bytes(pid)
    dt = time.monotonic() - w0
    threads = {}
    for tid, (name, sw, ns) in a.items():
        _, sw0, ns0 = b.get(tid, (name, 0, 0))
        cpu, wk = threads.get(name, (0.0, 0.0))
        threads[name] = (cpu + (ns - ns0) / 1e9 / dt, wk + (sw - sw0) / dt)
    return {"cpu_s_per_s": sum(c for c, _ in threads.values()),
            "wakeups_per_s": sum(w for _, w in threads.values()),
            "tx_kib_per_s": (t1 - t0) / 1024.0 / dt, "vmrss_kib": vmrss_kib(pid), "load": loadavg(),
            "threads": threads}


class PhoneViewer:
    """A phone on the KCP road: live video of the stream and its audio."""

    def __init__(self, bridge, n, ctx, stream):
        self.s = Session(bridge, n, ctx["creds"], ctx["media"])
        self.s.live(PHONE_STREAM[stream], audio=True)

    def av_gap(self):
        """From the media stamps the phone received since its start: the
        first audio packet's time less the first video frame's, and how much
        more the audio's stamps advanced than the video's over the take."""
        self.s.peer.send(cmd="media_report", pt=96, frames=1, timeout=20)
        got = self.s.peer.wait(lambda r: r.get("type") == "media", 60, "the media report")
        stats = got.get("stats", {})
        video = stats.get("96", {}).get("times", [])
        audio = next((v["times"] for k, v in stats.items() if k not in ("95", "96") and v.get("times")), [])
        if len(video) < 2 or len(audio) < 2:
            return {}
        return {"av_first_gap_ms": float(audio[0] - video[0]), "av_last_gap_ms": float(audio[-1] - video[-1]),
                "av_drift_ms": float((audio[-1] - audio[0]) - (video[-1] - video[0])),
                "av_span_s": (video[-1] - video[0]) / 1000.0}

    def close(self):
        self.s.close()


class BrowserViewer:
    """Headless Chromium on the DTLS-SRTP road (the journeys' browser peer):
    decoding the sub stream, moved to the main stream by "resolution" 0."""

    def __init__(self, bridge, n, ctx, stream):
        self.sid = "w%s%d" % (RUN_TAG, n)
        self.peer = bridge.peer(["/usr/bin/python3", CHROMIUM_PEER, "--local-id", "browser%d" % n, "--device-id",
                                 bridge.device, "--session", self.sid, "--stun", "192.0.2.1:3478"]
                                + ctx["browser_creds"], self.sid)
        self.peer.send(cmd="offer")
        state = self.peer.wait(lambda r: r.get("type") in ("connected", "failed"), 60, "a connection state")
        if state["type"] != "connected":
            raise RunFailed("browser session %s failed" % self.sid)

        def decoding(size):
            def at(rec):
                v = rec.get("video") or {}
                return rec.get("type") == "stats" and (v.get("width"), v.get("height")) == size \
                    and v.get("framesDecoded", 0) > 0
            return at
        # The session's slot on the device exists once its frames flow: a
        # "resolution" sent on "connected" alone may find none yet.
        self.peer.wait(decoding(BROWSER_SIZE["sub"]), 60, "decoded %dx%d frames" % BROWSER_SIZE["sub"])
        if stream == "main":
            module_message(bridge, self.sid, "resolution", 0, "t-res-" + self.sid)
            self.peer.wait(decoding(BROWSER_SIZE["main"]), 60, "decoded %dx%d frames" % BROWSER_SIZE["main"])

    def close(self):
        self.peer.send(cmd="disconnect")
        self.peer.close()


def profile(pid, seconds, path):
    """perf's samples of the device over `seconds`, by thread and symbol, as
    text in path; its top lines."""
    data = path + ".data"
    subprocess.run(["perf", "record", "-q", "-F", "4999", "-p", str(pid), "-o", data, "--", "sleep", str(seconds)],
                   capture_output=True, timeout=seconds + 60)
    got = subprocess.run(["perf", "report", "--stdio", "-i", data, "--sort", "comm,dso,symbol",
                          "--percent-limit", "0.5"], capture_output=True, text=True, timeout=300)
    os.unlink(data) if os.path.exists(data) else None
    with open(path, "w") as f:
        f.write(got.stdout)
    top = []
    for line in got.stdout.splitlines():
        words = line.split()
        while words and words[-1] == "-":  # empty columns of the report
            words.pop()
        if words and not words[0].startswith("#"):
            top.append(" ".join(words)[:160])
    return top[:20]


def cost_rows(bridge, ctx, pid, idle_threads, road, stream, counts, seconds, perf_dir, perf_counts=(1,)):
    """Figures by count of viewers of one road and stream, 0 first; the
    viewers are added to those already watching."""
    rows = {}
    viewers = []
    make = PhoneViewer if road == "phone" else BrowserViewer
    try:
        for k in counts:
            while len(viewers) < k:
                ctx["n"] += 1
                viewers.append(make(bridge, ctx["n"], ctx, stream))
            time.sleep(3 if k else 0)  # past the first frames' burst
            rows[k] = measure(pid, seconds)
            if k == 1 and road == "phone":
                rows[k].update(viewers[0].av_gap())
            if k in perf_counts and perf_dir:
                rows[k]["perf"] = profile(pid, seconds,
                                          os.path.join(perf_dir, "perf_%s_%s_%d.txt" % (road, stream, k)))
    finally:
        for v in viewers:
            v.close()
    rows[0]["vmrss_after_kib"] = settled_vmrss_kib(pid, idle_threads, timeout=60)
    return rows


def derive(rows, per_mib):
    """Figures above the idle row of the same series."""
    idle = rows[0]
    if "vmrss_after_kib" in idle:
        idle["kib_kept_after_leave"] = idle["vmrss_after_kib"] - idle["vmrss_kib"]
    for k, r in rows.items():
        if k == 0:
            continue
        r["added_core_pct"] = (r["cpu_s_per_s"] - idle["cpu_s_per_s"]) * 100.0
        r["added_wakeups_per_s"] = r["wakeups_per_s"] - idle["wakeups_per_s"]
        r["kib_per_viewer"] = (r["vmrss_kib"] - idle["vmrss_kib"]) / k
        if k > 1 and 1 in rows:
            # Without what the first viewer of a road sets up once (a
            # browser's: the crypto library's start, about 1.2 MB).
            r["kib_per_more_viewer"] = (r["vmrss_kib"] - rows[1]["vmrss_kib"]) / (k - 1)
        if per_mib:
            floor = r["tx_kib_per_s"] / 1024.0 * per_mib
            r["floor_s_per_s"] = floor
            r["floor_ratio"] = (r["cpu_s_per_s"] - idle["cpu_s_per_s"]) / floor if floor > 0 else float("nan")


def median(values):
    s = sorted(values)
    return s[len(s) // 2] if len(s) % 2 else (s[len(s) // 2 - 1] + s[len(s) // 2]) / 2.0


def cost_series(run, pid, a, per_mib, perf_dir):
    """Every road and stream asked for, on one run: {(road, stream): rows}."""
    bridge = Bridge(run)
    out = {}
    with tempfile.TemporaryDirectory(prefix="ravu_bench_media_") as media:
        ctx = {"creds": credentials(run), "media": media, "n": 0,
               "browser_creds": device_credentials(run)}
        idle_threads = status_kib(pid, "Threads")
        try:
            for road in a.roads.split(","):
                for stream in a.streams.split(","):
                    counts = sorted({ROAD_MAX[road] if c == "max" else min(int(c), ROAD_MAX[road])
                                     for c in a.counts.split(",")} | {0})
                    perf_counts = {int(c) for c in a.perf_counts.split(",")}
                    rows = cost_rows(bridge, ctx, pid, idle_threads, road, stream, counts, a.cpu_window, perf_dir,
                                     perf_counts)
                    derive(rows, per_mib)
                    out[(road, stream)] = rows
        finally:
            bridge.close()
    return out


FIGURES = ["cpu_s_per_s", "wakeups_per_s", "vmrss_kib", "tx_kib_per_s", "added_core_pct", "added_wakeups_per_s",
           "kib_per_viewer", "kib_per_more_viewer", "vmrss_after_kib", "kib_kept_after_leave", "floor_ratio", "load",
           "av_first_gap_ms", "av_last_gap_ms", "av_drift_ms", "av_span_s"]


def goal_of(road, figure, k):
    for way, name, count, limit in GOALS:
        if way in (None, road) and name == figure and (count is None or count == k):
            return limit
    return None


def print_cost(label, runs):
    """Medians over the runs of one program: "row figure goal met" lines, then
    the one-viewer thread table (its CPU and wake-ups above the idle row)."""
    print("# program %s, %d round(s); row figure goal met (load: the 1-minute load average)" % (label, len(runs)))
    for key in runs[0]:
        road, stream = key
        for k in runs[0][key]:
            for fig in FIGURES:
                vals = [r[key][k][fig] for r in runs if fig in r[key][k]]
                if not vals:
                    continue
                v = median(vals)
                goal = goal_of(road, fig, k) if k else None
                met = "-" if goal is None else ("yes" if v <= goal else "NO")
                print("%s_%s_%d_%s %.4f %s %s" % (road, stream, k, fig, v,
                                                  "-" if goal is None else "<=%g" % goal, met), flush=True)
        print("# %s %s, no viewer, by thread: name cpu_pct_of_core wakeups_per_s" % (road, stream))
        idle = {}
        for r in runs:
            for name in r[key][0]["threads"]:
                idle.setdefault(name, []).append(r[key][0]["threads"][name])
        for name, vals in sorted(idle.items(), key=lambda kv: -median([w for _, w in kv[1]])):
            cpu, wk = median([c for c, _ in vals]) * 100, median([w for _, w in vals])
            if cpu >= 0.05 or wk >= 0.5:
                print("thread_%s_%s_0 %-22s %7.2f %8.1f" % (road, stream, name.replace(" ", "_"), cpu, wk))
        for k in runs[0][key]:
            if k == 0:
                continue
            print("# %s %s, %d viewer(s), by thread: name cpu_pct_of_core (above idle) wakeups_per_s (above idle)"
                  % (road, stream, k))
            names = set()
            for r in runs:
                names |= set(r[key][k]["threads"]) | set(r[key][0]["threads"])
            table = []
            for name in names:
                cpu = median([(r[key][k]["threads"].get(name, (0, 0))[0] - r[key][0]["threads"].get(name, (0, 0))[0])
                              * 100 for r in runs])
                wk = median([r[key][k]["threads"].get(name, (0, 0))[1] - r[key][0]["threads"].get(name, (0, 0))[1]
                             for r in runs])
                table.append((cpu, wk, name))
            for cpu, wk, name in sorted(table, reverse=True):
                if abs(cpu) >= 0.05 or abs(wk) >= 1:
                    print("thread_%s_%s_%d %-22s %7.2f %8.1f" % (road, stream, k, name.replace(" ", "_"), cpu, wk))
            for r in runs:
                for line in r[key][k].get("perf", []):
                    print("perf_%s_%s_%d %s" % (road, stream, k, line))


@contextlib.contextmanager
def runs_folder(a, prefix):
    """The folder of the runs the script starts: --base, or a temporary one
    removed afterwards. A failed run ends the rounds with an "error" row; the
    figures taken so far are still printed."""
    base = a.base or tempfile.mkdtemp(prefix=prefix)
    try:
        yield base
    except RunFailed as exc:
        print("error %s" % exc, flush=True)
    finally:
        if not a.base:
            shutil.rmtree(base, ignore_errors=True)


def cost_main(a):
    """--cost: per-viewer figures; with --bin each program in turn, --reps
    rounds, otherwise the ready run on --work."""
    per_mib = floor_s_per_mib(a.floor_program) if a.floor_program else None
    if per_mib:
        print("floor_s_per_mib %.6f" % per_mib, flush=True)
    results = {}
    with runs_folder(a, "ravu_bench_cost_") as base:
        perf_dir = base if a.perf else None
        for rnd in range(a.reps):
            for program in (a.bin or [None]):
                label = program or a.work
                if program:
                    run, pid = start_run("cost", program, base, a.cpus)
                else:
                    run, pid = ReadyRun(a.work), ReadyRun(a.work).device_pid()
                try:
                    results.setdefault(label, []).append(cost_series(run, pid, a, per_mib, perf_dir))
                finally:
                    if program:
                        stop_run(run, True)
    for label, runs in results.items():
        print_cost(label, runs)
    return 0


def first_frame_main(a):
    """--first-frame: with --bin, each program in turn (--reps rounds) started
    by the script, --sessions phones one after another: offer to the first
    whole frame (p50, p95) and connected to frame, nothing else."""
    results = {}
    with runs_folder(a, "ravu_bench_first_") as base:
        for _ in range(a.reps):
            for program in a.bin:
                run, _pid = start_run("first", program, base, a.cpus)
                ok = False
                try:
                    bridge = Bridge(run)
                    creds = credentials(run)
                    try:
                        with tempfile.TemporaryDirectory(prefix="ravu_bench_media_") as media:
                            got = results.setdefault(program, ([], []))
                            for n in range(1, a.sessions + 1):
                                s = Session(bridge, n, creds, media)
                                c, f = s.live()
                                s.close()
                                got[0].append(f * 1000)
                                got[1].append((f - c) * 1000)
                    finally:
                        bridge.close()
                    ok = True
                finally:
                    stop_run(run, ok)
    for program, (frame, after) in results.items():
        print("# program %s, %d session(s)" % (program, len(frame)))
        for p in (50, 95):
            print("offer_to_frame_ms_p%d %.1f" % (p, pct(frame, p)))
            print("connected_to_frame_ms_p%d %.1f" % (p, pct(after, p)), flush=True)
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", help="a ready run (scripts/run --quiet); or --bin")
    ap.add_argument("--cost", action="store_true", help="the per-viewer cost rows only")
    ap.add_argument("--first-frame", action="store_true",
                    help="with --bin: offer and connected to the first whole frame only (--sessions phones)")
    ap.add_argument("--bin", action="append", help="with --cost: start scripts/run with this program (repeatable)")
    ap.add_argument("--reps", type=int, default=1, help="with --cost --bin: rounds over the programs")
    ap.add_argument("--cpus", default="6,7", help="with --bin: the device's threads pinned to these CPUs")
    ap.add_argument("--roads", default="phone,browser")
    ap.add_argument("--streams", default="main,sub")
    ap.add_argument("--counts", default="0,1,2,4,max")
    ap.add_argument("--perf", action="store_true", help="with --cost: a perf profile of each one-viewer row")
    ap.add_argument("--perf-counts", default="1", help="with --perf: the viewer counts profiled (e.g. 1,4)")
    ap.add_argument("--base", help="with --bin: the folder for the runs (default: a new temporary one)")
    ap.add_argument("--sessions", type=int, default=20)
    ap.add_argument("--max-live", type=int, default=6)
    ap.add_argument("--cycles", type=int, default=1000)
    ap.add_argument("--parallel", type=int, default=4)
    ap.add_argument("--cpu-window", type=float, default=10.0)
    ap.add_argument("--floor-program")
    a = ap.parse_args()
    if a.cost:
        return cost_main(a)
    if a.first_frame:
        if not a.bin:
            ap.error("--first-frame needs --bin")
        return first_frame_main(a)
    if not a.work:
        ap.error("--work is needed without --cost")
    run = ReadyRun(a.work)
    pid = run.device_pid()
    creds = credentials(run)
    bridge = Bridge(run)
    out = {}
    n = 0
    with tempfile.TemporaryDirectory(prefix="ravu_bench_media_") as media:
        try:
            out["vmrss_idle_kib"] = vmrss_kib(pid)
            idle_threads = status_kib(pid, "Threads")
            conn, frame, done_sessions, started = [], [], [], []
            for _ in range(a.sessions):
                n += 1
                s = Session(bridge, n, creds, media)
                c, f = s.live()
                s.close()
                started.append(s.started * 1000)
                conn.append(c * 1000)
                frame.append(f * 1000)
                done_sessions.append(s)
            device_steps(run, done_sessions)
            timeline_medians(done_sessions, out)
            for p in (50, 95):
                out["offer_to_connected_ms_p%d" % p] = pct(conn, p)
                out["offer_to_frame_ms_p%d" % p] = pct(frame, p)
                out["connected_to_frame_ms_p%d" % p] = pct([f - c for c, f in zip(conn, frame)], p)
                out["driver_to_offer_ms_p%d" % p] = pct(started, p)
            live = []
            for k in range(1, a.max_live + 1):
                n += 1
                s = Session(bridge, n, creds, media)
                s.live()
                live.append(s)
                time.sleep(2)  # a settled figure, not a peak
                out["vmrss_sessions_%d_kib" % k] = vmrss_kib(pid)
            for s in live:
                s.close()
            n = live_cpu(bridge, creds, media, pid, n, (0, 1, 2, 4), a.cpu_window, out)
            if a.floor_program:
                floor_ratios(out, floor_s_per_mib(a.floor_program))
            began, done = time.monotonic(), 0
            # Readings along the way tell a leak (steady growth) from allocator
            # arenas filling up (growth that levels off).
            for upto in sorted({min(c, a.cycles) for c in (10, 100, 250, 500, 750)} | {a.cycles}):
                cycles(bridge, creds, media, range(n + 1, n + 1 + upto - done), a.parallel)
                n += upto - done
                done = upto
                out["vmrss_cycles_%d_kib" % done] = settled_vmrss_kib(pid, idle_threads)
            out["cycles_s"] = time.monotonic() - began
            if done > 10:
                out["vmrss_cycles_ratio"] = out["vmrss_cycles_%d_kib" % done] / out["vmrss_cycles_10_kib"]
        except RunFailed as exc:
            print("error %s" % exc, flush=True)
        finally:
            bridge.close()
    for k, v in out.items():
        digits = 6 if k.startswith("floor_") else 3 if k.endswith("ratio") else 4 if k.startswith("cpu_") else 1
        print("%s %.*f" % (k, digits, v), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
