#!/usr/bin/python3
"""The user journeys of the whole device, each against a run of its own
(`scripts/run --quiet --fresh`): the door-station simulator, mosquitto with
the cloud's MQTT client, the API double with its object store, the
streaming-gateway double, ffprobe.

Usage: journeys.py NAME --bin PROGRAM --work-base DIR --cache DIR [--chroot]
Exit status 0 when the journey passed; the run's folder is kept otherwise.
--chroot: as root inside a chroot, where the kernel grants no user namespace
(chroot_root.py).
"""
import argparse
import base64
import json
import os
import re
import secrets
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import audioop  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import slice_tool  # noqa: E402

from run_harness import REPO, WAIT, JourneyFailed, Run, check, wait_until  # noqa: E402
from phone_session import MAIN_STREAM, Phone  # noqa: E402
import p2p_media  # noqa: E402
from journey_browser import journey_browser  # noqa: E402
from journey_talk import journey_talk  # noqa: E402
from journey_web import journey_web  # noqa: E402
from journey_upgrade import journey_upgrade, journey_upgrade_hostile  # noqa: E402
from journey_outage import journey_offer_outage  # noqa: E402
from hostile import Hostile  # noqa: E402
import chroot_root  # noqa: E402

# A decode of a recorded stream by ffprobe: about 4 CPU-s, but beside other
# journeys on a loaded host it took past 60 s. Only a hung decode ends at this.
DECODE_WAIT = 300

# The device's own lines: the text of a record's line "[...][file:line] text".
EXIT_LINE = "program exit on SIGTERM"  # scripts/run stops the device with SIGTERM
ONLINE = r"\] intercom ready$"
UNLOCK_OK = r"\] Door Unlock OK$"
GATE_UNLOCK_OK = r"\] Gate Unlock OK$"


def online(run, timeout=120):
    run.ready()
    run.device_log.wait_re(ONLINE, timeout=timeout)


def dp_report(run, dp, value, timeout=WAIT):
    """The next protocol-4 report of dp with that value, as the cloud decoded it."""
    key = str(dp)

    def is_it(m):
        doc = m.get("doc") or {}
        return m.get("kind") == "codec" and doc.get("protocol") == 4 and doc["data"]["dps"].get(key) == value
    return run.cloud_wait(is_it, timeout, "report %s=%r" % (key, value))


def dp_command(run, dp, value):
    run.cloud_send({"op": "send", "protocol": 5, "data": {"dps": {str(dp): value}}})


# ---------------------------------------------------------------- journeys
def check_stopped(run, rc, began):
    """The run ended with status 0 within 20 s of its signal, printed
    "stopped", left nothing of run/pids, and the device log ends with the
    plain exit line ("program exit on SIGTERM"), no abnormal one, each of its
    lines of the record form; the command FIFOs are gone."""
    check(rc == 0, "scripts/run ended with %r" % rc)
    check(time.monotonic() - began < 20, "the stop took too long")
    check("stopped" in run.output_to_end(), "no 'stopped' line")
    check(not run.left_behind(), "left behind: %r" % run.left_behind())
    lines = [line for line in run.device_log.lines() if line.strip()]
    check(lines and lines[-1].endswith("] " + EXIT_LINE), "the device log ends with %r" % (lines[-1:],))
    check(not any("abnormal" in line for line in lines), "a clean stop logged an abnormal exit")
    check_record_lines(run, 0, "a run to its stop")
    # A late command must not wait for a reader that is gone: the FIFOs go
    # with the run (a write then fails, or makes a plain file, at once).
    fifos = [name for name in ("cloud.in", "doorsim.in", "gateway.in") if os.path.lexists(os.path.join(run.work, name))]
    check(not fifos, "the command FIFOs stayed after the stop: %s" % fifos)


def journey_stop(run):
    """SIGINT ends the run cleanly."""
    online(run)
    began = time.monotonic()
    check_stopped(run, run.stop(20), began)


def journey_sigterm_live(run):
    """SIGTERM while a phone watches live ends the run as cleanly as SIGINT,
    and the phone is told that its session ended: it waits on nothing, and
    its own hang-up afterwards goes nowhere without holding it up."""
    online(run)
    phone = Phone(run, "term1")
    try:
        phone.login()
        phone.command({"cmd": "media", "dir": os.path.join(run.work, "phone")})
        phone.cmd(6, 0, [0, 0], 31)
        phone.command({"cmd": "media_report", "pt": 96, "frames": 10, "keep": True, "timeout": 40})
        check(phone.event("media_count", timeout=60)["frames"] >= 10, "no live video before the stop")
        began = time.monotonic()
        os.kill(run.proc.pid, signal.SIGTERM)
        try:
            rc = run.proc.wait(20)
        except subprocess.TimeoutExpired:
            rc = None
        check_stopped(run, rc, began)
        # The device's "disconnect" is queued as its engine closes; a stop that
        # closes the signalling queue first drops it, so it is looked for but
        # not required: what matters is that the phone is not held up.
        try:
            phone.event("disconnect", timeout=5)
        except JourneyFailed:
            print("the device's disconnect did not reach the phone before the stop")
        phone.command({"cmd": "disconnect"})
    finally:
        closing = time.monotonic()
        phone.close()
    check(time.monotonic() - closing < 5, "the phone's close hung")


def journey_unlock(run):
    """Door 1, door 2 and the gate from data points: the orders reach the
    serial line, the controller's unlock-done gives "Door Unlock OK", and the
    lock states are reported true, then false."""
    online(run)
    run.doorsim_out.wait_re(r"^RX .* cmd=14\b")
    for dp, order, door in ((241, 6, 0), (242, 6, 1), (232, 8, None)):
        unlock(run, dp, order, door)


