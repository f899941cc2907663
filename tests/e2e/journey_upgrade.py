"""The firmware upgrade on the whole device (scripts/run --jobs): the API
double's offer (cloud_jobs.py), the image from the double's file server
("/files/" of api.test), the MQTT channel's upgrade order (protocol 15), and
scripts/run playing the board (the marker makes it kill the program as a
power cycle would; the next start takes the marker and the image as the
flashing does).

- `upgrade`: offer, download, HMAC check, image and marker stored, the
  board's restart, no second download of the same offer by the new life's
  silent check, and an unlock after it that opens.
- `upgrade_hostile`: bad offers, each a row: an image longer and shorter than
  offered, a wrong HMAC, a cut connection, an offer naming another host, and a
  name with path characters. After each: the same device process (no reboot),
  no second download of that offer, nothing written past the offered size
  (the image file is watched while the row runs), and the next unlock opens.
  Then an offer with a wrong HMAC stands over a window
  (RAVU_UPGRADE_WINDOW seconds, default 90) after a power cycle: the device
  starts at most twice and every unlock of the window opens.

Standard library only; nothing is shared with the device code.
"""
import base64
import os
import re
import secrets
import signal
import threading
import time

from run_harness import WAIT, JourneyFailed, check, wait_until

IMAGE = "device-root/dev/KT770_rootfs.bin"
MARKER = "device-root/UpgradeStart"
ONLINE = r"\] intercom ready$"
BRIDGE_STARTED = r"^RX .* cmd=14\b"
UPGRADE_API = ("ravu.device.upgrade.get", "ravu.device.upgrade.silent.get")
# The device's own lines of a failed upgrade: services started again (or
# never stopped: the host did not answer with the image), or the reboot.
RESUMED = r"upgrade failed: .*, (services started again|nothing was stopped)"
REBOOTING = r"upgrade failed: .*, rebooting"
# The host answered with the offered size: only now are the doors held.
LINK_TAKEN = r"upgrade to .*: the host answered, services stopped for the image"
# The download's floor rate (the device's defaults: settings
# upgrade.download_grace_s and upgrade.download_floor_bps).
FLOOR_GRACE_S = 30
FLOOR_BPS = 32768
# One network wait of the download (a header or a read) beyond the floor's
# due time, and the services' start again.
NET_WAIT_S = 10
RESUME_S = 10


def device_pid(run, other_than=None, timeout=WAIT):
    """The program's process id from device.pid (rewritten at each start: an
    empty read is the moment of its rewrite); with other_than, once it names
    another process."""
    def new_pid():
        try:
            with open(run.path("device.pid")) as f:
                pid = int(f.read().split()[0])
            return pid if pid != other_than else None
        except (OSError, ValueError, IndexError):
            return None

    return wait_until(new_pid, timeout, "a new program in device.pid")


def starts(run):
    """Lives of the device program so far (a "device" line of pids each)."""
    return sum(1 for name, _ in run.pids() if name == "device")


def api_name(entry):
    return ((entry.get("notes") or {}).get("api") or {}).get("a")


def last_seq(run):
    j = run.journal()
    return j[-1]["seq"] if j else 0


def wait_api(run, name, after_seq, timeout=WAIT):
    """The first call of the API after journal entry after_seq."""
    def call():
        return next((e for e in run.journal() if e["seq"] > after_seq and api_name(e) == name), None)

    return wait_until(call, timeout, "a %s call" % name, every=0.2)


def downloads(run, after_seq=0):
    """Downloads begun after journal entry after_seq, as the cloud saw them:
    the device reports status 2 (downloading) once at the start of each (a
    download's range requests, its fallback to one whole GET and its retries
    after a cut are one download)."""
    n = 0
    for e in run.journal():
        api = (e.get("notes") or {}).get("api") or {}
        if e["seq"] > after_seq and api.get("a") == "ravu.device.upgrade.status.update":
            n += (api.get("body") or {}).get("upgradeStatus") == 2
    return n


def offer(run, name, data, version, **extra):
    """The image under the file server's "/files/<name>" and the double's
    offer of it; extra members of the offer (cloud_jobs.py) as given."""
    path = run.path("cloud/files/" + name)
    with open(path, "wb") as f:
        f.write(data)
    up = {"url": "https://api.test/files/" + name, "file": path, "version": version, "type": 0,
          "size_text": None, "hmac_near": None, "omit": None, "hmac_case": None, "httpsUrl": None}
    up.update(extra)
    run.cloud_ctl("/ctl/state/jobs", {"upgrade": up})
    return path


