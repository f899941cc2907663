"""The card faults of the soak: a card that fills up, and one the kernel turns
read-only for a while. Each takes the soak (soak.py's Soak) and adds to its
tally; the readers are the test's own: statvfs of the card, slice_tool.py and
ffprobe on the events, data point 110 as the cloud decoded it, and the
device's CPU time and log lines (Soak.fault_bounds).

The card is a plain folder of the device root; the card hooks read the
device root's "proc/mounts" and "dev/mmcblk0*". A fault mounts a file system
of its own on that folder inside the run's mount namespace (a tmpfs with a
size, or a bind mount of the folder on itself that can be made read-only),
which a user namespace may do; the test reads the card as the device sees it
through /proc/PID/root of a process in that namespace.
"""
import os
import shutil
import time

import slice_tool
from run_harness import WAIT, JourneyFailed, check, wait_until

# The recorder frees space, oldest event first, until this much is free; it
# reports the card abnormal (data point 110 = 2) below the low mark and
# normal again above it. Both in KB, read once every ten rounds of its
# monitor (a round a second).
FREE_TARGET_KB = 102400
LOW_SPACE_KB = 20480
MONITOR_CHECK_S = 10.0
# The small card: room for the free target, the old events put on it and a
# little more, filled within seconds by the recording (about 150 kB/s).
CARD_MB = 128
HEADROOM_KB = 512
# Old events put on the card before it goes in: what the deletion must take,
# oldest first, while the newest (the one being recorded) stays.
OLD_EVENTS = 2
OLD_EVENT_S = 10
OLD_AGE_S = 3 * 86400
# Full: room left below the low mark, then held full this long.
FULL_ROOM_KB = 1024
FULL_HOLD_S = 10.0
FULL_KB = 512
# A card turned read-only: for this long at the shortest (the longest is an
# option, 60 s).
READONLY_SHORTEST = 5.0
# The device's error lines while the card is read-only: the recorder stops
# with one (the buffered frames that could not be written), the monitor
# reports the state with one; a line per frame or per second is a loop.
READONLY_LINES = 4


def card_path(soak):
    return soak.run.path("device-root/mnt/sdcard")


def inner(soak, path):
    """path as the device sees it, inside the run's mount namespace."""
    return "/proc/%d/root%s" % (soak.run.main_pid(), path)


def inside(soak, argv):
    r = soak.run.inside(argv, timeout=60)
    check(r.returncode == 0, "%s: %s" % (" ".join(argv), r.stderr.decode(errors="replace").strip()))


