#!/usr/bin/python3
"""The user journeys of the whole device, each against a run of its own
(`scripts/run --quiet --fresh`): the door-station simulator, mosquitto with
the cloud's MQTT client, the API double with its object store, ffprobe.

Usage: journeys.py NAME --bin PROGRAM --work-base DIR --cache DIR
Exit status 0 when the journey passed; the run's folder is kept otherwise.
"""
import argparse
import base64
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_harness import WAIT, JourneyFailed, Run, check  # noqa: E402
from journey_browser import journey_browser  # noqa: E402

# The device's own lines.
EXIT_LINE = "program exit abnormally!"
ONLINE = r"^intercom ready"
UNLOCK_OK = "Door Unlock OK"


def online(run):
    run.ready()
    run.device_log.wait_re(ONLINE, timeout=120)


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
def journey_stop(run):
    """SIGINT ends the run with status 0 within 20 s, nothing of it is left,
    and the device log ends with the exit line."""
    online(run)
    began = time.monotonic()
    rc = run.stop(20)
    check(rc == 0, "scripts/run ended with %r" % rc)
    check(time.monotonic() - began < 20, "the stop took too long")
    check("stopped" in run.output(), "no 'stopped' line")
    check(not run.left_behind(), "left behind: %r" % run.left_behind())
    lines = [line for line in run.device_log.lines() if line.strip()]
    check(lines and EXIT_LINE in lines[-1], "the device log ends with %r" % (lines[-1:],))


def journey_unlock(run):
    """Door 1, door 2 and the gate from data points: the orders reach the
    serial line, the controller's unlock-done gives "Door Unlock OK", and the
    lock states are reported true, then false."""
    online(run)
    run.doorsim_out.wait_re(r"^RX .* cmd=14\b")
    for dp, order, door in ((241, 6, 0), (242, 6, 1), (232, 8, None)):
        run.mqtt.skip_to_end()
        run.device_log.skip_to_end()
        dp_command(run, dp, True)
        if door is None:
            run.doorsim_expect(order)
        else:
            run.doorsim_expect(order, a=door)
        run.doorsim("unlocked 2")
        run.device_log.wait_re(UNLOCK_OK)
        dp_report(run, dp, True)
        dp_report(run, dp, False)


def journey_call(run):
    """The card reported present (data point 110 is 1). A call with a snapshot:
    acknowledged on the line, data point 239 "0",
    the picture in object storage as a 1280x720 JPEG named by the doorbell
    notification, and the snapshot file gone from the device root."""
    online(run)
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
    deadline = time.monotonic() + WAIT
    while os.path.exists(snap) and time.monotonic() < deadline:
        time.sleep(0.1)
    check(not os.path.exists(snap), "the snapshot file stayed in the device root")


def activations(run):
    return sum(1 for e in run.journal() if ((e.get("notes") or {}).get("api") or {}).get("a") == "ravu.device.active")


def journey_reboot(run):
    """A restart ordered by the cloud ends the device with the reboot status:
    the run restarts it ("device rebooted") and it is online again. A factory
    reset from the door station sends order 3 first; the device comes back
    unenrolled and enrols again."""
    online(run)
    run.doorsim_out.wait_re(r"^RX .* cmd=14\b")
    first = activations(run)
    check(first >= 1, "no activation on the first start")
    run.cloud_send({"op": "send", "protocol": 11, "data": {}, "type": "unactive"})
    run.wait_output("device rebooted", 1)
    run.device_log.wait_re(ONLINE, timeout=120)
    run.doorsim_out.wait_re(r"^RX .* cmd=14\b")
    run.doorsim("reset")
    run.doorsim_expect(3)
    run.wait_output("device rebooted", 2)
    run.device_log.wait_re(ONLINE, timeout=120)
    check(activations(run) > first, "the device did not enrol again after the factory reset")


JOURNEYS = {
    "reboot": journey_reboot,
    "stop": journey_stop,
    "unlock": journey_unlock,
    "call": journey_call,
    "browser": lambda run: journey_browser(run, online),
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("name", choices=sorted(JOURNEYS))
    ap.add_argument("--bin", required=True)
    ap.add_argument("--work-base", required=True)
    ap.add_argument("--cache", required=True)
    a = ap.parse_args()
    run = Run(a.name, a.bin, a.work_base, a.cache)
    ok = False
    try:
        JOURNEYS[a.name](run)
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
