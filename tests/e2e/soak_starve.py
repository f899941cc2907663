"""The soak's starved CPU: the device program, every thread of it, pinned to
one core with a CPU hog (stress-ng) beside it on that core for a while, as a
busy encoder would leave it, while a phone watches live and unlocks are sent.

Invariants, read outside the device: every unlock sent during the hog
reaches the door-station simulator as one order 6 (its journal) and its lock
states, open and closed, reach the cloud (the cloud's MQTT client); no order
more than unlocks sent; the phone's session gets frames again after the hog
ends (the phone client's own count) and what it got decodes; the device is
not restarted (its pid, scripts/run's output); afterwards each of its
threads may run on the cores it had before (/proc). The unlock's time from
the cloud's publish to the order on the line (as bench/device_run_latency.py
measures it) is kept with and without the hog, for the table.

Standard library only; nothing is shared with the device code.
"""
import os
import secrets
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "bench"))
sys.path.insert(0, os.path.join(REPO, "tools", "appsim"))
from device_run_harness import pin  # noqa: E402
from device_run_latency import Journal, pct, unlock_ms  # noqa: E402
from journeys import dp_report  # noqa: E402
from phone_session import MAIN_STREAM, Phone  # noqa: E402
from run_harness import WAIT, JourneyFailed, check  # noqa: E402

# Unlocks timed before the hog, on an unpinned device: the time without it.
QUIET_UNLOCKS = 5
# Between two unlocks while the hog runs.
STARVED_UNLOCK_GAP = 1.0
# Frames the phone must get after the hog ends (a second of the main
# stream at 25 frames a second), and how long it may take.
RESUME_FRAMES = 25
RESUME_WAIT = 30.0


def device_pid(run):
    """The device's pid: the last "device" line of the run's pids (each
    start of the program adds one)."""
    pids = [pid for name, pid in run.pids() if name == "device"]
    check(pids, "no device in %s" % run.path("pids"))
    return pids[-1]


def thread_cpus(pid):
    """{thread id: the set of cores it may run on}, from /proc."""
    out = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return out  # the program ended
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith("Cpus_allowed_list:"):
                        out[int(tid)] = cpu_set(line.split(":", 1)[1].strip())
        except OSError:
            continue  # a thread ending now
    return out


def cpu_set(text):
    """The cores of a list such as "0-3,6"."""
    cores = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cores.update(range(int(first), int(last or first) + 1))
    return cores


def cpu_list(cores):
    return ",".join(str(c) for c in sorted(cores))


class Watching:
    """A phone watching the main stream live (the phone client tools/liveview
    runs), counting the frames it got as it goes."""

    def __init__(self, run):
        self.session = "sv" + secrets.token_hex(4)
        self.media = os.path.join(run.work, "liveview", self.session)
        os.makedirs(self.media)
        self.phone = Phone(run, self.session)
        self.counts = 0
        try:
            self.phone.login()
            self.phone.command({"cmd": "media", "dir": self.media, "whole_frames": True})
            self.phone.live(MAIN_STREAM, True)
        except BaseException:
            self.close()
            raise

    def frames(self, at_least=0, timeout=0.0):
        """Video frames got so far, once at least that many or the time is up."""
        self.phone.command({"cmd": "media_report", "pt": 96, "frames": at_least, "timeout": timeout, "keep": True})
        got = self.phone.event("media_count", self.counts, timeout + WAIT)
        self.counts += 1
        return got["frames"]

    def finish(self):
        """What the session got rebuilt: the problems found (empty: whole)."""
        self.phone.command({"cmd": "media_report", "pt": 96, "frames": 0, "timeout": 0})
        report = self.phone.event("media", timeout=120)
        clips = [v for v in report["video"] if v["file"].endswith(".h264")]
        bad = ["a clip could not be rebuilt: %s" % v["err"].strip()[-200:] for v in clips if not v["ok"]]
        if not sum(v["frames"] for v in clips if v["ok"]):
            bad.append("no whole video frame")
        for v in clips:
            if not v["ok"]:
                continue
            r = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                "stream=nb_read_frames", "-of", "csv=p=0", "-f", "h264", v["file"]],
                               capture_output=True, text=True, timeout=120)
            if r.returncode != 0 or not r.stdout.strip().split(",")[0].isdigit():
                bad.append("%s does not decode: %s" % (os.path.basename(v["file"]), r.stderr.strip()[-200:]))
        return bad

    def close(self):
        try:
            self.phone.command({"cmd": "disconnect"})
        finally:
            self.phone.close()
            shutil.rmtree(self.media, ignore_errors=True)


def timed_unlock(soak, journal):
    """One unlock as the soak's rounds send it, timed from the cloud's
    publish to the order on the line (ms); its lock states reported back."""
    run = soak.run
    run.doorsim_mark()
    run.mqtt.skip_to_end()
    sent = run.mqtt.pos
    ms = unlock_ms(run, journal, 0, WAIT)
    # The cloud's client may log the device's answer before its own record
    # of the publish: the reports are looked for from before the send.
    run.mqtt.pos = sent
    run.doorsim_expect(6, a=0)
    run.doorsim("unlocked 2")
    dp_report(run, 241, True)
    dp_report(run, 241, False)
    return ms