def free_kb(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize // 1024


def mounts_line(soak, line):
    """The device root's mount table with the card's line replaced (None:
    taken out), as the kernel shows a card's state."""
    mounts = soak.run.path("device-root/proc/mounts")
    with open(mounts) as f:
        rows = [r for r in f.read().splitlines(True) if "/mnt/sdcard" not in r]
    if line is not None:
        rows.append(line + "\n")
    with open(mounts + ".tmp", "w") as f:
        f.write("".join(rows))
    os.rename(mounts + ".tmp", mounts)


CARD_RW = "/dev/mmcblk0p1 /mnt/sdcard vfat rw,relatime 0 0"
CARD_RO = "/dev/mmcblk0p1 /mnt/sdcard vfat ro,relatime 0 0"


def card_swap(soak, between):
    """The card taken out (its nodes and mount line gone), between() run,
    and a card put in: data point 110 goes off 1 and back."""
    root = soak.run.path("device-root")
    nodes = [os.path.join(root, "dev", n) for n in ("mmcblk0", "mmcblk0p1")]
    soak.run.mqtt.skip_to_end()
    for n in nodes:
        os.rename(n, n + ".out")
    mounts_line(soak, None)
    try:
        soak.card_110(lambda v: v != 1, "data point 110 other than 1 (card out)")
        between()
    finally:
        for n in nodes:
            os.rename(n + ".out", n)
        mounts_line(soak, CARD_RW)
    soak.card_110(lambda v: v == 1, "data point 110 back to 1 (card in)")


def events(dcim):
    return slice_tool.check_tree(dcim)["events"] if os.path.isdir(dcim) else []


def new_slice_after(dcim, before):
    """A slice or an event that was not there before (before: {path: slices})."""
    for ev in events(dcim):
        if len(ev["slices"]) > before.get(ev["path"], 0) and ev["counts"]["1"]:
            return True
    return False


def slices_now(dcim):
    return {ev["path"]: len(ev["slices"]) for ev in events(dcim)}


def seed_old_events(soak, dcim):
    """OLD_EVENTS closed events days old, each a copy of a whole slice the
    device recorded on the plain card (and its ".info"): the first ones the
    deletion must take. Their paths, oldest first."""
    plain = soak.run.path("device-root/mnt/sdcard/DCIM")
    made = [ev for ev in events(plain) if ev["slices"] and ev["counts"]["1"]]
    check(made, "no recorded slice on the plain card to copy")
    source = max(made, key=lambda ev: ev["start"])
    with open(os.path.join(source["path"], "%04d.media" % source["slices"][0]["number"]), "rb") as f:
        media = f.read()
    now = int(time.time())
    out = []
    for i in range(OLD_EVENTS):
        start = now - OLD_AGE_S + 600 * i
        day = time.strftime("%Y/%m/%d", time.localtime(start))
        path = os.path.join(dcim, day, "%010d_%04d" % (start, OLD_EVENT_S))
        os.makedirs(path)
        shutil.copyfile(os.path.join(source["path"], ".info"), os.path.join(path, ".info"))
        with open(os.path.join(path, "0000.media"), "wb") as f:
            f.write(media)
        out.append(path)
    return out


def card_full(soak):
    """A small card (tmpfs of CARD_MB) swapped in with old events and other
    files on it, so that the recording passes the free target within
    seconds: the deletion takes the old events oldest first (never the one
    being recorded) and keeps the target; 110 stays 1. Then the other files
    grow until the card is full: 110 = 2 once the test's statvfs is below the
    low mark, the recorder drops what it cannot write without spinning
    (CPU and log lines bounded), every slice ends on a whole record. Then
    room again: 110 = 1 and a new slice records (the recovery). The plain
    card goes back in at the end; every finished event plays."""
    t = soak.tallies["cardfull"]
    t.injected += 1
    run = soak.run
    card = card_path(soak)
    seen = inner(soak, card)
    dcim = os.path.join(seen, "DCIM")
    ballast = os.path.join(seen, "other-files")
    old = []

    def small_card():
        inside(soak, ["mount", "-t", "tmpfs", "-o", "size=%dm,mode=0755" % CARD_MB, "ravu-card", card])
        old.extend(seed_old_events(soak, dcim))
        # Other files take all but the target and a little: the recording
        # passes the target at once.
        with open(ballast, "wb") as f:
            os.posix_fallocate(f.fileno(), 0, max(1, (free_kb(seen) - FREE_TARGET_KB - HEADROOM_KB) * 1024))

    print("           a %d MB card with %d old events goes in" % (CARD_MB, OLD_EVENTS), flush=True)
    try:
        card_swap(soak, small_card)
    except JourneyFailed as exc:
        t.violation("the small card: %s" % exc)
        soak.run.inside(["umount", "-l", card], timeout=60)  # the plain card again, if it was mounted
        return
    run.mqtt.skip_to_end()
    try:
        # Oldest first: at every look the old events left are the newest of them.
        def taken():
            left = [p for p in old if os.path.isdir(p)]
            if left != old[len(old) - len(left):]:
                raise JourneyFailed("old events deleted out of order: %s left of %s" % (
                    [os.path.basename(p) for p in left], [os.path.basename(p) for p in old]))
            return not left
        wait_until(taken, OLD_EVENTS * 3 * MONITOR_CHECK_S + WAIT, "the old events deleted")
        live = [ev for ev in events(dcim) if ev["path"] not in old]
        check(any(ev["open"] for ev in live), "the event being recorded was deleted too")
        free = free_kb(seen)
        check(free >= FREE_TARGET_KB - 4 * HEADROOM_KB,
              "%d KB free after the deletion (target %d KB)" % (free, FREE_TARGET_KB))
        low = [l for l in run.mqtt.lines()[run.mqtt.pos:] if '"110": 2' in l and '"protocol": 4' in l]
        check(not low, "110 reported 2 while the card had room: %s" % low[:1])
    except JourneyFailed as exc:
        t.violation("deletion: %s" % exc)

    # Full: the other files take all but FULL_ROOM_KB, below the low mark.
    run.mqtt.skip_to_end()
    load = soak.device_load()
    began = time.monotonic()
    with open(ballast, "r+b") as f:
        os.posix_fallocate(f.fileno(), 0, os.path.getsize(ballast) + max(0, free_kb(seen) - FULL_ROOM_KB) * 1024)
    try:
        soak.card_110(lambda v: v == 2, "data point 110 = 2 (low space)")
        check(free_kb(seen) < LOW_SPACE_KB, "110 = 2 with %d KB free" % free_kb(seen))
        # Full: the recorder's next write-out (6 s of video) does not fit;
        # one that does not is cut back off its slice, giving its room back.
        wait_until(lambda: free_kb(seen) < FULL_KB, WAIT, "the card full")
        time.sleep(FULL_HOLD_S)
    except JourneyFailed as exc:
        t.violation("full: %s" % exc)
    held = time.monotonic() - began
    soak.fault_bounds(t, "cardfull", load, held, "%.0f s of a full card" % held)
    for ev in events(dcim):
        if ev["damaged_tail_bytes"] or ev["errors"]:
            t.violation("%s on the full card: damaged %d bytes, errors %r" % (
                ev["name"], ev["damaged_tail_bytes"], ev["errors"]))

    # Room again: 110 = 1, and recording goes on.
    before = slices_now(dcim)
    run.mqtt.skip_to_end()
    os.truncate(ballast, 0)
    back = time.monotonic()
    try:
        soak.card_110(lambda v: v == 1, "data point 110 back to 1 (room again)")
        check(free_kb(seen) > LOW_SPACE_KB, "110 = 1 with %d KB free" % free_kb(seen))
        wait_until(lambda: new_slice_after(dcim, before), WAIT, "a new slice with room again")
        t.recovery.append(time.monotonic() - back)
    except JourneyFailed as exc:
        t.violation("room again: %s" % exc)
    for bad in soak_closed_events_bad(soak, dcim):
        t.violation("recording: " + bad)

    # The plain card back in; the small one is gone with what it held.
    plain = run.path("device-root/mnt/sdcard/DCIM")
    before = slices_now(plain)
    try:
        card_swap(soak, lambda: inside(soak, ["umount", "-l", card]))
        wait_until(lambda: new_slice_after(plain, before), WAIT, "a new slice on the plain card")
    except JourneyFailed as exc:
        t.violation("the plain card back: %s" % exc)


def soak_closed_events_bad(soak, dcim):
    from soak import closed_events_bad  # the soak's own judge (it imports this file)
    return closed_events_bad(dcim, soak.played)


def card_readonly(soak):
    """The card (a bind mount of its folder on itself) remounted read-only
    for 5 s to the longest, its mount line "ro," as the kernel shows it,
    then writable again: 110 goes to 2 and back to 1, the recorder stops
    with few lines and no loop (CPU and log lines bounded), a new event
    records after (the recovery), and no event is left that the listing
    cannot read or the repair has not closed; every finished event plays."""
    t, seconds = soak.injected("cardro", soak.readonly_lengths)
    run = soak.run
    card = card_path(soak)
    dcim = os.path.join(card, "DCIM")
    try:
        inside(soak, ["mount", "--bind", card, card])
    except JourneyFailed as exc:
        t.violation(str(exc))
        return
    tree = events(dcim)
    from soak import being_recorded  # the soak's own reader (it imports this file)
    newest = being_recorded(tree)
    recording = newest["path"] if newest else None
    # Events begun after the fault, by their start: the one it cut is renamed
    # when closed, and a clock step may have left events dated ahead.
    starts = {ev["start"] for ev in tree}
    print("           the card is read-only for %.0f s" % seconds, flush=True)
    run.mqtt.skip_to_end()
    lines0 = len(run.device_log.lines())
    load = soak.device_load()
    began = time.monotonic()
    try:
        inside(soak, ["mount", "-o", "remount,bind,ro", card])
        mounts_line(soak, CARD_RO)
        soak.card_110(lambda v: v == 2, "data point 110 = 2 (card read-only)")
        time.sleep(max(0.0, began + seconds - time.monotonic()))
    except JourneyFailed as exc:
        t.violation("read-only: %s" % exc)
    held = time.monotonic() - began
    soak.fault_bounds(t, "cardro", load, held, "%.0f s of a read-only card" % held)
    said = [l for l in run.device_log.lines()[lines0:] if "mnt/sdcard" in l or "errno" in l]
    if len(said) > READONLY_LINES:
        t.violation("%d lines about the card in %.0f s read-only (at most %d): %s" % (
            len(said), held, READONLY_LINES, " | ".join(said[:6])))
    run.mqtt.skip_to_end()
    try:
        inside(soak, ["mount", "-o", "remount,bind,rw", card])
    finally:
        mounts_line(soak, CARD_RW)
    back = time.monotonic()
    try:
        soak.card_110(lambda v: v == 1, "data point 110 back to 1 (card writable)")

        def new_event():
            return any(ev["start"] not in starts and ev["counts"]["1"] for ev in events(dcim))
        wait_until(new_event, WAIT, "a new recorded event after the card was writable again")
        t.recovery.append(time.monotonic() - back)
    except JourneyFailed as exc:
        t.violation("writable again: %s" % exc)
    for _ in range(50):
        if run.inside(["umount", card], timeout=60).returncode == 0:
            break
        time.sleep(0.1)  # a slice open at this moment
    else:
        inside(soak, ["umount", "-l", card])
    tree = slice_tool.check_tree(dcim)
    for err in tree["errors"]:
        t.violation("listing: " + err)
    if recording and os.path.isdir(recording):
        t.violation("the event recorded when the card turned read-only, %s, was left open" %
                    os.path.basename(recording))
    for bad in soak_closed_events_bad(soak, dcim):
        t.violation("recording: " + bad)
