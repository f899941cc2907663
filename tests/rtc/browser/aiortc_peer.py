#!/usr/bin/python3
"""A browser-style peer made of aiortc, independent of the device code: offers
audio (a 1 kHz tone as microphone, sendrecv) and video (recvonly) with the
codecs limited to H.264 (with its RTX) and PCMU, trickles nothing itself (its
offer holds its candidates), takes the device's trickled candidates, and
reports what it decodes.

JSON lines. In:
  {"cmd": "offer"}                   the offer as signalling ("mode" "webrtc"; "auth" made
                                     from --passwd and --local-key)
  {"cmd": "signal", "msg": text}     signalling from the device
  {"cmd": "audio"}                   reports the received audio so far
  {"cmd": "disconnect"}              a "disconnect" to the device
Out:
  {"type": "signal", "msg": text}
  {"type": "connected"} / {"type": "failed"}   the connection (ICE and DTLS) is up or failed
  {"type": "phase", "name"}   "answer" applied, "ice" connected, first video "rtp" received
  {"type": "frame", "n", "w", "h", "md5"}   every decoded video frame (MD5 of its yuv420p planes)
  {"type": "audio", "samples", "rate", "freq"}   dominant frequency of what was heard
  {"type": "disconnect", "close_reason"}
  {"type": "error", "text"}
Every record carries "t", the time.monotonic() of its writing.
stdin closed: the peer ends.
"""

import argparse
import asyncio
import fractions
import hashlib
import json
import sys
import threading
import time

import numpy
from av import AudioFrame
from aiortc import (RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCRtpSender, RTCSessionDescription,
                    MediaStreamTrack)
from aiortc.sdp import candidate_from_sdp

import browser_auth

RATE = 8000
TONE_HZ = 1000
FRAME_SAMPLES = 160


def emit(**record):
    record["t"] = time.monotonic()
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


class Tone(MediaStreamTrack):
    """The microphone: a 1 kHz sine, 20 ms frames at 8 kHz, paced in real time."""

    kind = "audio"

    def __init__(self):
        super().__init__()
        self.sent = 0
        self.start = None

    async def recv(self):
        loop = asyncio.get_running_loop()
        if self.start is None:
            self.start = loop.time()
        due = self.start + self.sent / RATE
        if due > loop.time():
            await asyncio.sleep(due - loop.time())
        t = (numpy.arange(FRAME_SAMPLES) + self.sent) / RATE
        pcm = (numpy.sin(2 * numpy.pi * TONE_HZ * t) * 12000).astype(numpy.int16)
        frame = AudioFrame.from_ndarray(pcm.reshape(1, -1), format="s16", layout="mono")
        frame.sample_rate = RATE
        frame.pts = self.sent
        frame.time_base = fractions.Fraction(1, RATE)
        self.sent += FRAME_SAMPLES
        return frame


def stamp_first_rtp(receiver):
    """A "phase" record at the first RTP packet the receiver is handed."""
    handle = receiver._handle_rtp_packet

    async def first(packet, arrival_time_ms):
        receiver._handle_rtp_packet = handle
        emit(type="phase", name="rtp")
        await handle(packet, arrival_time_ms)

    receiver._handle_rtp_packet = first


def dominant(samples, rate):
    if len(samples) < 256:
        return 0.0
    x = numpy.asarray(samples, dtype=numpy.float64)
    spectrum = numpy.abs(numpy.fft.rfft(x * numpy.hanning(len(x))))
    spectrum[0] = 0
    return float(numpy.argmax(spectrum)) * rate / len(x)