def order_upgrade(run):
    """The cloud's upgrade order over MQTT: the device asks for the offer."""
    run.cloud_send({"op": "send", "protocol": 15, "data": {"firmwareType": 0}})


class SizeWatch:
    """The largest size the image file reached while watched: a reader of
    its size as fast as the file system answers, beside the run."""

    def __init__(self, path):
        self.path = path
        self.most = 0
        self.seen = False
        self.stop_flag = threading.Event()
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def _watch(self):
        while not self.stop_flag.is_set():
            try:
                size = os.stat(self.path).st_size
                self.seen = True
                self.most = max(self.most, size)
            except FileNotFoundError:
                pass
            self.stop_flag.wait(0.002)

    def stop(self):
        self.stop_flag.set()
        self.thread.join()
        return self.most


def online_after_start(run):
    run.device_log.wait_re(ONLINE, timeout=180)
    run.doorsim_out.wait_re(BRIDGE_STARTED)


def journey_upgrade(run, online, unlock):
    """Offer, download, check, marker, the board's restart, no second
    download of the same offer, an unlock that opens. Prints its time."""
    began = time.monotonic()
    online(run)
    run.doorsim_out.wait_re(BRIDGE_STARTED)
    # The first silent check (15 s after activation) found no offer: the
    # only download is the one the cloud orders.
    wait_api(run, "ravu.device.upgrade.silent.get", 0, timeout=120)
    pid = device_pid(run)
    data = secrets.token_bytes(300 * 1024 + 7)
    offer(run, "fw-good.bin", data, "9.1.0")
    run.device_log.skip_to_end()
    order_upgrade(run)
    run.device_log.wait_re(r"upgrade to 9\.1\.0, %d bytes" % len(data))
    run.device_log.wait_re(r"file hmac check success")
    run.device_log.wait_re(r"upgrade image stored, marker /UpgradeStart created")
    run.wait_output("device power cycle after the upgrade marker")
    run.wait_output("device flashed")
    flashed = last_seq(run)
    device_pid(run, other_than=pid)
    check(not os.path.exists(run.path(MARKER)) and not os.path.exists(run.path(IMAGE)),
          "the flashing left the marker or the image")
    online_after_start(run)
    # The new life's silent check is offered the same image: it is not taken.
    wait_api(run, "ravu.device.upgrade.silent.get", flashed, timeout=120)
    unlock(run, 241, 6, 0)
    check(downloads(run) == 1, "the same offer was downloaded %d times" % downloads(run))
    taken = [line for line in run.device_log.lines() if re.search(r"upgrade to 9\.1\.0,", line)]
    check(len(taken) == 1, "the same offer was taken %d times" % len(taken))
    check(starts(run) == 2, "%d starts of the device for one upgrade" % starts(run))
    print("upgrade journey: %.0f s" % (time.monotonic() - began), flush=True)


# name, file size, offer members, expected outcome.
# "size" is the offered size (the file's own when None).
def hostile_rows():
    big = secrets.token_bytes(64 * 1024)
    small = secrets.token_bytes(1000)
    return [
        # A host that ignores ranges sends the whole 64 KiB for an offer of 1000.
        {"name": "longer", "data": big, "size": 1000, "ranges": "none"},
        {"name": "shorter", "data": small, "size": 64 * 1024},
        {"name": "hmac", "data": big, "extra": {"hmac_near": "last_char"}},
        # The body is cut (and the connection reset) after 20 000 bytes, each time.
        {"name": "cut", "data": big, "cut": 20000},
        # A name of the run that reaches the same server, whose certificate is
        # not made out to it.
        {"name": "host", "data": big, "url": "https://gateway.test/files/fw-host.bin"},
        # Path characters in the version and in the file's name.
        {"name": "path", "data": big, "version": "../DeviceInfo/evil",
         "url": "https://api.test/files/..%2F..%2Fcloud%2Ffixture.json"},
    ]


