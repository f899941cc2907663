#!/usr/bin/python3
"""Checks of what tools/liveview writes, without a run: an H.264 clip made
by ffmpeg, cut into RTP packets here (single NAL units and FU-A fragments,
one time stamp per frame, as RFC 6184 has them) behind the live channel's
record heads, read by the phone client's media side as a take that ends in
the middle of a frame (and starts with frames before the first key frame).
The file tools/liveview writes decodes in ffmpeg without an error, and
ffprobe counts in it exactly the frames the tool says it wrote: the whole
ones from the first key frame on.

Exit status 0 when every check passed.
"""
import importlib.machinery
import importlib.util
import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import p2p_media  # noqa: E402

loader = importlib.machinery.SourceFileLoader("liveview", os.path.join(HERE, "..", "liveview"))
spec = importlib.util.spec_from_loader("liveview", loader)
liveview = importlib.util.module_from_spec(spec)
loader.exec_module(liveview)

FRAMES = 30
MTU = 100  # small: every frame comes in several packets


def clip(path):
    """FRAMES frames of 640x360 H.264, a key frame every 10 (Annex B)."""
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=size=640x360:rate=25", "-frames:v", str(FRAMES), "-pix_fmt", "yuv420p", "-c:v", "libx264", "-profile:v",
                    "baseline", "-g", "10", "-bf", "0", "-x264-params", "repeat-headers=1", "-f", "h264", path],
                   check=True)
    with open(path, "rb") as f:
        return f.read()


def nal_units(stream):
    starts = []
    i = 0
    while True:
        i = stream.find(b"\x00\x00\x01", i)
        if i < 0:
            break
        starts.append(i + 3)
        i += 3
    units = []
    for n, s in enumerate(starts):
        end = starts[n + 1] - 3 if n + 1 < len(starts) else len(stream)
        unit = stream[s:end]
        while unit.endswith(b"\x00") and n + 1 < len(starts):
            unit = unit[:-1]  # a four-byte start code's leading zero
        units.append(unit)
    return units


def access_units(stream):
    """[(key, [NAL unit])] per frame: a frame ends with its slice (types 1 and 5)."""
    frames, current = [], []
    for unit in nal_units(stream):
        current.append(unit)
        if unit[0] & 0x1F in (1, 5):
            frames.append((any(u[0] & 0x1F == 5 for u in current), current))
            current = []
    return frames


def rtp_packets(units, seq, ts):
    """RFC 6184 packets of one frame; the marker on each unit's last packet, as the device sets it."""
    out = []
    for unit in units:
        if len(unit) <= MTU:
            pieces = [(unit, True)]
        else:
            head, body = unit[0], unit[1:]
            chunks = [body[i:i + MTU] for i in range(0, len(body), MTU)]
            pieces = []
            for n, chunk in enumerate(chunks):
                fu_ind = (head & 0xE0) | 28
                fu_head = (0x80 if n == 0 else 0) | (0x40 if n == len(chunks) - 1 else 0) | (head & 0x1F)
                pieces.append((bytes([fu_ind, fu_head]) + chunk, n == len(chunks) - 1))
        for payload, last in pieces:
            seq += 1
            out.append(struct.pack("!BBHII", 0x80, (0x80 if last else 0) | 96, seq & 0xFFFF, ts, 0x1234) + payload)
    return seq, out


def record(rtp, key, time_ms):
    """The live channel's record: head, the video extension on key-frame packets, the RTP length."""
    ext = struct.pack("<4H", 1, 640, 360, 25) if key else b""
    return struct.pack("<IIQII", 31, 0, time_ms, len(ext), 0) + ext + struct.pack("<I", len(rtp)) + rtp


def audio_record(n, samples=160):
    """Packet n of 8 kHz PCM (payload type 99), 20 ms each, as a live record;
    each of its samples holds n."""
    rtp = struct.pack("!BBHII", 0x80, 99, n & 0xFFFF, 5000 + samples * n, 0x5678) + struct.pack("<h", n) * samples
    return record(rtp, False, 20 * n)


def take(media, stream, whole, seconds=None):
    """The phone client's media side fed the stream in pieces, as the channel delivers."""
    run = p2p_media.MediaRun(media, whole, seconds)
    received = {1: bytearray(), 2: bytearray()}
    run.start(received)
    for at in range(0, len(stream), 700):
        received[1] += stream[at:at + 700]
        run.take(received)
    return run


def probe_frames(path):
    probe = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                            "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path],
                           capture_output=True, text=True, check=True)
    return int(probe.stdout.strip().rstrip(","))


class WholeFrames(unittest.TestCase):
    def test_the_file_holds_the_frames_counted_and_decodes(self):
        with tempfile.TemporaryDirectory() as d:
            frames = access_units(clip(os.path.join(d, "source.h264")))
            self.assertEqual(len(frames), FRAMES)
            self.assertTrue(frames[10][0] and not frames[9][0])
            # The take begins at frame 7 (before the key frame 10) and ends
            # inside frame 27, one packet short of its end.
            seq, stream = 100, bytearray()
            for n in range(7, 28):
                key, units = frames[n]
                seq, packets = rtp_packets(units, seq, 90000 + 3600 * n)
                if n == 27:
                    self.assertGreater(len(packets), 1)
                    packets = packets[:-1]
                for rtp in packets:
                    stream += record(rtp, key, 40 * n)
            # Each variant of the reader: whole frames (the tool's), and the
            # bare collection that writes every packet as it comes.
            for whole, want in ((True, 27 - 10), (False, 28 - 10)):
                media = os.path.join(d, "media-%s" % whole)
                run = take(media, stream, whole)
                out = os.path.join(d, "live-%s.h264" % whole)
                count, size, sizes = liveview.write_video(run.finish(), out)
                self.assertEqual((count, sizes), (want, ["640x360"]), whole)
                self.assertEqual(size, os.path.getsize(out))
                decoded = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", out, "-f", "null", "-"],
                                         capture_output=True, text=True)
                if whole:
                    self.assertEqual(probe_frames(out), count)
                    self.assertEqual((decoded.returncode, decoded.stderr.strip()), (0, ""))


