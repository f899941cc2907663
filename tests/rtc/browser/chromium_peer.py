#!/usr/bin/python3
"""Headless Chromium as a live browser peer, independent of the device code.

Serves a page on a free 127.0.0.1 port (run it inside the peer's namespace)
and opens it in Debian's chromium with a fake microphone playing a 1 kHz
tone (a wav made by ffmpeg). The page asks for audio without echo
cancellation, noise suppression or gain control, adds video recvonly, sends
its complete offer, applies the device's answer and trickled candidates
("a=" and CRLF stripped) and posts getStats() every second.

JSON lines. In:
  {"cmd": "offer"}                   starts chromium; its offer goes out as signalling
                                     (with "auth" made from --passwd and --local-key)
  {"cmd": "signal", "msg": text}     signalling from the device
  {"cmd": "disconnect"}              a "disconnect" to the device
Out:
  {"type": "signal", "msg": text}
  {"type": "connected"} / {"type": "failed"}
  {"type": "stats", "video": {...}, "audio": {...}, "codec": mime,
   "shown": {"frames", "maxGapMs", "gapsOver200", "gaps"}}   frames the video element
                                     showed, the longest gap between two of them, and
                                     [ms from the first frame to the gap's end, gap ms]
                                     of the first 20 gaps over 200 ms
  {"type": "log", "text"}
Every record carries "t", the time.monotonic() of its writing.
stdin closed: chromium is killed and its profile removed.
"""

import argparse
import ctypes
import http.server
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import browser_auth

PAGE = """<!doctype html><html><body><script>
(async () => {
  const post = (path, body) => fetch(path, {method: 'POST', body});
  try {
    const pc = new RTCPeerConnection();
    const mic = await navigator.mediaDevices.getUserMedia(
        {audio: {echoCancellation: false, noiseSuppression: false, autoGainControl: false}});
    pc.addTrack(mic.getAudioTracks()[0], mic);
    pc.addTransceiver('video', {direction: 'recvonly'});
    // The picture's rhythm: the longest gap between two shown frames, and
    // the frames shown, from the video element's own frame callbacks.
    const shown = {frames: 0, first: 0, last: 0, maxGapMs: 0, gapsOver200: 0, gaps: []};
    const watch = el => {
      const onFrame = (now, meta) => {
        if (shown.last) {
          const gap = meta.presentationTime - shown.last;
          shown.maxGapMs = Math.max(shown.maxGapMs, gap);
          if (gap > 200) {
            shown.gapsOver200++;
            // When each long gap ended, from the first frame shown, and its length.
            if (shown.gaps.length < 20) shown.gaps.push([Math.round(meta.presentationTime - shown.first), Math.round(gap)]);
          }
        } else {
          shown.first = meta.presentationTime;
        }
        shown.last = meta.presentationTime;
        shown.frames++;
        el.requestVideoFrameCallback(onFrame);
      };
      if (el.requestVideoFrameCallback) el.requestVideoFrameCallback(onFrame);
    };
    pc.ontrack = e => {
      const el = document.createElement(e.track.kind === 'video' ? 'video' : 'audio');
      if (e.track.kind === 'video') watch(el);
      el.muted = e.track.kind === 'video';
      el.autoplay = true;
      el.srcObject = new MediaStream([e.track]);
      document.body.appendChild(el);
      el.play().catch(() => {});
    };
    pc.onconnectionstatechange = () => post('/state', pc.connectionState);
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise(done => {
      if (pc.iceGatheringState === 'complete') return done();
      pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') done(); };
      setTimeout(done, 5000);
    });
    await post('/offer', pc.localDescription.sdp);
    setInterval(async () => {
      const out = {video: {}, audio: {}, codec: ''};
      const codecs = {};
      (await pc.getStats()).forEach(s => {
        if (s.type === 'codec') codecs[s.id] = s.mimeType;
        if (s.type !== 'inbound-rtp') return;
        if (s.kind === 'video') {
          out.video = {framesDecoded: s.framesDecoded || 0, framesReceived: s.framesReceived || 0, width: s.frameWidth || 0, height: s.frameHeight || 0,
                       nackCount: s.nackCount || 0, framesDropped: s.framesDropped || 0,
                       retransmittedPacketsReceived: s.retransmittedPacketsReceived || 0, codecId: s.codecId,
                       pliCount: s.pliCount || 0, firCount: s.firCount || 0, packetsLost: s.packetsLost || 0,
                       keyFramesDecoded: s.keyFramesDecoded || 0};
        } else {
          out.audio = {totalAudioEnergy: s.totalAudioEnergy || 0, packetsReceived: s.packetsReceived || 0};
        }
      });
      out.codec = codecs[out.video.codecId] || '';
      out.shown = {frames: shown.frames, maxGapMs: shown.maxGapMs, gapsOver200: shown.gapsOver200, gaps: shown.gaps};
      post('/stats', JSON.stringify(out));
    }, 1000);
    for (;;) {
      const r = await fetch('/signal');
      if (r.status !== 200) { await new Promise(d => setTimeout(d, 50)); continue; }
      const m = await r.json();
      try {
        if (m.type === 'answer') await pc.setRemoteDescription({type: 'answer', sdp: m.sdp});
        else await pc.addIceCandidate({candidate: m.candidate, sdpMLineIndex: 0});
      } catch (e) { post('/log', String(e)); }
    }
  } catch (e) { post('/log', 'page: ' + String(e)); }
})();
</script></body></html>"""


