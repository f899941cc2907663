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
  cpu_live_<n>_s_per_s             with n phones (0, 1, 2, 4) on live main-stream video at
                                   once, the device's CPU seconds (utime + stime) per
                                   second of that video, over --cpu-window seconds (0:
                                   the idle device, which the others include)
  tx_live_<n>_kib_per_s            the bytes the device's network namespace sent in
                                   the same window, a second (every interface)
  floor_live_<n>_s_per_s, cpu_live_<n>_floor_ratio
                                   with --floor-program (bench_live_send_floor): the CPU
                                   seconds a second of sealing and sending those bytes
                                   with sendmmsg, and the device's CPU above its idle
                                   (cpu_live_0) against it
Standard library only; nothing is shared with the device code.
"""
import argparse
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
from run_link import RunFailed, RunLink  # noqa: E402
from signal_bridge import Bridge  # noqa: E402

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
        with open(self.path("pids")) as f:
            for line in f:
                name, pid = line.split()
                if name == "device":
                    return int(pid)
        raise RunFailed("no device in pids")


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
    deadline = time.monotonic() + timeout
    while status_kib(pid, "Threads") > idle_threads:
        if time.monotonic() > deadline:
            raise RunFailed("the device kept %d threads (%d idle) after its sessions closed"
                                % (status_kib(pid, "Threads"), idle_threads))
        time.sleep(0.05)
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

    def live(self):
        """Offer to live video; the times of connected and of the first frame."""
        began = time.monotonic()
        passwd, local_key = self.creds
        # The client logs in and starts live view the moment it connects, as
        # an app does: no round trip through this driver in between.
        self.peer.send(cmd="on_connected", cmds=[
            dict(cmd="login", user="admin", passwd=passwd, local_key=local_key),
            dict(cmd="media", dir=self.dir),
            dict(cmd="cmd", high=6, low=0, body=[0, 0], req=1),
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("--sessions", type=int, default=20)
    ap.add_argument("--max-live", type=int, default=6)
    ap.add_argument("--cycles", type=int, default=1000)
    ap.add_argument("--parallel", type=int, default=4)
    ap.add_argument("--cpu-window", type=float, default=10.0)
    ap.add_argument("--floor-program")
    a = ap.parse_args()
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