class Seconds(unittest.TestCase):
    def test_a_take_holds_its_seconds_by_the_time_stamps(self):
        """All of it arrives at once, as a burst faster than real time: the
        file still holds the seconds asked for, counted from the first key
        frame by the records' media time (25 frames a second), and the audio
        as many seconds of its 8 kHz samples."""
        with tempfile.TemporaryDirectory() as d:
            frames = access_units(clip(os.path.join(d, "source.h264")))
            seq, stream = 100, bytearray()
            for n in range(7, FRAMES):
                key, units = frames[n]
                seq, packets = rtp_packets(units, seq, 90000 + 3600 * n)
                for rtp in packets:
                    stream += record(rtp, key, 40 * n)
                stream += audio_record(2 * n) + audio_record(2 * n + 1)
            for seconds, want in ((0.4, 10), (0.6, 15), (0.04, 1)):
                media = os.path.join(d, "media-%s" % seconds)
                run = take(media, stream, True, seconds)
                self.assertTrue(run.full, seconds)
                out = os.path.join(d, "live-%s.h264" % seconds)
                count, _, _ = liveview.write_video(run.finish(), out)
                self.assertEqual(count, want, seconds)
                self.assertEqual(probe_frames(out), want, seconds)
                with open(os.path.join(media, "pt99.raw"), "rb") as f:
                    self.assertEqual(len(f.read()), int(seconds * 8000) * 2, seconds)

    def test_audio_and_video_start_together(self):
        """Audio that began before the first key frame: the take's audio
        starts at the media time of its first video frame (frame 10, a key
        frame, at 400 ms: audio packet 20) and lasts as long."""
        with tempfile.TemporaryDirectory() as d:
            frames = access_units(clip(os.path.join(d, "source.h264")))
            seq, stream = 100, bytearray()
            for n in range(0, FRAMES):
                stream += audio_record(2 * n) + audio_record(2 * n + 1)
                if n < 7:
                    continue  # the video joins later, and from a delta frame on
                key, units = frames[n]
                seq, packets = rtp_packets(units, seq, 90000 + 3600 * n)
                for rtp in packets:
                    stream += record(rtp, key, 40 * n)
            seconds = 0.4
            media = os.path.join(d, "media")
            run = take(media, stream, True, seconds)
            self.assertTrue(run.full)
            with open(os.path.join(media, "pt99.raw"), "rb") as f:
                pcm = f.read()
            self.assertEqual(len(pcm), int(seconds * 8000) * 2)
            first, last = struct.unpack_from("<h", pcm)[0], struct.unpack_from("<h", pcm, len(pcm) - 2)[0]
            self.assertEqual((first, last), (20, 20 + int(seconds * 50) - 1))


    def test_jittered_stamps_and_late_audio_still_give_the_seconds(self):
        """As the device sends a live view: frame stamps off by up to 15 ms
        and one jump back (the picture restarted after the black hold), 40 ms
        audio packets whose first begins 55 ms after the first frame and
        whose stamps are not aligned to the take's end. The take is full
        (it ends at once, not on a time limit) with 15 frames for 0.6 s and
        exactly 0.6 s of audio, its first 55 ms silent so both start together."""
        with tempfile.TemporaryDirectory() as d:
            frames = access_units(clip(os.path.join(d, "source.h264")))
            jitter = [15, -10, 5, -15, 0, 10]  # frame 10, the first written, at 400 ms
            seq, stream = 100, bytearray()
            for n in range(10, FRAMES):
                key, units = frames[n]
                at = 40 * n + jitter[n % len(jitter)] - (300 if n >= 16 else 0)
                seq, packets = rtp_packets(units, seq, 90000 + 3600 * n)
                for rtp in packets:
                    stream += record(rtp, key, at)
                if n >= 11:
                    k = n - 11
                    rtp = struct.pack("!BBHII", 0x80, 99, k, 320 * k, 0x5678) + struct.pack("<h", 1000 + k) * 320
                    stream += record(rtp, False, 455 + 40 * k)
            seconds = 0.6
            media = os.path.join(d, "media")
            run = take(media, stream, True, seconds)
            self.assertTrue(run.full)
            out = os.path.join(d, "live.h264")
            count, _, _ = liveview.write_video(run.finish(), out)
            self.assertEqual(count, 15)
            with open(os.path.join(media, "pt99.raw"), "rb") as f:
                pcm = f.read()
            self.assertEqual(len(pcm), int(seconds * 8000) * 2)
            self.assertEqual(pcm[:55 * 16], bytes(55 * 16))
            self.assertEqual(struct.unpack_from("<h", pcm, 55 * 16)[0], 1000)


class Options(unittest.TestCase):
    def test_a_wrong_length_is_told_in_plain_words(self):
        """Refused before anything is asked of a run: status 2 and a sentence
        naming the option, never Python's own words."""
        for value in ("abc", "0", "-3", "2.5", ""):
            with self.subTest(value):
                r = subprocess.run([sys.executable, os.path.join(HERE, "..", "liveview"), "--phone", "--out",
                                    os.devnull, "--seconds", value, "--work", os.devnull],
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("--seconds: takes a whole number of seconds from 1", r.stderr)
                for internal in ("invalid int", "invalid literal", "Traceback"):
                    self.assertNotIn(internal, r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