def play_row(run, row, unlock, n):
    name = "fw-%s.bin" % row["name"]
    version = row.get("version", "9.2.%d" % n)
    extra = dict(row.get("extra", {}))
    if row.get("size") is not None:
        extra["size_text"] = str(row["size"])
    if row.get("url"):
        extra["url"] = row["url"]
    offered = row["size"] if row.get("size") is not None else len(row["data"])
    offer(run, name, row["data"], version, **extra)
    run.cloud_ctl("/ctl/state/files", {"ranges": row.get("ranges", "bytes")})
    if row.get("cut"):
        run.cloud_ctl("/ctl/script", {"match": {"path": "/files/" + name}, "times": 0,
                                      "answer": {"status": 200, "body_b64": base64.b64encode(row["data"]).decode(),
                                                 "faults": {"cut_after": row["cut"], "reset": True}}})
    pid = device_pid(run)
    seq = last_seq(run)
    run.device_log.skip_to_end()
    before = run.device_log.pos
    watch = SizeWatch(run.path(IMAGE))
    try:
        order_upgrade(run)
        run.device_log.wait_re(r"upgrade to .*, %d bytes" % offered)
        # A download retries a refused connection 20 times, 5 s apart.
        line = run.device_log.wait(lambda l: re.search(RESUMED, l) or re.search(REBOOTING, l) or
                                   "upgrade image stored" in l, 180, "the end of the row's upgrade")
    finally:
        most = watch.stop()
    new = run.device_log.lines()[before:]
    run.cloud_ctl("/ctl/state/files", {"ranges": "bytes"})
    bad = []
    if not re.search(RESUMED, line):
        bad.append("ended with %r" % line)
    if device_pid(run) != pid:
        bad.append("the device program restarted")
    if most > offered:
        bad.append("%d bytes written for an offer of %d" % (most, offered))
    if any("invalid percent" in l for l in new):
        bad.append("progress past 100")
    if os.path.exists(run.path(IMAGE)) or os.path.exists(run.path(MARKER)):
        bad.append("the image or the marker stayed")
    for root, dirs, files in os.walk(run.path("device-root")):
        if "evil" in files or "evil" in dirs:
            bad.append("a file named by the offer's version: %s" % root)
    if not bad:
        # The next unlock opens, and the offer was downloaded once.
        unlock(run, 241, 6, 0)
        got = downloads(run, seq)
        if got > 1:
            bad.append("downloaded %d times" % got)
    return bad, most


def power_cycle(run, while_off=None):
    """The power cut of scripts/soak: power-off written, the program killed,
    the file removed once the run saw the cut (and while_off, when given,
    has looked at the device root); the program of before."""
    cuts = sum(1 for line in run.output() if line == "device power cut")
    pid = device_pid(run)
    open(run.path("power-off"), "w").close()
    try:
        os.kill(pid, signal.SIGKILL)
        run.wait_output("device power cut", cuts + 1)
        if while_off is not None:
            while_off()
    finally:
        os.unlink(run.path("power-off"))
    run.wait_output("device power on", cuts + 1)
    return pid


def journey_upgrade_hostile(run, online, unlock):
    online(run)
    run.doorsim_out.wait_re(BRIDGE_STARTED)
    wait_api(run, "ravu.device.upgrade.silent.get", 0, timeout=120)
    failed = []
    only = os.environ.get("RAVU_UPGRADE_ROWS")
    for n, row in enumerate(hostile_rows()):
        if only and not re.search(only, row["name"]):
            continue
        bad, most = play_row(run, row, unlock, n)
        print("row %s: %s (image at most %d bytes)" % (row["name"], "; ".join(bad) or "passed", most), flush=True)
        if bad:
            failed.append("%s: %s" % (row["name"], "; ".join(bad)))
    if not only or re.search(only, "slow"):
        slow_hosts(run, unlock, failed)
    if not only or re.search(only, "power"):
        power_cut_mid_body(run, failed)
    standing_offer(run, unlock, failed)
    check(not failed, "upgrade rows failed: " + " | ".join(failed))


def script_file(run, name, data, faults):
    """Every GET of "/files/<name>" answered 200 with data and the faults."""
    run.cloud_ctl("/ctl/script", {"match": {"path": "/files/" + name}, "times": 0,
                                  "answer": {"status": 200, "headers": [["Accept-Ranges", "bytes"]],
                                             "body_b64": base64.b64encode(data).decode(), "faults": faults}})


def new_line(run, before, pattern):
    """The first device log line after position before that matches, or None."""
    for line in run.device_log.lines()[before:]:
        if re.search(pattern, line):
            return line
    return None


def script_answers(run, name, data, answers):
    """GETs of "/files/<name>" answered in turn: answers is a list of
    (times, headers, faults), each answer 200 with data (0 times: every
    later GET)."""
    for times, headers, faults in answers:
        run.cloud_ctl("/ctl/script", {"match": {"path": "/files/" + name}, "times": times,
                                      "answer": {"status": 200, "headers": [["Accept-Ranges", "bytes"]] + headers,
                                                 "body_b64": base64.b64encode(data).decode(), "faults": faults}})