def unlock(run, dp, order, door):
    """One unlock data point: its order on the line (for that door, None: the
    gate's, no door argument), "Door Unlock OK" ("Gate Unlock OK") once the
    controller is done, the state reported true, then false."""
    run.mqtt.skip_to_end()
    run.device_log.skip_to_end()
    run.doorsim_mark()
    dp_command(run, dp, True)
    if door is None:
        run.doorsim_expect(order)
        # The station answers a gate's order with its gate report: a door's
        # report would show the door last ordered open.
        run.doorsim("gate-unlocked")
        run.device_log.wait_re(GATE_UNLOCK_OK)
    else:
        run.doorsim_expect(order, a=door)
        run.doorsim("unlocked 2")
        run.device_log.wait_re(UNLOCK_OK)
    dp_report(run, dp, True)
    dp_report(run, dp, False)


def station_unlock(run, dp):
    """The station reports a door open by itself, as a person types at the
    simulator's prompt: the door of the last unlock order (dp) is reported
    open, then locked when the station's time is up."""
    run.mqtt.skip_to_end()
    run.device_log.skip_to_end()
    run.doorsim("unlocked 1")
    run.device_log.wait_re(UNLOCK_OK)
    dp_report(run, dp, True)
    dp_report(run, dp, False)


# The data points that open something: (data point, its order, the door the
# order names with the current door 0, None for the gate's order).
OPENING_DPS = ((241, 6, 0), (242, 6, 1), (148, 6, 0), (232, 8, None))
# Everything but a boolean true; none of it may open anything.
NOT_TRUE = (False, 0, 1, "true", None, {}, [], {"v": True}, [True])


def next_opening(run, what):
    """(order, door) of the next opening order (6 or 8) on the serial line."""
    line = run.doorsim_out.wait(lambda l: re.match(r"^RX .* cmd=(6|8) ", l) is not None, WAIT, what)
    m = re.search(r" cmd=(\d+) v=\d+,(\d+),", line)
    return int(m.group(1)), int(m.group(2))


def journey_unlock_only_true(run):
    """The unlock journey, then a table over every data point that opens a door
    or the gate: a value other than a boolean true opens nothing, true opens
    once. Each refused value is followed by a true for another door (its own
    order) and that order must be the next opening order on the line: the
    device takes the commands in order, so an opening by the refused value
    would come first."""
    journey_unlock(run)
    station_unlock(run, 242)
    for dp, order, door in OPENING_DPS:
        marker = 242 if door == 0 else 241
        want = (6, 1 if marker == 242 else 0)
        for value in NOT_TRUE:
            run.doorsim_out.skip_to_end()
            dp_command(run, dp, value)
            dp_command(run, marker, True)
            got = next_opening(run, "the order of %d=true after %d=%s" % (marker, dp, json.dumps(value)))
            check(got == want, "%d=%s opened: order %r came before that of %d=true" % (
                dp, json.dumps(value), got, marker))
        run.doorsim_out.skip_to_end()
        dp_command(run, dp, True)
        got = next_opening(run, "the order of %d=true" % dp)
        check(got[0] == order and (door is None or got[1] == door),
              "%d=true gave order %r, expected %d for door %r" % (dp, got, order, door))


def journey_call(run, online_timeout=120):
    """The card reported present (data point 110 is 1). A call with a snapshot:
    acknowledged on the line, data point 239 "0",
    the picture in object storage as a 1280x720 JPEG named by the doorbell
    notification, and the snapshot file gone from the device root."""
    online(run, online_timeout)
    # The device root's card: present and writable.
    dp_report(run, 110, 1)
    run.doorsim_out.wait_re(r"^RX .* cmd=14\b")
    run.mqtt.skip_to_end()
    run.doorsim("call 0")
    run.doorsim_expect(5, a=0, c="seq")
    run.doorsim("snapshot")
    run.doorsim_expect(25, c="seq")
    dp_report(run, 239, "0")
    note = run.cloud_wait(lambda m: (m.get("doc") or {}).get("protocol") == 4 and "154" in m["doc"]["data"]["dps"],
                          90, "data point 154")
    url = base64.b64decode(note["doc"]["data"]["dps"]["154"]).decode()
    objects = run.cloud_ctl("/ctl/storage/objects")
    named = [k for k in objects if k.split("/", 1)[-1] and ("/" + k.split("/", 1)[-1]) in url]
    check(named, "no stored object named by the notification (%s; %s)" % (url.split("?")[0], list(objects)))
    body = base64.b64decode(objects[named[0]]["b64"])
    with tempfile.NamedTemporaryFile(suffix=".jpg") as f:
        f.write(body)
        f.flush()
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height",
                                "-of", "json", f.name], capture_output=True, text=True)
    streams = json.loads(probe.stdout or "{}").get("streams", [])
    check(streams and (streams[0]["codec_name"], streams[0]["width"], streams[0]["height"]) == ("mjpeg", 1280, 720),
          "ffprobe: %s %s" % (probe.stdout, probe.stderr))
    snap = run.path("device-root/dev/demo_snapshot.jpg")
    wait_until(lambda: not os.path.exists(snap), WAIT, "the snapshot file's removal from the device root", every=0.1)


def threads_named(run, name):
    """Threads of the device program by that name (0 between two of its lives)."""
    try:
        with open(run.path("device.pid")) as f:
            pid = int(f.read().split()[0])
        tids = os.listdir("/proc/%d/task" % pid)
    except (OSError, ValueError, IndexError):
        return 0
    n = 0
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                n += f.read().strip() == name
        except OSError:
            pass  # a thread ending now
    return n


