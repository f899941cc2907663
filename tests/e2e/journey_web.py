"""The run's page as a person uses it: headless Chromium on the host (outside
the run's namespaces) opens the address scripts/run printed, driven over the
DevTools protocol (cdp_pipe.py) with real mouse clicks; the checks read the
page's text and getStats(), never pixels. Screenshots go to the artefacts
folder."""
import array
import json
import os
import re
import subprocess
import tempfile
import time

from cdp_pipe import Chromium, CdpError
from run_harness import WAIT, JourneyFailed, LogFile, check, wait_until

UNLOCK_OK = r"\] Door Unlock OK$"


def text_of(chrome, element_id):
    return chrome.evaluate("document.getElementById(%s).textContent" % json.dumps(element_id))


def wait_text(chrome, element_id, want, what, timeout=WAIT):
    try:
        chrome.wait_for("document.getElementById(%s).textContent === %s" % (json.dumps(element_id), json.dumps(want)),
                        timeout, what)
    except CdpError as exc:
        raise JourneyFailed("page: %s (shows %r)" % (exc, text_of(chrome, element_id)))


def frames_at(chrome, width, height, more, what):
    """The page's getStats() reading once `more` frames of that size were
    decoded beyond the first reading that showed the size."""
    first = None
    st = {}

    def decoded():
        nonlocal first, st
        st = chrome.evaluate("window.liveStats") or {}
        if (st.get("width"), st.get("height")) == (width, height):
            if first is None:
                first = st["framesDecoded"]
            elif st["framesDecoded"] >= first + more:
                return st
        return None

    return wait_until(decoded, WAIT, lambda: "the page decoded no %s within %.0f s (%r)" % (what, WAIT, st),
                      every=0.2)