def padded_head(size, length):
    """A header field that makes the answer's head (status line, Accept-Ranges,
    the field, Content-Length of length, the empty line) size bytes long."""
    bare = "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nX-Pad: \r\nContent-Length: %d\r\n\r\n" % length
    return [["X-Pad", "p" * (size - len(bare))]]


def slow_hosts(run, unlock, failed):
    """File hosts too slow for the floor rate: one that never answers, one
    that cuts each answer a few hundred bytes into its body, one that
    trickles 2,000 bytes every 8 s; and hosts that spend their time before a
    body, each read within its own 10 s wait: the first answer's head
    trickled a byte every 8 s, some of the image then an answer that never
    comes (a stall between answers), some of the image then a head of 4,095
    bytes (all the header buffer takes) at 100 bytes every 5 s. Each download
    ends well before its 20 tries would; the doors are held only from the
    host's first bytes of the image to the services' start again, no longer
    than the floor allows (its grace, or the offered size at the floor rate,
    plus one network wait); unlocks made while the host has sent none of the
    image all open. Prints the figures, the doors' held time among them."""
    data = secrets.token_bytes(64 * 1024)
    allowed = max(FLOOR_GRACE_S, len(data) / FLOOR_BPS) + NET_WAIT_S + RESUME_S
    trickle = list(range(2000, len(data) + 200, 2000))
    first_part = [(1, [], {"cut_after": 30000, "reset": True})]
    rows = [
        {"what": "never answers", "faults": {"hold_ms": 600000}, "image": False, "unlocks": True},
        {"what": "cuts each answer", "cut": 600},
        {"what": "trickles 2,000 bytes / 8 s", "faults": {"split": trickle, "pause_ms": 8000}},
        {"what": "trickles its head, a byte / 8 s", "image": False, "unlocks": True,
         "answers": [(0, [], {"split": list(range(1, 200)), "pause_ms": 8000})]},
        {"what": "stalls between answers",
         "answers": first_part + [(0, [], {"hold_ms": 600000})]},
        {"what": "a head of 4,095 bytes at 100 bytes / 5 s",
         "answers": first_part + [(0, padded_head(4095, len(data)),
                                   {"split": list(range(100, 4095, 100)), "pause_ms": 5000})]},
    ]
    for n, row in enumerate(rows):
        what = row["what"]
        faults = row.get("faults")
        name = "fw-slow%d.bin" % n
        offer(run, name, data, "9.4.%d" % n)
        if faults is not None:
            script_file(run, name, data, faults)
        if row.get("answers"):
            script_answers(run, name, data, row["answers"])
        run.cloud_ctl("/ctl/state/files", {"ranges": "bytes", "cut_after": row.get("cut")})
        pid = device_pid(run)
        seq = last_seq(run)
        run.device_log.skip_to_end()
        before = run.device_log.pos
        order_upgrade(run)
        run.device_log.wait_re(r"upgrade to 9\.4\.%d, %d bytes" % (n, len(data)))
        began = time.monotonic()
        taken_at = None
        opened = 0
        bad = []
        while True:
            end = new_line(run, before, RESUMED) or new_line(run, before, REBOOTING)
            if taken_at is None and new_line(run, before, LINK_TAKEN):
                taken_at = time.monotonic()
            if end:
                break
            if time.monotonic() - began > 300:
                bad.append("no end within 300 s")
                break
            if taken_at is None and not bad and row.get("unlocks"):
                # The host has sent none of the image: the doors are usable.
                try:
                    unlock(run, 241, 6, 0)
                    opened += 1
                except JourneyFailed as exc:
                    if new_line(run, before, LINK_TAKEN) is None:
                        bad.append("an unlock while the host sent none of the image: %s" % exc)
            else:
                time.sleep(0.1)
        ended = time.monotonic()
        run.cloud_ctl("/ctl/state/files", {"ranges": "bytes", "cut_after": None})
        held = ended - taken_at if taken_at is not None else 0.0
        slow = new_line(run, before, r"download given up: ")
        print("slow host %s: ended after %.1f s, doors held %.1f s (allowed %.0f s), %d unlocks opened "
              "meanwhile, %d requests; %s" % (what, ended - began, held, allowed, opened,
                                               sum(1 for e in run.journal() if e["seq"] > seq and
                                                   e.get("target", "").startswith("/files/" + name)),
                                               (slow or "no floor line").strip()), flush=True)
        if end and not re.search(RESUMED, end):
            bad.append("ended with %r" % end)
        if slow is None:
            bad.append("not given up for its rate")
        if ended - began > allowed:
            bad.append("the download lasted %.1f s, the floor allows %.0f s" % (ended - began, allowed))
        if held > allowed:
            bad.append("doors held %.1f s, the floor allows %.0f s" % (held, allowed))
        if row.get("image", True) is False:
            if taken_at is not None:
                bad.append("the doors were held for a host that sent none of the image")
            if row.get("unlocks") and opened == 0:
                bad.append("no unlock made while the host sent none of the image")
        elif taken_at is None:
            bad.append("the host's first bytes did not take the link")
        if device_pid(run) != pid:
            bad.append("the device program restarted")
        if not bad:
            unlock(run, 241, 6, 0)
        print("row slow %s: %s" % (what, "; ".join(bad) or "passed"), flush=True)
        if bad:
            failed.append("slow %s: %s" % (what, "; ".join(bad)))