def journey_call_outage(run, calls=5):
    """The object store holds every upload (the cloud takes no picture) while
    the door station calls five times: the device keeps one picture sender
    ("doorbell_pic", with at most one snapshot thread beside it) instead of
    a thread per call. Once the store takes uploads again, a call's picture
    is stored and the picture threads end."""
    online(run)
    run.doorsim_out.wait_re(r"^RX .* cmd=14\b")
    run.cloud_ctl("/ctl/storage/gate", {"hold": True})
    most = 0
    try:
        for _ in range(calls):
            run.doorsim("call 0")
            run.doorsim_expect(5, a=0, c="seq")
            run.doorsim("snapshot")
            run.doorsim_expect(25, c="seq")
            # The snapshot thread's second and the picture's read.
            until = time.monotonic() + 3
            while time.monotonic() < until:
                most = max(most, threads_named(run, "doorbell_pic"))
                time.sleep(0.1)
        print("doorbell_pic threads at once, at most: %d for %d calls" % (most, calls), flush=True)
        gate = run.cloud_ctl("/ctl/storage/gate")
        check(gate.get("waiting", 0) >= 1, "no upload waits at the held store: %s" % gate)
        check(most <= 2, "%d doorbell_pic threads at once for %d calls" % (most, calls))
    finally:
        run.cloud_ctl("/ctl/storage/gate", {"hold": False})
    objects = []

    def stored_and_done():
        nonlocal objects
        objects = run.cloud_ctl("/ctl/storage/objects")
        return objects and threads_named(run, "doorbell_pic") == 0

    wait_until(stored_and_done, 180, lambda: "within 180 s of the store's return: %d pictures stored, "
               "%d picture threads left" % (len(objects), threads_named(run, "doorbell_pic")), every=0.5)


def activations(run):
    return api_calls(run, "ravu.device.active")


# A line of the device log, whichever writer logged it (the log manager, the
# P2P library's logger), has the one line form
# "[MM-DD hh:mm:ss-- LABEL Level][file:line] text" ("hh:mm:ss:ms" in place of
# "hh:mm:ss--" when milliseconds are asked for).
RECORD_LINE = re.compile(r"^\[\d\d-\d\d \d\d:\d\d:\d\d(:\d{1,3}|--) [^ \]\[]+ "
                         r"(Err|Warn|Notice|Info|Debug|Trace)\]\[[^\]\[]+:\d+\] ")
# An error line of that form.
ERROR_LINE = re.compile(r"^\[\d\d-\d\d [^\]]* Err\]\[")


def check_record_lines(run, since, what):
    """Every line of the device log from line `since` on has the one form."""
    others = [line for line in run.device_log.lines()[since:] if not RECORD_LINE.match(line)]
    check(not others, "%s: %d lines of the device log are not of the record form: %s"
          % (what, len(others), "\n".join(repr(line[:160]) for line in others[:10])))


def api_calls(run, api):
    return sum(1 for e in run.journal() if ((e.get("notes") or {}).get("api") or {}).get("a") == api)


def check_no_error_line(run, since, schedules_before, what):
    """A start on its normal path logs no error line, and each of its lines
    has the record form: from the log line `since` on until its last step,
    the schedules asked of the cloud (the count's call after schedules_before
    calls)."""
    wait_until(lambda: api_calls(run, "ravu.device.timer.count") > schedules_before, WAIT,
               "%s: the schedules asked" % what, every=0.1)
    errors = [line for line in run.device_log.lines()[since:] if ERROR_LINE.match(line)]
    check(not errors, "%s logged %d error lines: %s" % (what, len(errors), "\n".join(errors[:10])))
    check_record_lines(run, since, what)


def journey_reboot(run):
    """A restart ordered by the cloud ends the device with the reboot status:
    the run restarts it ("device rebooted") and it is online again. A factory
    reset from the door station sends order 3 first; the device comes back
    unenrolled and enrols again. The simulator takes only an order 3 sent after
    its reset event, not the one of the cloud's unactivation. The factory start
    and the start after the reset log no error line."""
    online(run)
    run.doorsim_out.wait_re(r"^RX .* cmd=14\b")
    check_no_error_line(run, 0, 0, "a factory start")
    first = activations(run)
    check(first >= 1, "no activation on the first start")
    run.cloud_send({"op": "send", "protocol": 11, "data": {}, "type": "unactive"})
    run.wait_output("device rebooted", 1)
    run.device_log.wait_re(ONLINE, timeout=120)
    run.doorsim_out.wait_re(r"^RX .* cmd=14\b")
    reset_at = len(run.device_log.lines())
    schedules = api_calls(run, "ravu.device.timer.count")
    run.doorsim("reset")
    run.doorsim_expect(3)
    run.wait_output("device rebooted", 2)
    run.device_log.wait_re(ONLINE, timeout=120)
    check(activations(run) > first, "the device did not enrol again after the factory reset")
    check_no_error_line(run, reset_at, schedules, "a factory reset")
    check_record_lines(run, 0, "three starts")


def journey_replay(run):
    """The cloud offers its broker only without TLS. The unlock journey passes;
    an unlock whose capture is sent again opens the door once, one stamped an
    hour ago opens nothing, and each refusal is one line of the device log."""
    journey_unlock(run)
    stamp = int(time.time())
    unlock = {"op": "send", "protocol": 5, "data": {"dps": {"241": True}}, "t": stamp}
    run.doorsim_mark()
    run.device_log.skip_to_end()
    run.cloud_send(unlock)
    run.cloud_send(unlock)
    run.doorsim_expect(6, a=0)
    run.doorsim_command("expect-none 6 2000", WAIT)
    run.device_log.wait_re(r"command refused: a repeat of one taken before \(time %d\)" % stamp)
    run.cloud_send(dict(unlock, t=stamp - 3600))
    run.doorsim_command("expect-none 6 2000", WAIT)
    run.device_log.wait_re(r"command refused: time %d is -36\d\d s from the clock" % (stamp - 3600))


