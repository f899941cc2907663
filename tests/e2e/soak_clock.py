"""The soak's clock steps: the cloud's time answers (the API double's clock,
state "clock" of its "api" plugin) stepped forward and back by an hour, a
day and a year, and to 20 s before the signed 32-bit seconds end
(2038-01-19 03:14:08 UTC), then back to true time. The device takes its
clock from the stamp of each API answer; an order to fetch its schedules
(MQTT protocol 13) makes it ask within two of its 15 s rounds.

While stepped: the device's reports carry the cloud's time (their "t", as
the cloud's MQTT client decodes them); a weekly schedule set through the
cloud for a minute of the stepped clock fires once in that minute and never
again (the API double's journal of timer logs); a LAN command stamped with
the phone's true time is refused when the step is larger than the replay
window (600 s) and one stamped with the cloud's time is taken; the broker
restarted once: the device logs in over TLS again (the certificate's
validity is judged by the TLS library on the host's clock, never on the
device's own). After the step back the reports carry true time again (the
recovery) and a LAN command stamped with true time is taken. Throughout: no
restart, no tight loop (the CPU share and log rate of `fault_bounds`), and
the card's events stay listable (slice_tool.check_tree), each in the day
folder of its start, every finished one decodes.

Standard library only, with the soak's own readers.
"""
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import slice_tool  # noqa: E402
from run_harness import WAIT, JourneyFailed, check, wait_until  # noqa: E402

LAN_CLIENT = os.path.join(HERE, "..", "..", "tools", "appsim", "lan_client.py")
DAY = 86400
# The steps in turn; "2038": the cloud's time 20 s before the signed 32-bit
# seconds end, so the device's clock crosses that end while stepped (first:
# a short run with one step makes that one).
STEPS = ("2038", 3600, -3600, DAY, -DAY, 365 * DAY, -365 * DAY)
SIGNED_END = 1 << 31
# The device's clock follows the cloud's within this many seconds (the
# answer's round trip and the second a stamp is cut to).
CLOCK_SLACK = 3
# The replay window of stamped LAN and plain-MQTT commands around the synced clock.
REPLAY_WINDOW = 600
# After the order to fetch its schedules the device asks at its second
# 15 s round at most; then its clock is the cloud's with the next report.
CLOCK_BACK = 45.0
# The device checks its schedules every 15 s, the last check of a minute
# within it; its timer log reaches the cloud within this many seconds more.
SCHEDULE_ROUND = 15.0
TIMER_LOG_SLACK = 3.0
# A weekly schedule on every day of the week: any day it runs is due.
EVERY_DAY = 0x7F
SCHEDULE_DP = "101"
TIMER_LOG = "ravu.device.timer.log.upload"
TIMER_COUNT = "ravu.device.timer.count"


def offset_of(step, now=None):
    """The cloud's clock minus true time for a step."""
    if step == "2038":
        return SIGNED_END - 20 - int(time.time() if now is None else now)
    return step


def step_name(step):
    if step == "2038":
        return "to 20 s before 2038-01-19 03:14:08"
    sign = "+" if step > 0 else "-"
    n = abs(step)
    unit = {3600: "1 hour", DAY: "1 day", 365 * DAY: "1 year"}.get(n, "%d s" % n)
    return sign + unit


def calls(run, api, since):
    """The API double's journal entries of one API after seq since."""
    out = []
    for e in run.journal():
        notes = (e.get("notes") or {}).get("api") or {}
        if e.get("seq", 0) > since and notes.get("a") == api:
            out.append(e)
    return out


def last_seq(run):
    return max((e.get("seq", 0) for e in run.journal()), default=0)


