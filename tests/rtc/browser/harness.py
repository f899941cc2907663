#!/usr/bin/python3
"""Headless Chromium as the browser peer of the SDP tests.

Serves a small page on a free 127.0.0.1 port and opens it in Debian's
chromium. The page makes its transceivers (video recvonly; audio sendrecv or
recvonly), creates an offer, sets it locally and posts it here; the harness
writes it to <dir>/offer.sdp. The test writes the device's answer to
<dir>/answer.sdp; the page sets it as the remote description and posts the
outcome (success or the error text, each transceiver's currentDirection and
the receivers' negotiated codecs), which lands in <dir>/result.json.

--capture prints the offer on stdout and stops (how the checked-in offer
fixture was made). Chromium runs in its own process group, killed at the end
with its profile folder removed; nothing leaves loopback.
"""

import argparse
import ctypes
import http.server
import json
import os
import shutil
import signal
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

PAGE = """<!doctype html><html><body><script>
(async () => {
  const audio = new URLSearchParams(location.search).get('audio');
  const report = async (path, body) => fetch(path, {method: 'POST', body});
  const codec = c => ({payloadType: c.payloadType, mimeType: c.mimeType, clockRate: c.clockRate,
                       sdpFmtpLine: c.sdpFmtpLine || ''});
  try {
    const pc = new RTCPeerConnection();
    pc.addTransceiver('audio', {direction: audio});
    pc.addTransceiver('video', {direction: 'recvonly'});
    await pc.setLocalDescription(await pc.createOffer());
    await report('/offer', pc.localDescription.sdp);
    let answer = null;
    while (answer === null) {
      const r = await fetch('/answer');
      if (r.status === 200) { answer = await r.text(); break; }
      await new Promise(done => setTimeout(done, 50));
    }
    const result = {ok: true, error: ''};
    try {
      await pc.setRemoteDescription({type: 'answer', sdp: answer});
    } catch (e) {
      result.ok = false;
      result.error = String(e);
    }
    result.transceivers = pc.getTransceivers().map(t => ({
      mid: t.mid, kind: t.receiver.track.kind, currentDirection: t.currentDirection,
      codecs: t.receiver.getParameters().codecs.map(codec),
      sendCodecs: t.sender.getParameters().codecs.map(codec)}));
    await report('/result', JSON.stringify(result));
  } catch (e) {
    await report('/result', JSON.stringify({ok: false, error: 'page: ' + String(e), transceivers: []}));
  }
})();
</script></body></html>"""


def write_atomic(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


class Handler(http.server.BaseHTTPRequestHandler):
    state = None  # set by main

    def log_message(self, *args):  # keep stdout for the offer
        pass

    def reply(self, code, body=b"", ctype="text/plain"):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        st = Handler.state
        if self.path.startswith("/answer"):
            path = os.path.join(st["dir"], "answer.sdp") if st["dir"] else None
            if path and os.path.exists(path):
                with open(path, "rb") as f:
                    self.reply(200, f.read())
            else:
                self.reply(204)
            return
        self.reply(200, PAGE.encode(), "text/html")

    def do_POST(self):
        st = Handler.state
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode("utf-8")
        self.reply(200)
        if self.path == "/offer":
            st["offer"] = body
            if st["dir"]:
                write_atomic(os.path.join(st["dir"], "offer.sdp"), body)
            if st["capture"]:
                st["done"].set()
        elif self.path == "/result":
            if st["dir"]:
                write_atomic(os.path.join(st["dir"], "result.json"), body)
            st["done"].set()


def die_with_parent():
    os.setsid()
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG: never outlive the harness


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", default="")
    ap.add_argument("--audio", default="sendrecv", choices=["sendrecv", "recvonly"])
    ap.add_argument("--capture", action="store_true")
    ap.add_argument("--timeout", type=float, default=90.0)
    args = ap.parse_args()

    state = {"dir": args.dir, "capture": args.capture, "offer": None, "done": threading.Event()}
    Handler.state = state
    socketserver.TCPServer.allow_reuse_address = True
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    port = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()

    profile = tempfile.mkdtemp(prefix="ravu_chromium_")
    cmd = ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
           "--no-first-run", "--disable-background-networking", "--user-data-dir=" + profile,
           "http://127.0.0.1:%d/?audio=%s" % (port, args.audio)]
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)

    def stop(*_):
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()
        server.shutdown()
        shutil.rmtree(profile, ignore_errors=True)

    def on_term(*_):
        stop()
        sys.exit(3)

    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGINT, on_term)
    ok = state["done"].wait(args.timeout)
    stop()
    if not ok:
        print("harness: no %s from chromium within %.0f s" % ("offer" if args.capture else "result", args.timeout),
              file=sys.stderr)
        return 2
    if args.capture:
        sys.stdout.write(state["offer"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
