"""The phone client's media side, independent of the device code: reads the
live and playback records of channels 1 and 2 (media head, then one RTP
packet), sorts the packets into files the independent depacketizers read,
sends talkback frames on channel 2 and reads downloaded frames on channel 3.

Record head (little-endian): request id u32, pad u32, time in ms u64,
extension length u32 (8 or 0), pad u32, the extension (four u16: {1, width,
height, fps} for video, {2, sample, channel, bits} for audio), RTP length u32.
Talkback and download frames have 32-byte heads (see talk_head, DL_HEAD).
"""

import audioop
import hashlib
import math
import os
import struct
import subprocess

FIXED = struct.Struct("<IIQII")  # request id, pad, time ms, extension length, pad
EXT = struct.Struct("<4H")
U32 = struct.Struct("<I")
BE32 = struct.Struct("!I")  # the depacketizers' packet files
TALK_HEAD = struct.Struct("<IiIIIIII")  # mark, reqId, codec, sample, bits, channel, time ms, length
DL_HEAD = struct.Struct("<IIQQiI")  # type, size, timestamp, pts, reqId, pad
MARK = 0x12345678

DEPAY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "rtc", "depay.py")
VIDEO_PT = {96: "h264", 95: "h265"}
AAC_PT = 97
# A take of so many seconds cuts these audio payload types too: their bytes
# per millisecond (8 kHz G.711, 8 kHz 16-bit PCM).
RAW_AUDIO_PT = {0: 8, 8: 8, 99: 16}
# The step between two video frames: the device's streams run at 25 a second.
FRAME_MS = 40


def records(buf, off=0):
    """(offset after, [record]) of the whole records from off; a record cut
    short at the end stays for the next call."""
    out = []
    while off + FIXED.size <= len(buf):
        req, _, time_ms, ext_len, _ = FIXED.unpack_from(buf, off)
        if ext_len not in (0, EXT.size):
            out.append({"bad": "extension length %d" % ext_len})
            return len(buf), out  # the stream cannot be followed past this
        at = off + FIXED.size
        if at + ext_len + U32.size > len(buf):
            break
        ext = list(EXT.unpack_from(buf, at)) if ext_len else []
        at += ext_len
        (rtp_len,) = U32.unpack_from(buf, at)
        at += U32.size
        if at + rtp_len > len(buf):
            break
        rtp = bytes(buf[at : at + rtp_len])
        out.append({"req": req, "time_ms": time_ms, "ext": ext, "head": at - off, "rtp": rtp})
        off = at + rtp_len
    return off, out


def rtp_fields(rtp):
    if len(rtp) < 12 or rtp[0] >> 6 != 2:
        return None
    seq, ts, ssrc = struct.unpack_from("!HII", rtp, 2)
    return {"pt": rtp[1] & 0x7F, "seq": seq, "ts": ts, "ssrc": ssrc, "payload": rtp[12 + 4 * (rtp[0] & 0x0F) :]}