class ClockSteps:
    def __init__(self, soak):
        self.soak = soak
        self.run = soak.run
        self.fetches = 0  # lastFetchTime of the schedules set: a new one each time
        self.followed = []  # seconds from the step's order to the device's clock on the cloud's

    # ---- readers
    def device_stamp(self):
        """The device's clock minus true time, from the "t" of its next
        reports (an unlock of the driver's journeys, which reports twice)."""
        run = self.run
        mark = len(run.mqtt.lines())
        self.soak.unlock()
        stamps = []
        for line in run.mqtt.lines()[mark:]:
            try:
                m = json.loads(line)
            except ValueError:
                continue
            doc = m.get("doc") or {}
            if m.get("kind") == "codec" and doc.get("protocol") == 4 and "241" in (doc.get("data") or {}).get(
                    "dps", {}) and isinstance(doc.get("t"), int):
                stamps.append(doc["t"] - m.get("at", time.time()))
        check(stamps, "no report of the unlock with its stamp")
        return stamps[-1]

    def follow(self, offset, what):
        """Reports until they carry the cloud's time (offset from true
        time); the seconds it took from now. The order to fetch schedules
        makes the device ask the cloud."""
        began = time.monotonic()
        off = [0.0]

        def followed():
            off[0] = self.device_stamp()
            return abs(off[0] - offset) <= CLOCK_SLACK
        # Each look is an unlock and its two reports: no pause between.
        wait_until(followed, CLOCK_BACK + WAIT, lambda: "%s: the device's reports are %+.0f s from true time, "
                   "not %+d, after %.0f s" % (what, off[0], offset, time.monotonic() - began), every=0)
        return time.monotonic() - began

    def lan_command(self, t):
        """A LAN command (type 7, data point 101 true) stamped t, as a phone
        sends it; its ret_code (0 taken, 1 refused)."""
        key = self.run.local_key()
        # Packed by the client in the version the device announces.
        step = {"pack": {"num": 41, "type": 7, "seq": 1, "t": t,
                         "data": json.dumps({"dps": {SCHEDULE_DP: True}}, separators=(",", ":"))}, "answer": 41}
        try:
            r = self.run.inside(["/usr/bin/python3", LAN_CLIENT, "exchange", "--host", self.soak_ip(),
                                 "--local-key", key, "--rows", json.dumps([step]),
                                 # the clock soak runs the device under the legacy "3.1"
                                 "--least", "3.1"],
                                timeout=120)
        except subprocess.TimeoutExpired:
            raise JourneyFailed("the LAN client did not finish within 120 s")
        out = [json.loads(l) for l in r.stdout.decode(errors="replace").splitlines() if l.startswith("{")]
        check(out and out[0]["frames"] and not out[0].get("error"),
              "no LAN answer: %s" % r.stdout.decode(errors="replace")[-300:])
        return [f for f in out[0]["frames"] if f[0] == 41][-1][2]

    def soak_ip(self):
        from soak import DEVICE_IP  # noqa: E402 - the soak's own constant, loaded by now
        return DEVICE_IP

    def lan_expect(self, t, taken, what):
        """A LAN command stamped t: taken or refused, as the window says."""
        ret = self.lan_command(t)
        if (ret == 0) != taken:
            raise JourneyFailed("%s: a LAN command stamped %+d s from the device's clock was %s" % (
                what, t - int(time.time()), "refused" if taken else "taken"))

    def events_in_their_days(self, dcim):
        """Each event's folder is the day of its start (the zone is +00:00)."""
        bad = []
        if not os.path.isdir(dcim):
            return bad
        tree = slice_tool.check_tree(dcim)
        bad += tree["errors"]
        for ev in tree["events"]:
            start = int(os.path.basename(ev["path"]).split("_")[0])
            day = time.strftime("%Y/%m/%d", time.gmtime(start))
            folder = os.path.relpath(os.path.dirname(ev["path"]), dcim)
            if folder != day:
                bad.append("event %s lies in %s, not in the day of its start %s" % (ev["name"], folder, day))
        return bad

    # ---- the scenario
    def set_schedules(self, timers):
        self.fetches += 1
        self.run.cloud_ctl("/ctl/state/jobs", {"timers": timers, "lastFetchTime": 1000 + self.fetches})
        self.run.cloud_send({"op": "send", "protocol": 13, "data": {}})

    def set_clock(self, offset):
        self.run.cloud_ctl("/ctl/state/api", {"clock": {"mode": "offset", "value": offset}})

    def step(self):
        soak, run = self.soak, self.run
        t, step = soak.injected("clock", STEPS)
        offset = offset_of(step)
        what = "the clock stepped %s" % step_name(step)
        print("           the cloud's clock steps %s (%+d s)" % (step_name(step), offset), flush=True)
        dcim = run.path("device-root/mnt/sdcard/DCIM")
        reboots = sum(1 for line in run.output() if line.startswith("device "))
        load = soak.device_load()
        began = time.monotonic()
        since = last_seq(run)
        # A weekly schedule for the stepped clock's minute that starts at
        # least 45 s after the step (the device asks within 30 s).
        due = (int(time.time() + offset + 45) // 60 + 1) * 60
        sid = "soak-clock-%d" % t.injected
        item = {"time": time.strftime("%H:%M", time.gmtime(due)), "loops": EVERY_DAY, "date": "",
                "dps": {SCHEDULE_DP: True}, "id": sid}
        try:
            self.set_clock(offset)
            # An empty set is still an order to fetch: the answer moves the clock.
            ordered = time.monotonic()
            self.set_schedules([] if soak.args.no_clock_schedule else [item])
            self.followed.append(self.follow(offset, what))
            print("           the device's clock followed in %.1f s" % self.followed[-1], flush=True)
            # Any answer of the cloud moves the clock (a start-up's calls
            # too), so the question for the schedules may come later: at the
            # device's second 15 s round after the order.
            wait_until(lambda: calls(run, TIMER_COUNT, since), max(1.0, ordered + CLOCK_BACK - time.monotonic()),
                       "%s: the device's question for its schedules" % what)
            # The replay window follows the device's clock.
            self.lan_expect(int(time.time()), abs(offset) <= REPLAY_WINDOW, what + ", true time")
            self.lan_expect(int(time.time()) + offset, True, what + ", the cloud's time")
            self.tls_again(t, what)
            if not soak.args.no_clock_schedule:
                self.schedule_once(t, sid, due, offset, since, what)
        except JourneyFailed as exc:
            t.violation(str(exc))
        # Back to true time: the device's clock is the cloud's on its next answer.
        back = time.monotonic()
        try:
            self.set_clock(0)
            self.set_schedules([])
            t.recovery.append(self.follow(0, what + " and back"))
            if t.recovery[-1] > CLOCK_BACK:
                t.violation("%s: the device's clock was back %.1f s after the cloud's (allowed %.0f s)" % (
                    what, t.recovery[-1], CLOCK_BACK))
            self.lan_expect(int(time.time()), True, what + " and back, true time")
        except JourneyFailed as exc:
            t.violation("back from %s: %s" % (step_name(step), exc))
        soak.fault_bounds(t, "clock", load, time.monotonic() - began, what)
        if time.monotonic() - back > CLOCK_BACK + WAIT:
            t.violation("%s: %.0f s to come back" % (what, time.monotonic() - back))
        if sum(1 for line in run.output() if line.startswith("device ")) != reboots:
            t.violation("the device restarted while %s" % what)
        for bad in self.events_in_their_days(dcim):
            t.violation("card: " + bad)
        from soak import closed_events_bad  # noqa: E402
        for bad in closed_events_bad(dcim, soak.played):
            t.violation("recording: " + bad)

    def tls_again(self, t, what):
        """The broker restarted: the device logs in over TLS again, its
        clock stepped (the certificate's validity is the TLS library's, on
        the host's clock)."""
        soak, run = self.soak, self.run
        client = run.device_id()
        soak.fail_cnt += 2
        allowed = 10.0 + soak.fail_cnt
        soak.broker_log.skip_to_end()
        soak.stop_broker()
        soak.start_broker(run.path("broker/mosquitto.conf"))
        began = time.monotonic()
        soak.broker_log.wait(lambda l: "New client connected" in l and (" as %s " % client) in l, allowed + WAIT,
                             "the device's TLS login (%s)" % what)
        soak.broker_log.wait(lambda l: ("Received SUBSCRIBE from %s" % client) in l, WAIT,
                             "the device's subscription (%s)" % what)
        if time.monotonic() - began > allowed:
            t.violation("%s: the device logged in %.0f s after the broker (allowed %.0f s)" % (
                what, time.monotonic() - began, allowed))
        wait_until(soak.cloud_subscribed, WAIT, "the cloud's subscription")

    def schedule_once(self, t, sid, due, offset, since, what):
        """The schedule's log reaches the cloud once, stamped in its minute,
        and no second one comes until the minute is over."""
        def fired():
            return [e for e in calls(self.run, TIMER_LOG, since)
                    if ((e.get("notes") or {}).get("api") or {}).get("body", {}).get("id") == sid]
        wait = due + 60 - (time.time() + offset) + SCHEDULE_ROUND + WAIT
        wait_until(fired, max(1.0, wait), "%s: the schedule due at %s of the stepped clock" % (
            what, time.strftime("%Y-%m-%d %H:%M", time.gmtime(due))))
        # Past the minute (its last check lies within it) and the log's way.
        time.sleep(max(0.0, due + 60 + TIMER_LOG_SLACK - (time.time() + offset)))
        logs = fired()
        stamps = [((e.get("notes") or {}).get("api") or {}).get("body", {}).get("time") for e in logs]
        if len(logs) != 1:
            t.violation("%s: the schedule due at %s ran %d times: %r" % (
                what, time.strftime("%H:%M", time.gmtime(due)), len(logs), stamps))
        for s in stamps:
            if not isinstance(s, int) or not due <= s < due + 60:
                t.violation("%s: the schedule's log is stamped %r, outside its minute %d" % (what, s, due))


def clock_step(soak):
    if not hasattr(soak, "clock_steps"):
        soak.clock_steps = ClockSteps(soak)
    soak.clock_steps.step()