def power_cut_mid_body(run, failed):
    """The power is cut (the program killed) while the host holds the image
    half sent. The try was written before the download: the new life's
    silent check, offered the same image, does not fetch it before its
    back-off, and the partial image is removed at the start."""
    data = secrets.token_bytes(64 * 1024)
    name = "fw-power.bin"
    offer(run, name, data, "9.5.0")
    script_file(run, name, data, {"split": [30000], "pause_ms": 600000})
    seq = last_seq(run)
    run.device_log.skip_to_end()
    order_upgrade(run)
    run.device_log.wait_re(LINK_TAKEN)
    bad = []
    try:
        wait_until(lambda: os.path.exists(run.path(IMAGE)) and os.path.getsize(run.path(IMAGE)) > 0, WAIT,
                   "a partial image")
    except JourneyFailed:
        bad.append("no partial image before the cut")
    on_disk = []
    pid = power_cycle(run, lambda: on_disk.append(
        os.path.getsize(run.path(IMAGE)) if os.path.exists(run.path(IMAGE)) else 0))
    partial = on_disk[0]
    device_pid(run, other_than=pid)
    run.device_log.skip_to_end()
    online_after_start(run)
    line = run.device_log.wait_re(r"upgrade offer 9\.5\.0 tried 1 times: not taken before", timeout=120)
    if os.path.exists(run.path(IMAGE)):
        bad.append("the partial image stayed after the new start")
    got = downloads(run, seq)
    requests = sum(1 for e in run.journal() if e["seq"] > seq and e.get("target", "").startswith("/files/" + name))
    if got != 1 or requests != 1:
        bad.append("%d downloads, %d requests of the offer for one try" % (got, requests))
    print("row power cut mid-body: %d bytes of %d on disk at the cut; new life: %s; %s" % (
        partial, len(data), line.strip(), "; ".join(bad) or "passed"), flush=True)
    if partial == 0 or partial >= len(data):
        bad.append("the cut was not mid-body (%d bytes)" % partial)
    if bad:
        failed.append("power cut mid-body: " + "; ".join(bad))


def standing_offer(run, unlock, failed):
    """A bad offer stands (wrong HMAC) and the device starts with it: over the
    window it starts at most twice, and every unlock opens."""
    window = float(os.environ.get("RAVU_UPGRADE_WINDOW", "90"))
    offer(run, "fw-standing.bin", secrets.token_bytes(64 * 1024), "9.3.0", hmac_near="last_char")
    first = starts(run)
    seq = last_seq(run)
    began = time.monotonic()
    power_cycle(run)
    online_after_start(run)
    # The start's silent check takes the offer and fails it.
    line = run.device_log.wait(lambda l: re.search(RESUMED, l) or re.search(REBOOTING, l), 120,
                               "the standing offer's end")
    opened = 0
    try:
        while time.monotonic() - began < window:
            unlock(run, 241, 6, 0)
            opened += 1
    except JourneyFailed as exc:
        failed.append("standing offer: unlock %d did not open: %s" % (opened + 1, exc))
    lives = starts(run) - first
    got = downloads(run, seq)
    print("standing bad offer over %.0f s: %d starts, %d downloads, %d unlocks opened; first end: %s" % (
        time.monotonic() - began, lives, got, opened, line.strip()), flush=True)
    if lives > 2:
        failed.append("standing offer: %d starts in %.0f s" % (lives, window))
    if got > lives:
        failed.append("standing offer: %d downloads in %d starts" % (got, lives))