class MediaRun:
    """What arrived on channels 1 and 2 since the run began, sorted per
    payload type; video is cut into segments where a key frame's size changes,
    so a clarity switch gives one file per clip. With whole_frames, a video
    frame is written only once the first packet of the next one (a new RTP
    time stamp) shows it complete, so a take that stops mid-frame leaves that
    frame out; each segment counts the frames written. With seconds (and
    whole_frames), the take holds that long by the media's own time (the
    records' time in ms), not by the clock of arrival: the video frames from
    the first written one on whose time lies less than that after it, the
    audio of the same stretch of media time (what came before the first
    video frame written is dropped, so both files start together); a burst
    of frames sent faster than real time is no longer written as more time.
    The take is full once the video is and the audio reached its end too."""

    def __init__(self, out_dir, whole_frames=False, seconds=None):
        self.dir = out_dir
        os.makedirs(out_dir, exist_ok=True)
        self.offsets = {}
        self.stats = {}  # pt -> summary
        self.bad = 0
        self.segments = []  # [name, packets, pt, frames written]
        self.video_size = None
        self.files = {}
        self.whole_frames = whole_frames
        self.held = []  # whole_frames: (segment, rtp) of the frame not yet known complete
        self.held_ts = None
        self.held_ms = None  # the held frame's media time
        self.seconds = seconds
        self.video_at = None  # (media time of the last frame written, its ms after the first)
        self.video_first = None  # the media time of the first video frame written
        self.audio_held = []  # (pt, media time, payload) that came before it
        self.audio_written = None  # bytes of audio written (None: none yet)
        self.audio_past = False  # an audio packet from the end of the stretch on came
        self.video_full = False  # the video of the seconds asked for is written
        self.full = False  # and the audio of the same stretch

    def start(self, received):
        for ch in (1, 2):
            self.offsets[ch] = len(received[ch])

    def _file(self, name):
        f = self.files.get(name)
        if f is None:
            f = self.files[name] = open(os.path.join(self.dir, name), "wb")
        return f

    def take(self, received):
        for ch in (1, 2):
            self.offsets[ch], recs = records(received[ch], self.offsets[ch])
            for r in recs:
                self._one(ch, r)
        for f in self.files.values():
            f.flush()

    def _one(self, ch, r):
        if "bad" in r:
            self.bad += 1
            return
        p = rtp_fields(r["rtp"])
        if p is None:
            self.bad += 1
            return
        pt = p["pt"]
        s = self.stats.setdefault(pt, {"ch": ch, "packets": 0, "reqs": [], "ssrcs": [], "heads": {}, "exts": [],
                                       "times": [], "key_packets": 0})
        s["packets"] += 1
        for key, value in (("reqs", r["req"]), ("ssrcs", p["ssrc"])):
            if value not in s[key]:
                s[key].append(value)
        if r["ext"] and r["ext"] not in s["exts"]:
            s["exts"].append(r["ext"])
        if not s["times"] or s["times"][-1] != r["time_ms"]:
            s["times"].append(r["time_ms"])
        key = bool(r["ext"])
        s["key_packets"] += key
        kind = ("key" if key else "delta") if pt in VIDEO_PT else "audio"
        s["heads"].setdefault(kind, [])
        if r["head"] not in s["heads"][kind]:
            s["heads"][kind].append(r["head"])
        if pt in VIDEO_PT:
            if key and r["ext"][0] == 1 and (r["ext"][1], r["ext"][2]) != self.video_size:
                self.video_size = (r["ext"][1], r["ext"][2])
                self.segments.append(["video%d_%dx%d" % (len(self.segments), *self.video_size), 0, pt, 0])
            if not self.segments:
                return  # nothing before the first key frame is expected
            if not self.whole_frames:
                self._write_video(self.segments[-1], [r["rtp"]], p["ts"] != self.held_ts)
                self.held_ts = p["ts"]
                return
            if self.held and p["ts"] != self.held_ts:
                self._release_held()
            if not self.held:
                self.held_ms = r["time_ms"]
            self.held.append((self.segments[-1], r["rtp"]))
            self.held_ts = p["ts"]
        elif pt == AAC_PT:
            self._file("pt97.rtp").write(BE32.pack(len(r["rtp"])) + r["rtp"])
        elif self.seconds is None or pt not in RAW_AUDIO_PT:
            self._file("pt%d.raw" % pt).write(p["payload"])
        elif self.video_first is None:
            self.audio_held.append((pt, r["time_ms"], p["payload"]))
        else:
            self._take_audio(pt, r["time_ms"], p["payload"])
        self._check_full()

    def _take_audio(self, pt, time_ms, payload):
        """Audio of the video's stretch of media time only, to the sample:
        placed by the first packet's time (silence where the device's audio
        began after the first video frame, a packet that spans the first
        frame cut there), then the packets one after another, their samples
        being the audio's own clock, up to the take's length."""
        per_ms = RAW_AUDIO_PT[pt]
        target = round(self.seconds * 1000) * per_ms
        f = self._file("pt%d.raw" % pt)
        if self.audio_written is None:
            offset = (time_ms - self.video_first) * per_ms
            if offset + len(payload) <= 0:
                return  # wholly before the first frame
            offset = min(offset, target)
            if offset > 0:
                f.write(bytes(offset))
            payload = payload[max(0, -offset):]
            self.audio_written = max(0, offset)
        part = payload[:target - self.audio_written]
        f.write(part)
        self.audio_written += len(part)
        self.audio_past = self.audio_written >= target

    def _check_full(self):
        """Full once the video is and the audio (if any came) reached the
        end of the same stretch."""
        if not self.video_full or self.full:
            return
        heard = self.audio_written is not None or self.audio_held
        self.full = not heard or self.audio_past

    def _video_in_take(self, time_ms):
        """Whether the frame of this media time still lies within the
        seconds asked for."""
        if self.seconds is None:
            return True
        if self.video_full:
            return False
        if self.video_at is None:
            elapsed = 0
            self.video_first = time_ms
            held, self.audio_held = self.audio_held, []
            for pt, at, payload in held:
                self._take_audio(pt, at, payload)
        else:
            # The frames' own stamps jitter by tens of ms and jump where the
            # source restarts: the time is the count of frames at the
            # stream's rate, as a player shows them.
            elapsed = self.video_at[1] + FRAME_MS
        if elapsed >= round(self.seconds * 1000):
            self.video_full = True
            return False
        self.video_at = (time_ms, elapsed)
        return True

    def _write_video(self, seg, packets, new_frame):
        seg[1] += len(packets)
        seg[3] += 1 if new_frame else 0
        f = self._file(seg[0] + ".rtp")
        for rtp in packets:
            f.write(BE32.pack(len(rtp)) + rtp)

    def _release_held(self):
        """Writes the held frame, now known whole, to the segment it began in."""
        seg = self.held[0][0]
        if self._video_in_take(self.held_ms):
            self._write_video(seg, [rtp for _, rtp in self.held], True)
        self.held = []
        self._check_full()

    def count(self, pt):
        return self.stats.get(pt, {}).get("packets", 0)

    def frames(self, pt):
        return len(self.stats.get(pt, {}).get("times", []))

    def finish(self):
        """Closes the files and rebuilds the elementary streams; the report.
        A held frame is left out: nothing showed it complete."""
        cut = len(self.held)
        self.held = []
        for f in self.files.values():
            f.close()
        self.files = {}
        # The depacketizers run side by side: each start loads its libraries
        # (seconds on a loaded host), one after another they added up.
        runs = []
        frames = {}
        for name, packets, pt, count in self.segments:
            if not packets:
                continue  # a segment whose only frame was left out
            out = os.path.join(self.dir, name + "." + VIDEO_PT[pt])
            frames[out] = count
            runs.append((out, packets, [VIDEO_PT[pt], os.path.join(self.dir, name + ".rtp"), out]))
        if AAC_PT in self.stats:
            out = os.path.join(self.dir, "audio.aac")
            runs.append((out, self.count(AAC_PT), ["aac", os.path.join(self.dir, "pt97.rtp"), out,
                                                   "--profile", "1", "--sf-index", "8", "--channels", "1"]))
        started = [(out, packets, subprocess.Popen(["/usr/bin/python3", DEPAY] + args, stdout=subprocess.PIPE,
                                                   stderr=subprocess.PIPE, text=True))
                   for out, packets, args in runs]
        rebuilt = []
        for out, packets, proc in started:
            _, err = proc.communicate()
            rebuilt.append({"file": out, "packets": packets, "ok": proc.returncode == 0, "err": err[-300:],
                            "frames": frames.get(out)})
        stats = {str(pt): s for pt, s in self.stats.items()}
        return {"bad": self.bad, "stats": stats, "video": rebuilt, "cut_packets": cut,
                "raw": sorted(n for n in os.listdir(self.dir) if n.endswith(".raw"))}