def journey_hostile(run, only=None):
    """The rows of hostile_rows.json through every outside interface, each
    with its outcome and the invariants after it (hostile.py); then a phone
    watches live and door 1 opens from data point 241. Every row is played
    (a failed one does not stop the rest) and the failed are listed."""
    online(run)
    run.doorsim_out.wait_re(r"^RX .* cmd=14\b")
    hostile = Hostile(run, lives=True)
    failed = hostile.play_all(only or os.environ.get("RAVU_HOSTILE_ROWS"))
    print("hostile rows: %s" % hostile.summary(), flush=True)
    # One program through the journey: a life for each start the rows made
    # themselves (a power cut), none the device began on its own.
    lives = sum(1 for name, _ in run.pids() if name == "device")
    check(lives == 1 + hostile.restarts, "%d lives of the device program where the rows began %d"
          % (lives, 1 + hostile.restarts))
    check(run.alive(), "the run ended during the rows: %s" % "; ".join("%s: %s" % (r["name"], why)
                                                                     for r, why in failed[:3]))
    # Offers the rows made hold session slots until their connect time runs
    # out (the design's session limit): the phone comes once they are gone.
    live = re.compile(r"rtc session (\d+) (created|destroyed)")

    def sessions_open():
        open_now = set()
        for line in run.device_log.lines():
            m = live.search(line)
            if m:
                (open_now.add if m.group(2) == "created" else open_now.discard)(m.group(1))
        return open_now

    wait_until(lambda: not sessions_open(), 300,
               lambda: "the rows' sessions were never freed: %s" % sorted(sessions_open()), every=0.5)
    phone = Phone(run, "hostile1")
    try:
        phone.login()
        phone.command({"cmd": "media", "dir": os.path.join(run.work, "phone")})
        phone.live(MAIN_STREAM, audio=False)
        phone.command({"cmd": "media_report", "pt": 96, "frames": 25, "keep": True, "timeout": 40})
        check(phone.event("media_count", timeout=60)["frames"] >= 25, "no live view after the rows")
        phone.command({"cmd": "disconnect"})
    finally:
        phone.close()
    unlock(run, 241, 6, 0)
    check(not failed, "%d hostile rows failed: %s" % (len(failed), ", ".join(r["name"] for r, _ in failed)))


def frame_looks(path):
    """Per decoded frame of an H.264 file: (key frame, mean luma), by ffprobe
    and ffmpeg's signalstats."""
    try:
        probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "frame=key_frame,width,height:frame_tags=lavfi.signalstats.YAVG", "-of", "json",
                                "-f", "lavfi", "movie=%s:f=h264,signalstats" % path], capture_output=True, text=True,
                               timeout=DECODE_WAIT)
    except subprocess.TimeoutExpired:
        check(False, "ffprobe did not finish %s within %d s" % (path, DECODE_WAIT))
    frames = json.loads(probe.stdout or "{}").get("frames", [])
    check(frames, "ffprobe decoded nothing of %s: %s" % (path, probe.stderr[-300:]))
    sizes = {(f["width"], f["height"]) for f in frames}
    check(sizes == {(1280, 720)}, "decoded sizes %r" % sizes)
    return [(f["key_frame"] == 1, float(f["tags"]["lavfi.signalstats.YAVG"])) for f in frames]


def check_black_then_pattern(path):
    """About 1.25 s of black (25 frames a second), then the test pattern from a key frame."""
    looks = frame_looks(path)
    black = 0
    while black < len(looks) and looks[black][1] < 20:
        black += 1
    # The phone's first frame can come late on a loaded host, so only part of the
    # black second may reach it; never more than the black the device makes.
    check(0.2 <= black / 25.0 <= 2.0, "%d black frames first (%r)" % (black, looks[:3]))
    check(black + 25 <= len(looks), "only %d frames after the black ones" % (len(looks) - black))
    check(looks[black][0], "the pattern does not start with a key frame")
    check(all(y > 20 for _, y in looks[black:]), "black frames within the pattern")


def check_pcm_run(got, fixture, frame=640):
    """Each received frame is a piece of the looped fixture, in order."""
    check(len(got) >= 10 * frame and len(got) % frame == 0, "%d bytes of live audio" % len(got))
    looped = fixture + fixture[:frame]
    at = looped.find(got[:frame])
    check(at >= 0, "the first audio frame is not the fixture's")
    for off in range(0, len(got), frame):
        check(got[off:off + frame] in looped, "audio frame at %d is not the fixture's" % off)


def device_ulaw2lin(ulaw):
    """audioop.ulaw2lin of the bytes, with the device's own expansion of the
    two zero codes (0xFF as +2, 0x7F as -2, where audioop gives 0)."""
    pcm = bytearray(audioop.ulaw2lin(ulaw, 2))
    for i, code in enumerate(ulaw):
        if code in (0xFF, 0x7F):
            pcm[2 * i:2 * i + 2] = (2 if code == 0xFF else -2).to_bytes(2, "little", signed=True)
    return bytes(pcm)


LIVEVIEW = os.path.join(REPO, "tools", "liveview")


def probe(path, entries):
    r = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries", entries, "-of", "json", path],
                       capture_output=True, text=True)
    streams = json.loads(r.stdout or "{}").get("streams", [])
    check(streams, "ffprobe read nothing of %s: %s" % (path, r.stderr[-300:]))
    return streams[0]


def check_liveview(run):
    """tools/liveview as a person runs it from outside the run: 4 s of the
    main stream that ffprobe decodes as 1280x720 H.264 without an error, as
    many frames as the tool said, the audio beside it
    as 8 kHz PCM; --browser gives the page's address or says it is off."""
    out = os.path.join(run.work, "watched", "live.h264")
    os.makedirs(os.path.dirname(out))
    r = subprocess.run([LIVEVIEW, "--phone", "--out", out, "--seconds", "4", "--work", run.work],
                       capture_output=True, text=True, timeout=300)
    print(r.stdout + r.stderr, end="", flush=True)
    check(r.returncode == 0, "tools/liveview ended with %d" % r.returncode)
    check(("video: %s," % out) in r.stdout and "audio: " in r.stdout, "tools/liveview said: %r" % r.stdout)
    video = probe(out, "stream=codec_name,width,height,nb_read_frames")
    check((video["codec_name"], video["width"], video["height"]) == ("h264", 1280, 720), "video: %r" % video)
    check(int(video["nb_read_frames"]) >= 50, "%s frames in 4 s" % video["nb_read_frames"])
    said = re.search(r"video: .*, (\d+) frames ", r.stdout)
    check(said and int(said.group(1)) == int(video["nb_read_frames"]),
          "tools/liveview counted %s frames, the file holds %s" % (said and said.group(1), video["nb_read_frames"]))
    decoded = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", out, "-f", "null", "-"],
                             capture_output=True, text=True, timeout=120)
    check(decoded.returncode == 0 and not decoded.stderr.strip(), "ffmpeg on the file: %r" % decoded.stderr[-300:])
    audio = probe(out[:-len(".h264")] + ".wav", "stream=codec_name,sample_rate,duration")
    check((audio["codec_name"], audio["sample_rate"]) == ("pcm_s16le", "8000") and float(audio["duration"]) >= 2,
          "audio: %r" % audio)
    r = subprocess.run([LIVEVIEW, "--browser", "--work", run.work], capture_output=True, text=True, timeout=60)
    try:
        with open(run.path("web.url")) as f:
            url = f.read().strip()
    except FileNotFoundError:
        url = ""
    if url:
        check((r.returncode, r.stdout.strip()) == (0, url), "--browser: %r" % r)
    else:
        check(r.returncode == 1 and "the page is off" in r.stderr, "--browser without a page: %r" % r)