class Peer:
    def __init__(self, args):
        self.args = args
        self.pc = None
        self.frames = 0
        self.audio = []
        self.audio_rate = RATE

    def signal(self, type_, msg):
        header = {"from": self.args.local_id, "to": self.args.device_id, "sessionid": self.args.session,
                  "type": type_, "path": "mqtt"}
        emit(type="signal", msg=json.dumps({"header": header, "msg": msg}))

    async def offer(self):
        servers = [RTCIceServer(urls="stun:" + self.args.stun)] if self.args.stun else []
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=servers))
        self.pc.on("track", self.on_track)
        self.pc.on("connectionstatechange", self.on_state)
        self.pc.on("iceconnectionstatechange", self.on_ice_state)
        audio = self.pc.addTransceiver(Tone(), direction="sendrecv")
        video = self.pc.addTransceiver("video", direction="recvonly")
        stamp_first_rtp(video.receiver)
        audio.setCodecPreferences([c for c in RTCRtpSender.getCapabilities("audio").codecs
                                   if c.mimeType == "audio/PCMU"])
        video.setCodecPreferences([c for c in RTCRtpSender.getCapabilities("video").codecs
                                   if c.mimeType in ("video/H264", "video/rtx")])
        await self.pc.setLocalDescription(await self.pc.createOffer())
        msg = {"sdp": self.pc.localDescription.sdp, "mode": "webrtc",
               "token": [{"urls": "stun:" + self.args.stun}] if self.args.stun else []}
        msg.update(browser_auth.offer_members(self.args))
        self.signal("offer", msg)

    async def on_ice_state(self):
        if self.pc.iceConnectionState == "completed":
            emit(type="phase", name="ice")

    async def on_state(self):
        state = self.pc.connectionState
        if state == "connected":
            emit(type="connected")
        elif state == "failed":
            emit(type="failed")

    def on_track(self, track):
        asyncio.ensure_future(self.video(track) if track.kind == "video" else self.hear(track))

    async def video(self, track):
        while True:
            try:
                frame = await track.recv()
            except Exception:  # track ended
                return
            self.frames += 1
            planes = frame.to_ndarray(format="yuv420p")
            emit(type="frame", n=self.frames, w=frame.width, h=frame.height,
                 md5=hashlib.md5(planes.tobytes()).hexdigest())

    async def hear(self, track):
        while True:
            try:
                frame = await track.recv()
            except Exception:
                return
            pcm = frame.to_ndarray()
            channels = len(frame.layout.channels)
            mono = pcm.reshape(-1, channels)[:, 0] if channels > 1 else pcm.reshape(-1)
            self.audio_rate = frame.sample_rate
            self.audio.extend(mono.tolist())
            del self.audio[:-frame.sample_rate * 4]

    async def on_signal(self, text):
        j = json.loads(text)
        t = j["header"]["type"]
        msg = j["msg"]
        if t == "answer":
            await self.pc.setRemoteDescription(RTCSessionDescription(sdp=msg["sdp"], type="answer"))
            emit(type="phase", name="answer")
        elif t == "candidate":
            line = msg.get("candidate", "").strip()
            if line.startswith("a="):
                line = line[2:]
            if line.startswith("candidate:"):
                c = candidate_from_sdp(line[len("candidate:"):])
                c.sdpMid = self.pc.getTransceivers()[0].mid
                c.sdpMLineIndex = 0
                await self.pc.addIceCandidate(c)
        elif t == "disconnect":
            emit(type="disconnect", close_reason=msg.get("close_reason"))

    async def handle(self, cmd):
        c = cmd.get("cmd")
        if c == "offer":
            await self.offer()
        elif c == "signal":
            await self.on_signal(cmd["msg"])
        elif c == "audio":
            emit(type="audio", samples=len(self.audio), rate=self.audio_rate,
                 freq=dominant(self.audio, self.audio_rate))
        elif c == "disconnect":
            self.signal("disconnect", {"close_reason": 5, "close_reason_local": 0})


async def main(args):
    peer = Peer(args)
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    def reader():
        for line in sys.stdin:
            line = line.strip()
            if line:
                try:
                    loop.call_soon_threadsafe(queue.put_nowait, json.loads(line))
                except ValueError:
                    emit(type="error", text="bad command line")
        loop.call_soon_threadsafe(queue.put_nowait, None)

    threading.Thread(target=reader, daemon=True).start()
    while True:
        cmd = await queue.get()
        if cmd is None:
            break
        try:
            await peer.handle(cmd)
        except Exception as exc:  # report, keep serving
            emit(type="error", text="%s: %r" % (cmd.get("cmd"), exc))
    if peer.pc is not None:
        await peer.pc.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--local-id", default="app1")
    parser.add_argument("--device-id", default="dev1")
    parser.add_argument("--session", default="w1")
    parser.add_argument("--stun", default="198.51.100.2:3478")
    browser_auth.add_arguments(parser)
    asyncio.run(main(parser.parse_args()))
