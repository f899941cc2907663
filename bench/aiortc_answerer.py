#!/usr/bin/python3
"""aiortc answering a browser-style offer, the baseline of the offer-to-first-
frame benchmark: it sends an H.264 file's pictures (decoded at start, then
encoded again by aiortc, 25 per second) on the offer's video, takes the
offer's audio, gathers with the given STUN server and puts its candidates into
its answer. Like the device it negotiates no RTP header extensions.

JSON lines. In:
  {"cmd": "signal", "msg": text}     signalling from the offerer ("offer", "disconnect")
Out:
  {"type": "signal", "msg": text}    the answer
  {"type": "ready"}                  the file is decoded; offers are taken
  {"type": "error", "text"}
stdin closed: the answerer ends.
"""

import argparse
import asyncio
import json
import sys
import threading

import av
import av.logging
from aiortc import (RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCRtpSender, RTCSessionDescription,
                    VideoStreamTrack)


def emit(**record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


class FilePictures(VideoStreamTrack):
    """The file's pictures in a loop, paced by VideoStreamTrack (90 kHz clock)."""

    def __init__(self, frames):
        super().__init__()
        self.frames = frames
        self.at = 0

    async def recv(self):
        pts, time_base = await self.next_timestamp()
        frame = self.frames[self.at % len(self.frames)]
        self.at += 1
        out = av.VideoFrame.from_ndarray(frame.to_ndarray(format="yuv420p"), format="yuv420p")
        out.pts = pts
        out.time_base = time_base
        return out


def decode(path, limit):
    frames = []
    with av.open(path, format="h264") as container:
        for frame in container.decode(video=0):
            frames.append(frame)
            if len(frames) >= limit:
                break
    return frames


class Answerer:
    def __init__(self, args, frames):
        self.args = args
        self.frames = frames
        self.pc = None

    async def on_offer(self, header, msg):
        servers = [RTCIceServer(urls="stun:" + self.args.stun)] if self.args.stun else []
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=servers))
        # No RTP header extensions, as with the device: aiortc 1.4 fails on
        # reading some of its own (struct.error ends its DTLS transport).
        sdp = "".join(line for line in msg["sdp"].splitlines(True) if not line.startswith("a=extmap:"))
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="offer"))
        for t in self.pc.getTransceivers():
            if t.kind == "video":
                t.setCodecPreferences([c for c in RTCRtpSender.getCapabilities("video").codecs
                                       if c.mimeType in ("video/H264", "video/rtx")])
                self.pc.addTrack(FilePictures(self.frames))
        await self.pc.setLocalDescription(await self.pc.createAnswer())
        reply = {"from": header.get("to", ""), "to": header.get("from", ""),
                 "sessionid": header.get("sessionid", ""), "type": "answer"}
        emit(type="signal", msg=json.dumps({"header": reply, "msg": {"sdp": self.pc.localDescription.sdp}}))

    async def handle(self, cmd):
        if cmd.get("cmd") != "signal":
            return
        j = json.loads(cmd["msg"])
        if j["header"]["type"] == "offer":
            await self.on_offer(j["header"], j["msg"])
        elif j["header"]["type"] == "disconnect" and self.pc is not None:
            await self.pc.close()


async def main(args):
    av.logging.set_level(av.logging.ERROR)  # keep the encoder's statistics off the benchmark's output
    answerer = Answerer(args, decode(args.video, args.frames))
    emit(type="ready")
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    def reader():
        for line in sys.stdin:
            if line.strip():
                loop.call_soon_threadsafe(queue.put_nowait, json.loads(line))
        loop.call_soon_threadsafe(queue.put_nowait, None)

    threading.Thread(target=reader, daemon=True).start()
    while True:
        cmd = await queue.get()
        if cmd is None:
            break
        try:
            await answerer.handle(cmd)
        except Exception as exc:  # report, keep serving
            emit(type="error", text=repr(exc))
    if answerer.pc is not None:
        await answerer.pc.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--video", required=True, help="an H.264 Annex-B file")
    parser.add_argument("--frames", type=int, default=50, help="pictures decoded from it")
    parser.add_argument("--stun", default="198.51.100.2:3478")
    asyncio.run(main(parser.parse_args()))