def wait_played(run, heard):
    """Until the PCM came out of the emulated audio output whole."""
    played = run.path("device-root/tmp/mpi_ao0_0.pcm")

    def whole():
        try:
            with open(played, "rb") as f:
                return heard in f.read()
        except FileNotFoundError:
            return False

    wait_until(whole, WAIT, "the tone out of the audio output whole", every=0.1)


def journey_live(run, relayed=False, phone_args=(), liveview=False):
    """Live view with two-way audio through mosquitto and ICE: order 18 with
    the current door, the main stream as black then the pattern, the PCM
    fixture as audio, the talkback tone out of the audio output, order 16 at
    the close. Relayed: the same with both ends given coturn and the phone
    with its relayed address only (no STUN, no host candidates), so every
    packet of the session passes coturn. With liveview, tools/liveview
    watches after that (check_liveview)."""
    online(run)
    run.doorsim_out.wait_re(r"^RX .* cmd=14\b")
    out = os.path.join(run.work, "phone")
    extra = list(phone_args)
    if relayed:
        turn = "192.0.2.1:3478"
        extra = ["--stun", "", "--turn", turn, "--device-turn", turn, "--relay-only"]
    phone = Phone(run, "live1", extra)
    try:
        phone.login()
        phone.command({"cmd": "media", "dir": out})
        # The channel word 4 asks for the main stream (the default clarity is the sub stream).
        phone.cmd(6, 0, [4, 0], 31)
        phone.cmd(6, 0, [4, 4], 32)  # and its audio
        run.doorsim_expect(18, a=0)
        phone.command({"cmd": "media_report", "pt": 96, "frames": 90, "timeout": 40})
        rep = phone.event("media", timeout=60)
        check(rep["bad"] == 0, "%d bad media records" % rep["bad"])
        video = rep["video"]
        check(video and all(v["ok"] for v in video), "the video could not be rebuilt: %r" % video)
        check(len(video) == 1, "more than one video clip: %r" % video)
        check_black_then_pattern(video[0]["file"])
        with open(os.path.join(out, "pt99.raw"), "rb") as f:
            got = f.read()
        with open(run.path("device-root/res/emu/8000_mono.pcm"), "rb") as f:
            check_pcm_run(got, f.read())
        # Talkback: the speaker first, then a u-law tone at real pace.
        replies = phone.cmd(8, 0, [0, 0], 41, replies=2)
        check(replies == ["0000000001000000", "0000000003000000"], "talkback start: %r" % replies)
        phone.command({"cmd": "talk", "req": 41, "frames": 25, "size": 320})
        phone.event("talked", timeout=30)
        with open(os.path.join(out, "talk.ulaw"), "rb") as f:
            wait_played(run, device_ulaw2lin(f.read()))
        phone.command({"cmd": "disconnect"})
        run.doorsim_expect(16, a=0)
    finally:
        phone.close()
    if liveview:
        check_liveview(run)


def journey_arm(run):
    """The 32-bit ARM device under qemu-user (scripts/run --arm): online, a
    call with a snapshot, door 1 unlocked from its data point, and 5 s of the
    main stream to a phone, which ffprobe decodes whole. Emulated, the
    device's start and its TLS handshakes take longer: its limits are wider."""
    journey_call(run, online_timeout=300)
    unlock(run, 241, 6, 0)
    out = os.path.join(run.work, "phone")
    phone = Phone(run, "arm1")
    try:
        phone.login()
        phone.command({"cmd": "media", "dir": out})
        phone.cmd(6, 0, [4, 0], 31)  # the main stream
        run.doorsim_expect(18, a=0)
        seconds = 5
        phone.command({"cmd": "media_report", "pt": 96, "frames": 25 * seconds, "timeout": 120})
        rep = phone.event("media", timeout=180)
        check(rep["bad"] == 0, "%d bad media records" % rep["bad"])
        video = rep["video"]
        check(video and all(v["ok"] for v in video), "the video could not be rebuilt: %r" % video)
        looks = [look for v in video for look in frame_looks(v["file"])]
        check(len(looks) >= 25 * seconds, "ffprobe decoded %d frames, not %d s of video" % (len(looks), seconds))
        phone.command({"cmd": "disconnect"})
        run.doorsim_expect(16, a=0)
    finally:
        phone.close()


RELAY = "192.0.2.1:7443"


def relay_token(run):
    """A fresh relay token of one session, handed to the relay double as the
    cloud hands one to the relay servers."""
    token = "rs%s:phone:%s" % (secrets.token_hex(6), secrets.token_hex(16))
    with open(run.path("relay/tokens"), "a") as f:
        f.write(token + "\n")
    return token