def tone_heard(pcm, rate=8000, freq=1000):
    """Half a second of the tone (1 kHz unless said) in 16-bit PCM: loud
    enough, and crossing zero about twice per period."""
    samples = array.array("h", pcm[:len(pcm) // 2 * 2])
    window = rate // 2
    for start in range(0, len(samples) - window, window // 4):
        part = samples[start:start + window]
        rms = (sum(s * s for s in part) / window) ** 0.5
        crossings = sum(1 for a, b in zip(part, part[1:]) if (a < 0) != (b < 0))
        if rms > 500 and 0.9 * freq <= crossings <= 1.1 * freq:
            return True
    return False


# The live status while frames come: "Live 640x360, 120 frames".
LIVE = re.compile(r"^Live [0-9]+x[0-9]+")
OFFERED = re.compile(r"live session (\S+) offered$")
ANSWERED = re.compile(r"live session (\S+) answered$")
GONE = "the device is not online: live offers wait"
BACK = "the device is online and has started: live offers go out"
REFUSED = "a live offer refused: the device is not online yet"


def offers_after_restart(lines):
    """The page server's lines from a restart of the device on: the device
    goes, then comes back; no offer goes out from its going until it is
    back (none is refused for that either), and every offer after it is
    answered. An order of events, whatever their times."""
    check(GONE in lines, "the page's server never saw the device go: %r" % lines)
    gone = lines.index(GONE)
    check(BACK in lines[gone:], "the page's server never saw the device back: %r" % lines)
    back = lines.index(BACK, gone)
    early = [line for line in lines[:back] if OFFERED.search(line) or line == REFUSED]
    check(not early, "an offer went out before the device was back online: %r" % early)
    offered = [OFFERED.search(line).group(1) for line in lines[back:] if OFFERED.search(line)]
    check(offered, "no offer after the device was back: %r" % lines)
    answered = {ANSWERED.search(line).group(1) for line in lines[back:] if ANSWERED.search(line)}
    unanswered = [sid for sid in offered if sid not in answered]
    check(not unanswered, "offers after the restart never answered: %r (%r)" % (unanswered, lines))


def page_words(chrome, element_id):
    """What the page said in that element, in order, repeats collapsed:
    [(ms, text)]."""
    words = []
    for at, eid, text in chrome.evaluate("window.pageWords") or []:
        if eid == element_id and (not words or words[-1][1] != text):
            words.append((at, text))
    return words


def check_words_in_order(chrome, want, brief=()):
    """The page's words for the device, against the run's state as an order
    of events: each expected word comes after the one before, and nothing
    but those named comes between (a word of a later state never before it).
    A state in brief can pass between two of the page's polls (a stop that
    takes less than a poll), so it may be missing, never out of its place."""
    said = [text for _, text in page_words(chrome, "st-online")]
    kinds = []
    for text in said:
        kind = ("gone" if "the run is gone" in text else "stopping" if "the run is stopping" in text else text)
        if not kinds or kinds[-1] != kind:
            kinds.append(kind)
    want = [k for k in want if k not in brief or k in kinds]
    check(kinds == want, "the page said %r, where the run went %r" % (said, want))


def reset_during_live(run, chrome):
    """A factory reset from the door station while the page watches: the
    page says that the device is offline and that the live view was lost,
    the last frame no longer shown as live; with nobody clicking, it watches
    again once the device is back, with one viewer; its offers wait for the
    device to be online, and each is answered; the run says ready again."""
    lost = chrome.evaluate("window.liveLost.count")
    web_log = LogFile(run.path("logs/web.log"))
    web_log.skip_to_end()
    run.doorsim("reset")
    run.doorsim_expect(3)
    try:
        chrome.wait_for("window.liveLost.count > %d" % lost, 30, "the page noticing the lost live view")
        wait_text(chrome, "st-online", "offline", "the device offline after the reset")
        # Values from before the reset are shown as old while it is offline.
        for element_id in ("st-sd", "st-firmware", "lock-1"):
            check(text_of(chrome, element_id).endswith(" (old)"),
                  "%s while the device is offline: %r" % (element_id, text_of(chrome, element_id)))
        status = text_of(chrome, "live-status")
        check(status.startswith("Live view lost: "), "the page does not say the live view was lost: %r" % status)
        print("page after the reset: %r" % status, flush=True)
    except CdpError as exc:
        inside = chrome.evaluate("JSON.stringify({frames: live.frames, progressAt: live.progressAt, "
                                 "now: performance.now(), retry: !!live.retryTimer, stats: window.liveStats, "
                                 "state: live.pc && live.pc.connectionState})")
        raise JourneyFailed("page: %s (shows %r; %s)" % (exc, text_of(chrome, "live-status"), inside))
    # When the page said offline, its live status no longer said "Live" (the
    # last frame is not shown as live): an order of the page's own words.
    # How long after the word the status changed, printed.
    words = [(at, eid, text) for at, eid, text in chrome.evaluate("window.pageWords")]
    offline = max(i for i, (at, eid, text) in enumerate(words) if eid == "st-online" and text == "offline")
    before = [text for at, eid, text in words[:offline] if eid == "live-status"]
    check(before and not LIVE.match(before[-1]), "the page said offline while its status said %r" %
          (before[-1] if before else None))
    status = [(at, text) for at, eid, text in words if eid == "live-status"]
    last_live = max([at for at, text in status if LIVE.match(text)] or [0])
    live_end = min([at for at, text in status if at > last_live] or [words[offline][0]])
    print("page: live status ended %d ms after the word offline (negative: before it)" % (live_end - words[offline][0]),
          flush=True)
    run.wait_output("device rebooted", 1)
    run.device_log.wait_re(r"\] intercom ready$", timeout=180)
    again = run.wait_output_re(r"^ready again: the device is online [0-9.]+ s after its restart$")
    print("scripts/run: %r" % again, flush=True)
    ready = time.monotonic()
    # How long after "ready" the page shows video again: printed, not judged.
    chrome.wait_for("window.liveStats.framesDecoded > 0", WAIT, "a frame after the reset")
    print("page live again %.1f s after the device's ready line (the page reads its stats once a second)" % (time.monotonic() - ready),
          flush=True)
    # The main stream was chosen before the reset: the new view keeps it.
    frames_at(chrome, 1280, 720, 25, "1280x720 frames after the reset (the stream chosen before)")
    wait_text(chrome, "st-viewers", "1", "one live viewer after the reset")
    # The server's log: only its own lines, time stamp first.
    offers_after_restart([line.split(" ", 1)[-1] for line in web_log.lines()[web_log.pos:]])


def run_stopped(run, chrome):
    """Ctrl-C to the run while the page stays open: the page says in words
    that the run is gone, and no longer counts a live viewer."""
    rc = run.stop(20)
    check(rc == 0, "scripts/run ended with %r" % rc)
    check(not run.left_behind(), "left behind: %r" % run.left_behind())
    gone = "the run is gone"
    for element_id in ("st-online", "live-status"):
        try:
            chrome.wait_for("document.getElementById(%s).textContent.includes(%s)" % (
                json.dumps(element_id), json.dumps(gone)), WAIT, "%r in %s" % (gone, element_id))
        except CdpError as exc:
            raise JourneyFailed("page after the run stopped: %s (shows %r)" % (exc, text_of(chrome, element_id)))
    status = text_of(chrome, "live-status")
    check("Failed to fetch" not in status, "the page shows the browser's words: %r" % status)
    check(text_of(chrome, "st-viewers") == "unknown", "viewers after the run stopped: %r" % text_of(chrome, "st-viewers"))
    check(text_of(chrome, "st-firmware").endswith(" (old)"), "firmware after the run stopped: %r" %
          text_of(chrome, "st-firmware"))
    print("page after the run stopped: %r" % status, flush=True)


def journey_web(run, online):
    # The page opened while the run starts: its address is there before the
    # device is.
    wait_until(lambda: os.path.exists(run.path("web.url")), WAIT, "web.url while the run starts", every=0.1)
    with open(run.path("web.url")) as f:
        url = f.read().strip()
    check(url.startswith("http://127.0.0.1:"), "the page's address %r is not on loopback" % url)
    shots = run.artefacts or run.work
    os.makedirs(shots, exist_ok=True)
    tone = tempfile.NamedTemporaryFile(suffix=".wav", delete=False)
    tone.close()
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "sine=frequency=1000:sample_rate=48000:duration=120", tone.name], check=True)
    chrome = Chromium(["--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
                       "--use-file-for-fake-audio-capture=" + tone.name,
                       "--autoplay-policy=no-user-gesture-required"])
    try:
        opened = time.monotonic()
        chrome.open(url)
        online(run)
        run.doorsim_out.wait_re(r"^RX .* cmd=14\b")
        # How long a person waits for the picture: printed, not judged.
        first_frame = chrome.wait_for("window.liveStats.firstFrameMs", WAIT, "a first decoded frame") / 1000.0
        started = time.monotonic() - opened - first_frame
        # The state at a glance.
        wait_text(chrome, "st-online", "online", "the device online")
        wait_text(chrome, "st-sd", "normal", "the card's state")
        try:
            chrome.wait_for("/^[0-9.]+$/.test(document.getElementById('st-firmware').textContent)", WAIT,
                            "the firmware version")
            chrome.wait_for("document.getElementById('st-space').textContent.endsWith(' GB')", WAIT,
                            "the card's free space")
        except CdpError as exc:
            raise JourneyFailed("page: %s" % exc)
        # Live: the sub stream, then the main one after the switch.
        sub = frames_at(chrome, 640, 360, 25, "640x360 frames")
        check(sub["codec"] == "video/H264", "codec %r" % sub["codec"])
        wait_text(chrome, "st-viewers", "1", "one live viewer")
        chrome.screenshot(os.path.join(shots, "web-live-sub.png"))
        chrome.click("btn-main")
        main = frames_at(chrome, 1280, 720, 25, "1280x720 frames after the switch")
        check(main["framesDecoded"] > sub["framesDecoded"], "the frame count went back")
        check(main["audioPackets"] > sub["audioPackets"], "no audio from the device")
        # Door 1: order 6 at the simulator, the lock state on the page.
        run.device_log.skip_to_end()
        run.doorsim_mark()
        wait_text(chrome, "lock-1", "locked", "door 1 locked, never opened")
        chrome.click("btn-unlock-1")
        run.doorsim_expect(6, a=0)
        # The station reports the door it opened, with its own unlock time:
        # nobody types "unlocked" here.
        run.device_log.wait_re(UNLOCK_OK)
        # Its report may be shorter than the page's poll: the page keeps
        # when it opened.
        try:
            chrome.wait_for("document.getElementById('lock-1').textContent.startsWith('locked (opened ')", WAIT,
                            "door 1 opened and locked again")
        except CdpError as exc:
            raise JourneyFailed("page: %s (shows %r)" % (exc, text_of(chrome, "lock-1")))
        # A call from the door station: the new event with its picture.
        run.doorsim_out.skip_to_end()
        chrome.click("btn-call")
        # The page's server writes "call 0", then "snapshot" once the device
        # acknowledged the call: both answers show in the simulator's output.
        run.doorsim_out.wait(lambda line: line == "> call 0", WAIT, "the page's call at the simulator")
        run.doorsim_out.wait_re(r"^RX .* cmd=5 .*name=call-ack")
        run.doorsim_out.wait(lambda line: line == "> snapshot", WAIT, "the page's snapshot at the simulator")
        run.doorsim_out.wait_re(r"^RX .* cmd=25 .*name=snapshot-ack")
        try:
            size = chrome.wait_for(
                "(() => { const i = document.querySelector('#events li.event[data-kind=call] img');"
                " return i && i.complete && i.naturalWidth ? [i.naturalWidth, i.naturalHeight] : null; })()",
                90, "the call's picture")
        except CdpError as exc:
            raise JourneyFailed("page: %s; events: %r" % (exc, text_of(chrome, "events")))
        check(size == [1280, 720], "the call's picture is %r" % size)
        check(text_of(chrome, "events").startswith("Call"), "events: %r" % text_of(chrome, "events"))
        # Talkback: the fake microphone's tone out of the emulated audio output.
        played = run.path("device-root/tmp/mpi_ao0_0.pcm")
        before = os.path.getsize(played) if os.path.exists(played) else 0
        chrome.click("btn-talk")
        def tone_out():
            try:
                with open(played, "rb") as f:
                    f.seek(before)
                    return tone_heard(f.read())
            except FileNotFoundError:
                return False

        wait_until(tone_out, WAIT, "the microphone's tone out of the audio output", every=0.5)
        # The page shows that the voice arrives, and how loud.
        try:
            level = chrome.wait_for("(t => t.startsWith('the door station plays your voice: ') && t)("
                                    "document.getElementById('talk-level').textContent)", WAIT, "the voice's level")
        except CdpError as exc:
            raise JourneyFailed("page: %s (shows %r)" % (exc, text_of(chrome, "talk-level")))
        print("page while talking: %r" % level, flush=True)
        chrome.screenshot(os.path.join(shots, "web-page.png"))
        reset_during_live(run, chrome)
        run_stopped(run, chrome)
        check_words_in_order(chrome, ["starting", "online", "offline", "online", "stopping", "gone"], brief=("stopping",))
        print("page video: first frame %.1f s after the page began to load (read once a second; chromium's own"
              " start took about %.1f s before);"
              " sub %s, main %s; screenshots in %s" % (first_frame, started, json.dumps(sub), json.dumps(main), shots),
              flush=True)
    finally:
        chrome.close()
        os.unlink(tone.name)