def emit(**record):
    record["t"] = time.monotonic()
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


class Peer:
    def __init__(self, args):
        self.args = args
        self.to_page = queue.Queue()
        self.proc = None
        self.profile = tempfile.mkdtemp(prefix="ravu_chromium_")
        self.port = 0

    def signal(self, type_, msg):
        header = {"from": self.args.local_id, "to": self.args.device_id, "sessionid": self.args.session,
                  "type": type_, "path": "mqtt"}
        emit(type="signal", msg=json.dumps({"header": header, "msg": msg}))

    def handler(self):
        peer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def reply(self, code, body=b"", ctype="text/plain"):
                self.send_response(code)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                try:
                    self.wfile.write(body)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the page went away (chromium killed at the end)

            def do_GET(self):
                if self.path.startswith("/signal"):
                    try:
                        self.reply(200, json.dumps(peer.to_page.get(timeout=0.5)).encode(), "application/json")
                    except queue.Empty:
                        self.reply(204)
                    return
                self.reply(200, PAGE.encode(), "text/html")

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode("utf-8")
                self.reply(200)
                if self.path == "/offer":
                    token = [{"urls": "stun:" + peer.args.stun}] if peer.args.stun else []
                    peer.signal("offer", dict({"sdp": body, "mode": "webrtc", "token": token},
                                              **browser_auth.offer_members(peer.args)))
                elif self.path == "/state":
                    if body in ("connected", "failed"):
                        emit(type=body)
                elif self.path == "/stats":
                    emit(type="stats", **json.loads(body))
                else:
                    emit(type="log", text=body)

        return Handler

    def start(self):
        tone = os.path.join(self.profile, "tone.wav")
        subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "sine=frequency=1000:sample_rate=48000:duration=60", tone], check=True)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), self.handler())
        self.port = server.server_address[1]
        threading.Thread(target=server.serve_forever, daemon=True).start()
        cmd = ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
               "--no-first-run", "--disable-background-networking", "--user-data-dir=" + self.profile,
               "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
               "--use-file-for-fake-audio-capture=" + tone, "--autoplay-policy=no-user-gesture-required",
               "--disable-features=WebRtcHideLocalIpsWithMdns", "http://127.0.0.1:%d/" % self.port]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)

    def stop(self):
        if self.proc is not None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()
        shutil.rmtree(self.profile, ignore_errors=True)

    def on_signal(self, text):
        j = json.loads(text)
        t = j["header"]["type"]
        msg = j["msg"]
        if t == "answer":
            self.to_page.put({"type": "answer", "sdp": msg["sdp"]})
        elif t == "candidate":
            line = msg.get("candidate", "").strip()
            if line.startswith("a="):
                line = line[2:]
            if line:
                self.to_page.put({"type": "candidate", "candidate": line})
        elif t == "disconnect":
            emit(type="disconnect", close_reason=msg.get("close_reason"))


def die_with_parent():
    os.setsid()
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG: never outlive the peer


def main(args):
    peer = Peer(args)

    def on_term(*_):
        peer.stop()
        sys.exit(3)

    signal.signal(signal.SIGTERM, on_term)
    try:
        for line in sys.stdin:
            line = line.strip()
            if not line:
                continue
            try:
                cmd = json.loads(line)
                c = cmd.get("cmd")
                if c == "offer":
                    peer.start()
                elif c == "signal":
                    peer.on_signal(cmd["msg"])
                elif c == "disconnect":
                    peer.signal("disconnect", {"close_reason": 5, "close_reason_local": 0})
            except Exception as exc:  # report, keep serving
                emit(type="error", text=repr(exc))
    finally:
        peer.stop()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--local-id", default="app1")
    parser.add_argument("--device-id", default="dev1")
    parser.add_argument("--session", default="c1")
    parser.add_argument("--stun", default="198.51.100.2:3478")
    browser_auth.add_arguments(parser)
    main(parser.parse_args())