def journey_live_relay(run, proto):
    """The live journey with no ICE at all: the phone offers only a relay
    token over TCP or UDP, so both ends reach each other through the relay
    double alone. Its transcript shows both ends' handshakes passing every
    check and completing over that protocol, and datagrams forwarded each way."""
    run.ready()
    token = relay_token(run)
    journey_live(run, phone_args=["--relay", proto, "--relay-server", RELAY, "--relay-token", token])
    sid = token.split(":")[0]
    with open(run.path("relay/transcript.jsonl")) as f:
        events = [json.loads(line) for line in f]
    ends = {e["client_type"]: e["conn"] for e in events
            if e.get("ev") == "stream" and e.get("sid") == sid and e.get("proto") == proto}
    check(set(ends) == {0, 1}, "relay ends in stream over %s: %r" % (proto, ends))
    failed = [e for e in events if e.get("ev") == "check" and e.get("conn") in ends.values() and not e["ok"]]
    check(not failed, "relay checks failed: %r" % failed[:3])
    for client_type, conn in ends.items():
        n = sum(1 for e in events if e.get("ev") == "data" and e.get("conn") == conn)
        check(n >= 100, "%d datagrams from relay end %d" % (n, client_type))


def card_records(dcim):
    """Every record on the card, in order: (event dir, type, ts ms, data), by
    the independent slice reader."""
    out = []
    for root, dirs, files in sorted(os.walk(dcim)):
        dirs.sort()
        if not slice_tool.EVENT_RE.match(os.path.basename(root)):
            continue
        for _n, name in slice_tool.slices_of(root):
            recs, _tail = slice_tool.read_records(os.path.join(root, name))
            out += [(root, typ, ts, data) for typ, ts, _pts, data in recs]
    return out


def words(hex_text):
    raw = bytes.fromhex(hex_text)
    return [int.from_bytes(raw[i:i + 4], "little") for i in range(0, len(raw) - 3, 4)]


def journey_sd(run):
    """Continuous recording to the card from data points; the phone client
    finds it by month and day, plays a range that decodes in ffmpeg, and
    downloads it byte for byte as the slice reader reads the card."""
    online(run)
    dp_report(run, 110, 1)
    run.doorsim_out.wait_re(r"^RX .* cmd=14\b")
    dp_command(run, 150, True)
    dp_command(run, 151, "2")  # continuous: the second name of the enum (the first is events only)
    dcim = run.path("device-root/mnt/sdcard/DCIM")
    recs, video = [], []

    def twenty_seconds():
        nonlocal recs, video
        recs = card_records(dcim) if os.path.isdir(dcim) else []
        video = [r for r in recs if r[1] in (0, 1) and r[0] == (recs[0][0] if recs else None)]
        return len(video) > 1 and video[-1][2] - video[0][2] >= 20000

    wait_until(twenty_seconds, 90, lambda: "no 20 s of recording on the card (%d records)" % len(recs), every=0.5)
    # The event still being recorded: named by its start, length 0 while open.
    event = video[0][0]
    start = int(os.path.basename(event).split("_")[0])
    y, m, d = (int(p) for p in event.split(os.sep)[-4:-1])
    out = os.path.join(run.work, "phone")
    phone = Phone(run, "sd1")
    try:
        phone.login()
        phone.command({"cmd": "media", "dir": out})
        month = words(phone.cmd(3, 0, [0, y, m, d], 61)[0])
        check(month[1:3] == [y, m] and month[3] >> d & 1, "month query: %r" % month)
        day = words(phone.cmd(3, 1, [0, y, m, d], 62)[0])
        frags = [day[i:i + 3] for i in range(5, 5 + 3 * day[4], 3)]
        frag = [f for f in frags if f[1] == start]
        check(frag and frag[0][2] >= start + 20, "day query %r lacks the event of %d" % (day, start))
        end = frag[0][2]
        # Playback from 2 s into the event, stopped after 50 frames.
        phone.cmd(7, 0, [0, 0, start, end, start + 2], 63)
        phone.command({"cmd": "media_report", "pt": 96, "frames": 50, "keep": True, "timeout": 40})
        check(phone.event("media_count", timeout=60)["frames"] >= 50, "fewer than 50 frames played")
        phone.cmd(7, 0, [0, 3], 64)
        phone.command({"cmd": "media_report", "pt": 96, "quiet_ms": 700, "timeout": 20})
        rep = phone.event("media", timeout=60)
        played = rep["video"]
        check(played and all(v["ok"] for v in played), "the playback could not be rebuilt: %r" % played)
        for v in played:
            dec = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                  "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", "-f", "h264",
                                  v["file"]], capture_output=True, text=True)
            check(dec.returncode == 0 and not dec.stderr.strip() and int(dec.stdout.split(",")[0]) >= 25,
                  "ffprobe on the playback: %s %s" % (dec.stdout, dec.stderr[-300:]))
        # The download of the event as far as it was recorded: a run of the
        # records the slice reader finds in it from the first, byte for byte.
        phone.cmd(11, 0, [0, 0, start, end], 65)
        phone.command({"cmd": "notices", "n": 1, "timeout": 60})
        done = phone.event("notice", timeout=90)
        check(done["low"] == 1 and done["hex"].endswith("03000000"), "download status: %r" % done)
        card = [r for r in card_records(dcim) if r[0] == event]
        phone.command({"cmd": "download_wait", "frames": len(card), "timeout": 5})
        got = phone.event("download", timeout=60)["frames"]
        whole = [r for r in card if r[2] < (start + 20) * 1000]
        check(len(got) >= len(whole), "%d frames downloaded, the first 20 s have %d" % (len(got), len(whole)))
        check([(g[0], g[1], g[2]) for g in got] == [(r[1], len(r[3]), r[2]) for r in card[:len(got)]],
              "the downloaded heads are not the card's records")
        with open(os.path.join(out, "download.bin"), "rb") as f:
            check(f.read() == b"".join(r[3] for r in card[:len(got)]), "the downloaded bytes differ from the card's")
    finally:
        phone.close()


def gateway_stats(run, pred, what, timeout=WAIT):
    """The gateway double's stats once pred holds for them."""
    st = {}

    def held():
        nonlocal st
        st = run.gateway_command({"op": "stats"})
        return pred(st)

    wait_until(held, timeout, lambda: "%s: %s" % (what, json.dumps(st)[:800]), every=0.2)
    return st