def tone_ulaw(frames, size, hz=440, rate=8000):
    """u-law frames of a sine tone: each `size` samples, made through audioop."""
    out = []
    n = 0
    for _ in range(frames):
        pcm = b"".join(struct.pack("<h", int(12000 * math.sin(2 * math.pi * hz * (n + i) / rate)))
                       for i in range(size))
        n += size
        out.append(audioop.lin2ulaw(pcm, 2))
    return out


def talk_head(req, ms, length, codec=133, mark=MARK):
    # sample code 0 (8000 Hz), data bits 1 (16), channel 0 (mono)
    return TALK_HEAD.pack(mark, req, codec, 0, 1, 0, ms & 0xFFFFFFFF, length)


def downloaded(buf, off, out_dir, state):
    """Reads download frames from off: every whole frame's data appended to
    download.bin, heads kept in state. The offset after."""
    while off + DL_HEAD.size <= len(buf):
        ftype, size, ts, pts, req, _ = DL_HEAD.unpack_from(buf, off)
        if off + DL_HEAD.size + size > len(buf):
            break
        data = bytes(buf[off + DL_HEAD.size : off + DL_HEAD.size + size])
        with open(os.path.join(out_dir, "download.bin"), "ab") as f:
            f.write(data)
        state["frames"].append([ftype, size, ts, pts, req, hashlib.sha256(data).hexdigest()[:16]])
        off += DL_HEAD.size + size
    return off