def starved_cpu(soak):
    """The device pinned to one core with a CPU hog beside it for
    --starve-seconds while a phone watches and unlocks go on, then the hog
    stopped and the device's cores given back."""
    t = soak.tallies["starve"]
    t.injected += 1
    seconds = soak.args.starve_seconds
    run = soak.run
    journal = Journal(run.path("logs/doorsim.log"))
    pid = device_pid(run)
    reboots = sum(1 for line in run.output() if line.startswith("device "))
    try:
        for _ in range(QUIET_UNLOCKS):
            soak.starve_ms["quiet"].append(timed_unlock(soak, journal))
            soak.unlocks_clean += 1
    except JourneyFailed as exc:
        soak.unlocks_cut += 1
        t.violation("an unlock before the hog: %s" % exc)
        return
    watching = Watching(run)
    try:
        starve(soak, t, seconds, pid, journal, watching)
    finally:
        watching.close()
    if sum(1 for line in run.output() if line.startswith("device ")) != reboots:
        t.violation("the device restarted while starved for %.0f s" % seconds)


def starve(soak, t, seconds, pid, journal, watching):
    try:
        watching.frames(RESUME_FRAMES, RESUME_WAIT)
    except JourneyFailed as exc:
        t.violation("the phone got no live video before the hog: %s" % exc)
        return
    before = thread_cpus(pid)
    frames = watching.frames()
    cores = before.get(pid) or set(os.sched_getaffinity(0))
    core = max(cores)
    applied = soak.applied_unlocks()
    load = soak.device_load()
    print("           the device on core %d with a CPU hog for %.0f s" % (core, seconds), flush=True)
    pin(pid, str(core))
    hog = subprocess.Popen(["stress-ng", "--cpu", "1", "--taskset", str(core), "--timeout", "%ds" % seconds,
                            "--quiet"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, start_new_session=True)
    began = time.monotonic()
    sent = 0
    try:
        pinned = {tid: c for tid, c in thread_cpus(pid).items() if c != {core}}
        if pinned:
            t.violation("threads %s not pinned to core %d" % (sorted(pinned), core))
        while time.monotonic() - began < seconds:
            sent += 1
            try:
                soak.starve_ms["starved"].append(timed_unlock(soak, journal))
                soak.unlocks_clean += 1
            except JourneyFailed as exc:
                soak.unlocks_cut += 1
                t.violation("an unlock %.0f s into the hog: %s" % (time.monotonic() - began, exc))
            time.sleep(STARVED_UNLOCK_GAP)
        try:
            _, err = hog.communicate(timeout=seconds + WAIT)
            check(hog.returncode == 0, "stress-ng ended with %d: %s" % (hog.returncode, err.decode().strip()[-200:]))
        except subprocess.TimeoutExpired:
            t.violation("stress-ng did not end within %.0f s" % (seconds + WAIT))
        except JourneyFailed as exc:
            t.violation(str(exc))
    finally:
        if hog.poll() is None:
            hog.kill()
            hog.wait()
        ended = time.monotonic()
        try:
            soak.starve_ms["frames"].append((watching.frames() - frames, ended - began))
        except JourneyFailed as exc:
            t.violation("the phone's session during the hog: %s" % exc)
        soak.fault_bounds(t, "starve", load, ended - began, "%.0f s starved" % seconds)
        try:
            pin(pid, cpu_list(cores))
        except subprocess.CalledProcessError as exc:
            t.violation("taskset could not give the device its cores back: %s" % exc.stderr.decode().strip())
    kept = {tid: c for tid, c in thread_cpus(pid).items() if c != cores}
    if kept:
        t.violation("threads %s still confined after the hog (cores %s, not %s)" % (
            sorted(kept), cpu_list(set.union(*kept.values())), cpu_list(cores)))
    orders = soak.applied_unlocks() - applied
    if orders != sent:
        t.violation("%d unlock orders on the line for %d unlocks sent while starved" % (orders, sent))
    try:
        at = watching.frames()
        got = watching.frames(at + RESUME_FRAMES, RESUME_WAIT)
        check(got >= at + RESUME_FRAMES, "%d frames in %.0f s after the hog (%d wanted)" % (
            got - at, RESUME_WAIT, RESUME_FRAMES))
        t.recovery.append(time.monotonic() - ended)
        for bad in watching.finish():
            t.violation("live view: " + bad)
    except JourneyFailed as exc:
        t.violation("live view did not resume: %s" % exc)


def starve_line(soak):
    """The table's line of the unlock's times (the cloud's publish to the
    order on the line), without the hog and with it."""
    parts = []
    for key, what in (("starved", "starved"), ("quiet", "without the hog")):
        ms = soak.starve_ms[key]
        parts.append("%s p50 %s / p95 %s ms (%d)" % (what, "-" if not ms else "%.0f" % pct(ms, 50),
                                                   "-" if not ms else "%.0f" % pct(ms, 95), len(ms)))
    frames = soak.starve_ms["frames"]
    if frames:
        parts.append("the phone got %s frames a second during the hog" % "/".join(
            "%.1f" % (n / seconds) for n, seconds in frames))
    return "starved CPU: unlock publish to order " + ", ".join(parts)