def session_of(st, stream):
    return st["session"].get(str(stream), {"frames": 0, "keys": 0, "seconds": 0.0})


def count_of(st, stream):
    return st["counts"].get(str(stream), 0)


def first_vcl_nal(data):
    """The type of the first picture NAL unit (1 to 5) of an Annex B stream."""
    at = 0
    while True:
        at = data.find(b"\0\0\1", at)
        if at < 0 or at + 3 >= len(data):
            return None
        nal = data[at + 3] & 0x1F
        if 1 <= nal <= 5:
            return nal
        at += 3


def check_next_online(run, want):
    line = run.device_log.wait_re(r"\] online num \d+$")
    check(line.endswith("] online num %d" % want), "%r where the online count should be %d" % (line, want))


def journey_gateway(run):
    """The cloud's streaming order over MQTT (protocol 312, module "wg")
    while a phone watches live: the device connects to the gateway double,
    both sides authenticate, at least 5 s of the main stream and audio
    arrive with every trailer good; the main stream as written decodes as
    1280x720 from an IDR and the audio is the fixture's. SET_CONFIG takes the
    video off and on again (back from an I-frame), AUDIO_CTRL switches the
    speaker, a talkback burst comes out of the audio output, and the stop
    order ends the stream: "streaming stop" reaches the application, the
    online count goes back, and the phone keeps its stream."""
    online(run)
    run.doorsim_out.wait_re(r"^RX .* cmd=14\b")
    gw = run.gateway_fixture()
    out = os.path.join(run.work, "phone")
    phone = Phone(run, "gw1")
    reports = 0

    def phone_frames(at_least):
        nonlocal reports
        phone.command({"cmd": "media_report", "pt": 96, "frames": at_least, "keep": True, "timeout": 40})
        reports += 1
        n = phone.event("media_count", reports - 1, timeout=60)["frames"]
        check(n >= at_least, "the phone's stream stalled at %d frames (%d wanted)" % (n, at_least))
        return n

    try:
        phone.login()
        phone.command({"cmd": "media", "dir": out})
        phone.cmd(6, 0, [4, 0], 31)
        run.doorsim_expect(18, a=0)
        seen = phone_frames(25)

        # The order, the connection and the authentication both ways.
        run.cloud_send({"op": "gateway", "type": "start", "streamType": 3})
        run.device_log.wait_re(r"connect to gateway\.test:%d$" % gw["port"])
        run.device_log.wait_re(r"connect success, ready to start auth")
        run.device_log.wait_re(r"check server sign PASS")
        run.device_log.wait_re(r"auth complete, 200 OK")
        run.device_log.wait_re(r"\] streaming start type 3$")
        check_next_online(run, 2)
        for step in ("request", "ack"):
            auth = run.gateway_wait(lambda m, s=step: m.get("event") == "auth" and m.get("step") == s,
                                    what="auth " + step)
            check(auth["ok"], "the device's auth %s failed the gateway's checks: %r" % (step, auth))

        # At least 5 s of the main stream and audio, every frame good.
        st = gateway_stats(run, lambda s: session_of(s, 2)["seconds"] >= 5 and session_of(s, 1)["seconds"] >= 5,
                           "5 s of main video and audio")
        check(st["bad"] == 0, "frames failed the gateway's checks: %r" % st["bad_examples"])
        check(set(st["counts"]) == {"1", "2"}, "streams other than main and audio: %r" % st["counts"])
        check(st["firsts"][-1].get("2") == 1, "the main stream did not begin with an I-frame: %r" % st["firsts"])
        check(all(st["order_ok"].values()), "frames out of order: %r" % st["order_ok"])

        # SET_CONFIG: audio only, so the video stops while the audio goes on ...
        run.gateway_command({"op": "set_config", "streamType": 1})
        run.device_log.wait_re(r"set streamType to 1$")
        audio = count_of(st, 1)
        st = gateway_stats(run, lambda s: count_of(s, 1) >= audio + 25, "audio after the video went off")
        video, audio = count_of(st, 2), count_of(st, 1)
        st = gateway_stats(run, lambda s: count_of(s, 1) >= audio + 50, "audio without video")
        check(count_of(st, 2) == video, "%d video frames after SET_CONFIG 1" % (count_of(st, 2) - video))
        # ... and back on, from an I-frame.
        run.gateway_command({"op": "mark"})
        run.gateway_command({"op": "set_config", "streamType": 3})
        run.device_log.wait_re(r"set streamType to 3$")
        st = gateway_stats(run, lambda s: count_of(s, 2) >= video + 25, "video after SET_CONFIG 3")
        check(st["firsts"][-1].get("2") == 1, "the video came back without an I-frame: %r" % st["firsts"])

        # AUDIO_CTRL: the speaker on; a talkback burst out of the audio output; off.
        run.doorsim_mark()
        run.gateway_command({"op": "audio_ctrl", "status": 1,
                             "codec": {"codecType": 105, "sample": 8000, "dateBit": 16, "channels": 1}})
        run.device_log.wait_re(r"set speaker\.\.\.1$")
        run.device_log.wait_re(r"\] enable speaker 1$")
        run.doorsim_expect(10, a=0)
        tone = b"".join(p2p_media.tone_ulaw(25, 320))
        talked = run.gateway_command({"op": "talkback", "hex": tone.hex(), "chunk": 320, "rate": 25}, timeout=90)
        check(talked["frames"] == 25, "the gateway sent %r talkback frames" % talked["frames"])
        wait_played(run, device_ulaw2lin(tone))
        run.gateway_command({"op": "audio_ctrl", "status": 0})
        run.device_log.wait_re(r"set speaker\.\.\.0$")
        run.device_log.wait_re(r"\] enable speaker 0$")

        # What the gateway wrote: H.264 from an IDR at 1280x720, the fixture's audio.
        # The first 50 frames: the file grows while the stream goes on, and a
        # decoder slower than the stream would never reach its end.
        main = run.path("gateway/main.h264")
        try:
            probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-read_intervals", "%+#50",
                                    "-show_entries", "frame=key_frame,width,height", "-of", "json", "-f", "h264",
                                    main], capture_output=True, text=True, timeout=DECODE_WAIT)
        except subprocess.TimeoutExpired:
            check(False, "ffprobe did not finish the first frames of %s within %d s" % (main, DECODE_WAIT))
        frames = json.loads(probe.stdout or "{}").get("frames", [])
        check(len(frames) == 50, "ffprobe decoded %d frames of %s: %s" % (len(frames), main, probe.stderr[-300:]))
        check({(f["width"], f["height"]) for f in frames} == {(1280, 720)}, "decoded sizes of %s" % main)
        check(frames[0]["key_frame"] == 1, "ffprobe: the first frame is no key frame")
        with open(main, "rb") as f:
            check(first_vcl_nal(f.read(1 << 20)) == 5, "the main stream does not begin with an IDR")
        with open(run.path("gateway/audio.pcm"), "rb") as f:
            got = f.read()
        with open(run.path("device-root/res/emu/8000_mono.pcm"), "rb") as f:
            check_pcm_run(got, f.read())
        # The phone's stream went on while the gateway's did.
        seen = phone_frames(seen + 100)

        # The stop order ends the stream; the phone keeps watching.
        run.doorsim_mark()
        run.cloud_send({"op": "gateway", "type": "stop"})
        run.device_log.wait_re(r"receive session stop request: %s" % gw["sessionId"])
        run.device_log.wait_re(r"\] streaming stop type 3$")
        check_next_online(run, 1)
        run.gateway_wait(lambda m: m.get("event") == "closed", what="the connection's close")
        final = run.gateway_command({"op": "stats"})
        check(final["bad"] == 0, "frames failed the gateway's checks: %r" % final["bad_examples"])
        phone_frames(seen + 50)
        run.doorsim_command("expect-none 16 3000", WAIT)
        check(not any(json.loads(l).get("event") == "connect" for l in run.gateway.lines()[run.gateway.pos:]
                      if l.startswith("{")), "the device connected again after the stop")
        phone.command({"cmd": "disconnect"})
        run.doorsim_expect(16, a=0)
    finally:
        phone.close()
    print("gateway report: %d frames, %d with good trailers, %d bad; main %d frames (%d I) over %.1f s, "
          "audio %d frames over %.1f s; %d video frames and %d of audio in all" % (
              final["frames"], final["good"], final["bad"], session_of(final, 2)["frames"],
              session_of(final, 2)["keys"], session_of(final, 2)["seconds"], session_of(final, 1)["frames"],
              session_of(final, 1)["seconds"], count_of(final, 2), count_of(final, 1)), flush=True)


