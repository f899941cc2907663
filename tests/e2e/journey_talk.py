"""Talk from two pages at once, as two people watching the door would: each
headless Chromium's fake microphone plays a tone of its own, and the door's
speaker (the PCM the emulated audio output writes) must play the page that
talks now, every time: the first page, then a second one that talks while
the first holds the speaker, then the second after the first browser was
killed, then the second after Talk off and on. Reconnect keeps the stream
the page chose."""
import os
import subprocess
import tempfile
import time

from cdp_pipe import Chromium, CdpError
from journey_web import frames_at, text_of, tone_heard, wait_text
from run_harness import WAIT, JourneyFailed, check, wait_until

# The two microphones: far enough apart that one is never taken for the other.
TONES = {"first": 1000, "second": 600}


def tone_file(freq):
    f = tempfile.NamedTemporaryFile(suffix=".wav", delete=False)
    f.close()
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "sine=frequency=%d:sample_rate=48000:duration=300" % freq, f.name], check=True)
    return f.name


def page(url, tone):
    chrome = Chromium(["--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
                       "--use-file-for-fake-audio-capture=" + tone, "--autoplay-policy=no-user-gesture-required"])
    chrome.open(url)
    frames_at(chrome, 640, 360, 10, "live frames")
    return chrome


def speaker_plays(run, freq, what):
    """The emulated output plays the tone of freq from now on (what it
    wrote before does not count)."""
    played = run.path("device-root/tmp/mpi_ao0_0.pcm")
    start = os.path.getsize(played) if os.path.exists(played) else 0

    def heard():
        try:
            with open(played, "rb") as f:
                f.seek(start)
                return tone_heard(f.read(), freq=freq)
        except FileNotFoundError:
            return False
    # Each look reads all the output written since: not too often.
    wait_until(heard, WAIT, "the door's speaker playing %s (%d Hz)" % (what, freq), every=0.5)
    print("the door's speaker plays %s" % what, flush=True)


def talking_page(chrome, what):
    try:
        chrome.wait_for("document.getElementById('talk-level').textContent.startsWith("
                        "'the door station plays your voice: ')", WAIT, "the voice's level on " + what)
    except CdpError as exc:
        raise JourneyFailed("page: %s (shows %r)" % (exc, text_of(chrome, "talk-level")))


# A message the device logs this many times in a row is a flood, not news:
# a burst (a full send ring at a session's start) is told once.
FLOOD = 8


def longest_repeat(path):
    """The longest run of one message logged line after line (its stamp
    left out), with the message."""
    best, prev, n = (0, ""), None, 0
    with open(path, errors="replace") as f:
        for line in f:
            msg = line.split("]", 1)[-1].strip()
            n = n + 1 if msg == prev else 1
            prev = msg
            best = max(best, (n, msg))
    return best


def journey_talk(run, online):
    online(run)
    with open(run.path("web.url")) as f:
        url = f.read().strip()
    tones = {name: tone_file(freq) for name, freq in TONES.items()}
    pages = []
    try:
        first = page(url, tones["first"])
        pages.append(first)
        first.click("btn-talk")
        speaker_plays(run, TONES["first"], "the first page")
        second = page(url, tones["second"])
        pages.append(second)
        wait_text(second, "st-viewers", "2", "two live viewers")
        # The second page talks while the first holds the speaker.
        second.click("btn-talk")
        speaker_plays(run, TONES["second"], "the second page, which talks while the first holds the speaker")
        talking_page(second, "the second page")
        # The first browser dies with no goodbye; its session's end stops
        # nothing of the second's talk.
        first.close()
        killed = time.monotonic()
        wait_text(second, "st-viewers", "1", "one viewer once the first browser was killed")
        print("the killed browser stopped counting as a viewer after %.1f s" % (time.monotonic() - killed), flush=True)
        speaker_plays(run, TONES["second"], "the second page after the first browser was killed")
        # Talk off and on.
        second.click("btn-talk")
        second.wait_for("!document.getElementById('btn-talk').classList.contains('on')", WAIT, "talk off")
        second.click("btn-talk")
        speaker_plays(run, TONES["second"], "the second page after Talk off and on")
        talking_page(second, "the second page after Talk off and on")
        # Reconnect keeps the stream chosen.
        second.click("btn-main")
        frames_at(second, 1280, 720, 10, "main-stream frames")
        second.click("btn-live")
        second.wait_for("window.liveStats.framesDecoded === 0", WAIT, "the new session")
        frames_at(second, 1280, 720, 10, "main-stream frames after Reconnect")
        check(second.evaluate("document.getElementById('btn-main').classList.contains('on')"),
              "Reconnect dropped the chosen stream")
        # Four sessions began and two ended meanwhile, one of them killed.
        times, msg = longest_repeat(run.path("logs/device.log"))
        check(times < FLOOD, "the device logged one message %d times in a row: %s" % (times, msg))
    finally:
        for chrome in pages:
            chrome.close()
        for name in tones.values():
            os.unlink(name)