JOURNEYS = {
    "reboot": journey_reboot,
    "replay": journey_replay,
    "stop": journey_stop,
    "sigterm_live": journey_sigterm_live,
    "unlock": journey_unlock_only_true,
    "call": journey_call,
    "live": lambda run: journey_live(run, liveview=True),
    "live_turn": lambda run: journey_live(run, relayed=True),
    "live_relay_tcp": lambda run: journey_live_relay(run, "tcp"),
    "live_relay_udp": lambda run: journey_live_relay(run, "udp"),
    "call_outage": journey_call_outage,
    "sd": journey_sd,
    "browser": lambda run: journey_browser(run, online),
    "web": lambda run: journey_web(run, online),
    "talk": lambda run: journey_talk(run, online),
    "gateway": journey_gateway,
    "arm": journey_arm,
    "hostile": journey_hostile,
    "upgrade": lambda run: journey_upgrade(run, online, unlock),
    "upgrade_hostile": lambda run: journey_upgrade_hostile(run, online, unlock),
    "offer_outage": lambda run: journey_offer_outage(run, online),
}


# Journeys whose run differs from the usual one.
# The hostile rows' upgrade offer comes from the jobs double; their LAN rows
# are those of the legacy setting "3.1" (stamps, the floor, key holders by
# signed frames), whose residual risk docs/security.md names.
RUN_ARGS = {"replay": ["--plain-mqtt"], "hostile": ["--plain-mqtt", "--jobs", "--lan-version", "3.1"], "arm": ["--arm"],
            "upgrade": ["--jobs"], "upgrade_hostile": ["--jobs"]}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("name", choices=sorted(JOURNEYS))
    ap.add_argument("--bin", required=True)
    ap.add_argument("--work-base", required=True)
    ap.add_argument("--cache", required=True)
    ap.add_argument("--artefacts", default="", help="folder for what a journey keeps (screenshots)")
    ap.add_argument("--chroot", action="store_true", help="as root in a chroot, without user namespaces")
    a = ap.parse_args()
    if a.chroot and not chroot_root.inside():
        return chroot_root.reexec([os.path.abspath(sys.argv[0])] + sys.argv[1:])
    if a.chroot:
        try:
            chroot_root.check_no_user_namespace()
        except JourneyFailed as exc:
            print("journey %s FAILED: %s" % (a.name, exc), flush=True)
            return 1
    run = Run(a.name, a.bin, a.work_base, a.cache, RUN_ARGS.get(a.name, ()))
    run.artefacts = a.artefacts
    ok = False
    try:
        JOURNEYS[a.name](run)
        if a.chroot:
            chroot_root.check_plain_namespaces(run)
        if run.proc.poll() is None:
            rc = run.stop(20)
            check(rc == 0, "scripts/run ended with %r after the journey" % rc)
            check(not run.left_behind(), "left behind: %r" % run.left_behind())
        ok = True
        print("journey %s passed" % a.name, flush=True)
    except JourneyFailed as exc:
        print("journey %s FAILED: %s" % (a.name, exc), flush=True)
    finally:
        if not ok:
            run.stop(20)
            run.kill_all()
        run.finish(ok)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
