#!/usr/bin/python3
"""A cloud streaming gateway for tests, written from the wire description
alone: it authenticates a device, checks every frame it sends and answers
with commands and talkback audio.

Wire: every frame is a 28-byte big-endian header {u32 version 1, u32 type
(0 P, 1 I, 3 audio, 4 command), u32 size, 16 IV characters}, a block
(command 36, video 44, audio 40 bytes), AES-128-CBC/PKCS#7 under the cloud
key, and HMAC-SHA256 under local_key over header, block and the last
ciphertext block (32 bytes).

  gateway.py serve --dir DIR --port 0 --fixture FILE [--commands FIFO]
      [--bind ADDR] [--quiet-frames] [--report-every S]
      binds ADDR (127.0.0.1), writes DIR/ports.json {"port": N}; prints JSON
      lines; takes JSON-line commands on stdin (or the FIFO); exits on
      SIGTERM. With --quiet-frames a media frame that passed every check is
      not printed: a {"event":"report"} line with the totals is printed every
      S seconds (5) while frames arrive and when a connection closes.
  gateway.py run-fixture RUN.json OUT.json --host H --port N
      the fixture for a whole-device run (scripts/run) from the run's cloud
      fixture: its device id, local key and cloud-storage key, with a fresh
      user, password and session id, and the address the order names.
  gateway.py vector --fixture FILE --kind cmd|audio [--cmd N] [--text T]
      [--hex H] [--cipher H] [--pts N] [--ts N]   prints one gateway frame as hex
  gateway.py parse-file FILE --fixture FILE   checks a file of device frames

Fixture: {"devId", "localKey", "cloudKey", "user", "password", "sessionId",
"video": {"2": {"codec", "width", "height", "fps"}, "4": {...}},
"audio": {"codec", "sample", "databits"}} (and "host", "port" in a run's).

Commands: {"op":"mode","mode":"auto"|"script"|"refuse"} ("refuse" answers
every REQUEST with COMPLETE 401); {"op":"response","kind":
"good"|"bad_sig"|"no_comma"|"no_eq"|"sig63"|"long_random"|"near:KIND" (the
signature changed as near_miss.py's KIND says)}; {"op":"complete","code":N};
{"op":"close"}; {"op":"disconnect"}; {"op":"set_config","streamType":N};
{"op":"audio_ctrl","status":N,"sessionId":S,"codec":{...}};
{"op":"talkback","hex":H,"chunk":640,"rate":25}; {"op":"raw","hex":H};
{"op":"hold","ms":N} (stop reading for N ms after the next COMPLETE 200);
{"op":"mark"} (the first video type per stream is noted again from here on,
as after a COMPLETE 200); {"op":"stats"}. Each is answered with
{"op":"done","of":<op>,...}.

Stats (and reports): "counts" per stream; "frames", "good", "bad" over every
frame received (a bad one failed a check: version, IV, trailer, decryption,
block); "bad_examples" (the first five); "firsts"; "order_ok"; "max_lag";
"session" per stream since the last COMPLETE 200: "frames", "keys" (I-frames),
"seconds" (between the first and the last frame's timestamp).
"""

import argparse
import hashlib
import hmac
import json
import os
import secrets
import signal
import socket
import struct
import sys
import threading
import time

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from near_miss import near_miss

HEAD = 28
BLOCK = {4: 36, 0: 44, 1: 44, 3: 40}
HEX = set("0123456789abcdef")
STREAM_FILES = {2: "main.h264", 4: "sub.h264", 8: "third.h264", 1: "audio.pcm"}
OUT_LOCK = threading.Lock()


def emit(obj):
    with OUT_LOCK:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


def key16(text):
    raw = text.encode()[:16]
    return raw + b"\0" * (16 - len(raw))


def encrypt(key, iv, plain):
    padder = padding.PKCS7(128).padder()
    data = padder.update(plain) + padder.finalize()
    enc = Cipher(algorithms.AES(key16(key)), modes.CBC(iv)).encryptor()
    return enc.update(data) + enc.finalize()


def decrypt(key, iv, data):
    """The plaintext, or None for a length or pad that is not sound."""
    if not data or len(data) % 16:
        return None
    dec = Cipher(algorithms.AES(key16(key)), modes.CBC(iv)).decryptor()
    padded = dec.update(data) + dec.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    try:
        return unpadder.update(padded) + unpadder.finalize()
    except ValueError:
        return None


def trailer(local_key, head_and_block, cipher):
    return hmac.new(local_key.encode(), head_and_block + cipher[-16:], hashlib.sha256).digest()


def sign_hex(password, text):
    return hmac.new(password.encode(), text.encode(), hashlib.sha256).hexdigest()


def new_iv():
    return "".join(secrets.choice("0123456789abcdef") for _ in range(16)).encode()


def build_frame(fx, ftype, block, payload, iv=None, cipher=None):
    iv = iv or new_iv()
    if cipher is None:
        cipher = encrypt(fx["cloudKey"], iv, payload)
    head = struct.pack(">III", 1, ftype, len(block) + len(cipher) + 32) + iv
    return head + block + cipher + trailer(fx["localKey"], head + block, cipher)


def cmd_frame(fx, cmd_id, text=None, session=None):
    sid = (session if session is not None else fx["sessionId"]).encode()[:32].ljust(32, b"\0")
    block = struct.pack(">I", cmd_id) + sid
    if text is None:
        return struct.pack(">III", 1, 4, 36) + new_iv() + block
    return build_frame(fx, 4, block, text.encode())


def audio_frame(fx, seq, pcm, ts, pts, cipher=None):
    a = fx.get("audio", {})
    block = struct.pack(">IIIIIIQQ", 1, seq, a.get("databits", 16), a.get("sample", 8000), a.get("codec", 101),
                        1, ts, pts)
    return build_frame(fx, 3, block, pcm, cipher=cipher)


class FrameReader:
    """Cuts a byte stream into frames; each is (header fields, body) or an error."""

    def __init__(self):
        self.buf = b""

    def feed(self, data):
        self.buf += data
        out = []
        while len(self.buf) >= HEAD:
            version, ftype, size = struct.unpack_from(">III", self.buf, 0)
            if len(self.buf) < HEAD + size:
                break
            out.append((version, ftype, size, self.buf[12:28], self.buf[:HEAD], self.buf[HEAD:HEAD + size]))
            self.buf = self.buf[HEAD + size:]
        return out


class Checker:
    """The checks of every device frame, and the per-stream records."""

    def __init__(self, fx, out_dir):
        self.fx = fx
        self.dir = out_dir
        self.ivs = set()
        self.randoms = set()
        self.counts = {}
        self.last = {}  # stream -> (seq, pts)
        self.order_ok = {}
        self.firsts = []  # [{stream: first video type}] per COMPLETE 200
        self.newest = 0
        self.max_lag = 0
        self.started = set()
        self.files = {}
        self.totals = {"frames": 0, "good": 0, "bad": 0}
        self.bad_examples = []
        self.session = {}  # stream -> {"frames", "keys", "first_ts", "last_ts"}

    def complete_sent(self):
        self.firsts.append({})
        self.last = {}
        self.session = {}

    def mark(self):
        self.firsts.append({})

    def tally(self, rep):
        """Counts one checked frame into the totals; a bad one is kept as an example."""
        self.totals["frames"] += 1
        if rep.get("ok"):
            self.totals["good"] += 1
            return
        self.totals["bad"] += 1
        if len(self.bad_examples) < 5:
            self.bad_examples.append({k: v for k, v in rep.items() if k != "doc"})

    def _file(self, stream):
        if stream not in self.files and self.dir:
            self.files[stream] = open(os.path.join(self.dir, STREAM_FILES.get(stream, "s%d.bin" % stream)), "ab")
        return self.files.get(stream)

    def check(self, version, ftype, size, iv, head, body):
        rep = {"event": "frame", "type": ftype, "size": size}
        ok = version == 1
        if not ok:
            rep["bad"] = "version"
        ivs = iv.decode("latin-1")
        rep["iv_ok"] = len(ivs) == 16 and set(ivs) <= HEX and ivs not in self.ivs
        self.ivs.add(ivs)
        blen = BLOCK.get(ftype)
        if blen is None or size < blen:
            rep["bad"] = "type or size"
            return rep, None
        block = body[:blen]
        if ftype == 4 and size == 36:
            rep["cmd"] = struct.unpack_from(">I", block, 0)[0]
            rep["sign_ok"] = False
            rep["ok"] = False
            return rep, None
        cipher = body[blen:size - 32]
        rep["sign_ok"] = hmac.compare_digest(trailer(self.fx["localKey"], head + block, cipher), body[size - 32:])
        plain = decrypt(self.fx["cloudKey"], iv, cipher)
        rep["decrypt_ok"] = plain is not None
        rep["ok"] = ok and rep["iv_ok"] and rep["sign_ok"] and rep["decrypt_ok"]
        if ftype == 4:
            rep["cmd"] = struct.unpack_from(">I", block, 0)[0]
            rep["session_ok"] = block[4:36].rstrip(b"\0").decode("latin-1") == self.fx["sessionId"][:32]
        elif ftype in (0, 1):
            stream, seq, vtype, codec, width, height, fps, ts, pts = struct.unpack_from(">IIIIIIIQQ", block, 0)
            rep.update(stream=stream, seq=seq, vtype=vtype, pts=pts, ts=ts)
            want = self.fx.get("video", {}).get(str(stream))
            rep["block_ok"] = vtype == ftype and (want is None or (codec, width, height, fps) == (
                want["codec"], want["width"], want["height"], want["fps"]))
            self._media(stream, seq, pts, plain, rep, vtype)
        else:
            stream, seq, bits, rate, codec, chn, ts, pts = struct.unpack_from(">IIIIIIQQ", block, 0)
            rep.update(stream=stream, seq=seq, pts=pts, ts=ts)
            want = self.fx.get("audio")
            rep["block_ok"] = stream == 1 and chn == 0 and (want is None or (bits, rate, codec) == (
                want["databits"], want["sample"], want["codec"]))
            self._media(stream, seq, pts, plain, rep, None)
        rep["ok"] = rep["ok"] and rep.get("block_ok", True)
        return rep, plain

    def _media(self, stream, seq, pts, plain, rep, vtype):
        self.counts[stream] = self.counts.get(stream, 0) + 1
        prev = self.last.get(stream)
        in_order = prev is None or (seq > prev[0] and pts > prev[1])
        self.order_ok[stream] = self.order_ok.get(stream, True) and in_order
        rep["in_order"] = in_order
        self.last[stream] = (seq, pts)
        ts = rep["ts"]
        sess = self.session.setdefault(stream, {"frames": 0, "keys": 0, "first_ts": ts, "last_ts": ts})
        sess["frames"] += 1
        sess["keys"] += 1 if vtype == 1 else 0
        sess["last_ts"] = ts
        if vtype is not None and self.firsts and stream not in self.firsts[-1]:
            self.firsts[-1][stream] = vtype
        self.started.add(stream)
        self.newest = max(self.newest, pts)
        if len(self.started) == len(self.fx.get("video", {})) + (1 if "audio" in self.fx else 0):
            self.max_lag = max(self.max_lag, self.newest - pts)
        f = self._file(stream)
        if f is not None and plain is not None:
            f.write(plain)
            f.flush()

    def stats(self):
        # Asked for on the command thread while frames arrive: each dict is
        # copied in one step (list() holds the interpreter lock), never
        # iterated while the receiving thread adds a stream to it.
        def copy(d):
            return {str(k): v for k, v in list(d.items())}
        session = {k: {"frames": v["frames"], "keys": v["keys"], "seconds": (v["last_ts"] - v["first_ts"]) / 1000.0}
                   for k, v in copy(self.session).items()}
        return dict(self.totals, counts=copy(self.counts), firsts=[copy(d) for d in list(self.firsts)],
                    order_ok=copy(self.order_ok), max_lag=self.max_lag, bad_examples=list(self.bad_examples),
                    session=session)


class Gateway:
    def __init__(self, fx, out_dir, quiet_frames=False, report_every=5.0):
        self.fx = fx
        self.checker = Checker(fx, out_dir)
        self.quiet_frames = quiet_frames
        self.report_every = report_every
        self.last_report = 0.0
        self.mode = "auto"
        self.conn = None
        self.lock = threading.Lock()
        self.conn_no = 0
        self.dev_random = None
        self.server_sig = None
        self.server_random = None
        self.hold_after_complete = 0.0  # seconds of not reading after the next COMPLETE 200
        self.hold_until = 0.0

    def send(self, data):
        with self.lock:
            conn = self.conn
        if conn is None:
            return False
        try:
            conn.sendall(data)
            return True
        except OSError:
            return False

    def response(self, kind):
        sig = sign_hex(self.fx["password"], "%s:%s:%s:%s" % (self.fx["user"], self.fx["sessionId"][:32],
                                                             self.fx["devId"], self.dev_random or ""))
        if kind == "bad_sig":
            sig = sign_hex(self.fx["password"] + "x", "wrong")
        elif kind == "sig63":
            sig = sig[:63]
        elif kind.startswith("near:"):
            sig = near_miss(sig, kind[len("near:"):])
        self.server_sig = sig
        self.server_random = secrets.token_hex(100 if kind == "long_random" else 16)
        auth = "signature=%s,random=%s" % (sig, self.server_random)
        if kind == "no_comma":
            auth = auth.replace(",", ";")
        elif kind == "no_eq":
            auth = "signature%s,random%s" % (sig, self.server_random)
        return self.send(cmd_frame(self.fx, 1, json.dumps({"authorization": auth})))

    def complete(self, code):
        if code == 200:
            self.checker.complete_sent()
            if self.hold_after_complete:
                self.hold_until = time.time() + self.hold_after_complete
                self.hold_after_complete = 0.0
        return self.send(cmd_frame(self.fx, 3, json.dumps({"statuscode": code, "message": "authentication done"})))

    def on_command(self, rep, plain):
        try:
            doc = json.loads(plain)
        except (ValueError, TypeError):
            rep["json_ok"] = False
            return
        rep["doc"] = doc
        if rep["cmd"] == 0:
            auth = doc.get("authorization", "")
            rnd = auth[len("random="):] if auth.startswith("random=") else ""
            rep["request_ok"] = (doc.get("devId") == self.fx["devId"] and len(rnd) == 32 and set(rnd) <= HEX
                                 and rnd not in self.checker.randoms)
            self.checker.randoms.add(rnd)
            self.dev_random = rnd
            rep["random"] = rnd
            emit({"event": "auth", "step": "request", "conn": self.conn_no, "random": rnd,
                  "ok": rep["request_ok"] and rep["ok"]})
            if self.mode == "auto":
                self.response("good")
            elif self.mode == "refuse":
                self.complete(401)
        elif rep["cmd"] == 2:
            want = sign_hex(self.fx["password"], "%s:%s:%s:%s:%s" % (
                self.fx["user"], self.fx["sessionId"][:32], self.fx["devId"], self.server_sig, self.server_random))
            auth = doc.get("authorization", "")
            rep["ack_ok"] = (auth == "signature=" + want and doc.get("statuscode") == 200
                             and doc.get("devId") == self.fx["devId"])
            emit({"event": "auth", "step": "ack", "conn": self.conn_no, "ok": rep["ack_ok"] and rep["ok"]})
            if self.mode == "auto" and rep["ack_ok"] and rep["ok"]:
                self.complete(200)

    def serve_conn(self, conn):
        reader = FrameReader()
        with self.lock:
            self.conn = conn
            self.conn_no += 1
        emit({"event": "connect", "conn": self.conn_no,
              "mono_ns": time.clock_gettime_ns(time.CLOCK_MONOTONIC)})
        while True:
            # A held connection fills the device's socket: its sends go out in pieces.
            wait = self.hold_until - time.time()
            if wait > 0:
                time.sleep(wait)
            try:
                data = conn.recv(65536)
            except OSError:
                data = b""
            if not data:
                break
            # CLOCK_MONOTONIC, the clock a latency measurement on this host shares.
            rx_ns = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
            for version, ftype, size, iv, head, body in reader.feed(data):
                rep, plain = self.checker.check(version, ftype, size, iv, head, body)
                rep["rx_ns"] = rx_ns
                if ftype == 4 and plain is not None:
                    self.on_command(rep, plain)
                self.checker.tally(rep)
                if not (self.quiet_frames and ftype != 4 and rep.get("ok")):
                    emit(rep)
            if self.quiet_frames and time.monotonic() - self.last_report >= self.report_every:
                self.report()
        with self.lock:
            if self.conn is conn:
                self.conn = None
        conn.close()
        if self.quiet_frames:
            self.report()
        emit({"event": "closed", "conn": self.conn_no})

    def report(self):
        self.last_report = time.monotonic()
        emit(dict(self.checker.stats(), event="report"))

    def talkback(self, pcm, chunk, rate):
        seq = 0
        pts = int(time.time() * 1000000)
        for off in range(0, len(pcm), chunk):
            seq += 1
            ts = int(time.time() * 1000)
            if not self.send(audio_frame(self.fx, seq, pcm[off:off + chunk], ts, pts)):
                return seq - 1
            emit({"event": "talkback", "seq": seq, "ts": ts, "pts": pts, "len": len(pcm[off:off + chunk])})
            pts += 1000000 // rate
            time.sleep(1.0 / rate)
        return seq

    def command(self, c):
        op = c.get("op")
        res = {"op": "done", "of": op}
        if op == "mode":
            self.mode = c.get("mode", "auto")
        elif op == "response":
            res["sent"] = self.response(c.get("kind", "good"))
        elif op == "complete":
            res["sent"] = self.complete(int(c.get("code", 200)))
        elif op == "close":
            with self.lock:
                conn, self.conn = self.conn, None
            if conn is not None:
                conn.shutdown(socket.SHUT_RDWR)
        elif op == "disconnect":
            res["sent"] = self.send(cmd_frame(self.fx, 4))
        elif op == "set_config":
            res["sent"] = self.send(cmd_frame(self.fx, 5, json.dumps({"streamType": c["streamType"]})))
        elif op == "audio_ctrl":
            doc = {"sessionId": c.get("sessionId", self.fx["sessionId"]), "status": c.get("status", 1)}
            if "codec" in c:
                doc["audioCodec"] = c["codec"]
            res["sent"] = self.send(cmd_frame(self.fx, 6, json.dumps(doc)))
        elif op == "talkback":
            res["frames"] = self.talkback(bytes.fromhex(c["hex"]), int(c.get("chunk", 640)), int(c.get("rate", 25)))
        elif op == "raw":
            res["sent"] = self.send(bytes.fromhex(c["hex"]))
        elif op == "hold":
            self.hold_after_complete = int(c.get("ms", 500)) / 1000.0
        elif op == "mark":
            self.checker.mark()
        elif op == "stats":
            res.update(self.checker.stats())
        else:
            res["error"] = "unknown op"
        emit(res)


def load_fixture(path):
    with open(path) as f:
        return json.load(f)


def serve(args):
    fx = load_fixture(args.fixture)
    gw = Gateway(fx, args.dir, args.quiet_frames, args.report_every)
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((args.bind, args.port))
    srv.listen(4)
    port = srv.getsockname()[1]
    tmp = os.path.join(args.dir, "ports.json.tmp")
    with open(tmp, "w") as f:
        json.dump({"port": port}, f)
    os.replace(tmp, os.path.join(args.dir, "ports.json"))
    # The kernel's own action: a Python handler runs only on the main thread
    # and may never run while it sleeps and another thread took the signal.
    signal.signal(signal.SIGTERM, signal.SIG_DFL)

    def accept_loop():
        while True:
            conn, _ = srv.accept()
            threading.Thread(target=gw.serve_conn, args=(conn,), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    emit({"op": "ready", "port": port})
    src = open(args.commands) if args.commands else sys.stdin
    for line in src:
        line = line.strip()
        if line:
            try:
                gw.command(json.loads(line))
            except (ValueError, KeyError) as e:
                emit({"op": "done", "error": str(e)})
    while True:
        time.sleep(3600)


def run_fixture(args):
    """The gateway's fixture for a whole-device run, from the run's cloud
    fixture: the keys are the run's, the session values fresh."""
    with open(args.run) as f:
        run = json.load(f)
    issued = run["api"]["issued"]
    storage = run.get("storage", {})
    if "encryptKey" not in storage:
        from cloud_storage import DEFAULT_STATE  # a run's fixture made before it named the key
        storage = DEFAULT_STATE
    fx = {"devId": issued["devId"], "localKey": issued["localKey"], "cloudKey": storage["encryptKey"],
          "user": "gw" + secrets.token_hex(4), "password": secrets.token_hex(12),
          "sessionId": secrets.token_hex(16), "host": args.host, "port": args.port,
          "video": {"2": {"codec": 2, "width": 1280, "height": 720, "fps": 25},
                    "4": {"codec": 2, "width": 640, "height": 360, "fps": 25}},
          "audio": {"codec": 101, "sample": 8000, "databits": 16}}
    tmp = args.out + ".tmp"
    with open(tmp, "w") as f:
        json.dump(fx, f, indent=1)
    os.replace(tmp, args.out)


def vector(args):
    fx = load_fixture(args.fixture)
    payload = bytes.fromhex(args.hex) if args.hex is not None else (args.text or "").encode()
    cipher = bytes.fromhex(args.cipher) if args.cipher is not None else None
    if args.kind == "audio":
        frame = audio_frame(fx, 1, payload, args.ts, args.pts, cipher)
    elif args.text is None and args.hex is None and cipher is None:
        frame = cmd_frame(fx, args.cmd)
    else:
        sid = fx["sessionId"].encode()[:32].ljust(32, b"\0")
        frame = build_frame(fx, 4, struct.pack(">I", args.cmd) + sid, payload, cipher=cipher)
    print(frame.hex())


def parse_file(args):
    fx = load_fixture(args.fixture)
    checker = Checker(fx, None)
    with open(args.file, "rb") as f:
        data = f.read()
    frames = FrameReader().feed(data)
    reps = [checker.check(*fr)[0] for fr in frames]
    leftover = len(data) - sum(HEAD + fr[2] for fr in frames)
    print(json.dumps({"frames": len(reps), "all_ok": all(r.get("ok") for r in reps) and leftover == 0,
                      "cmds": [r.get("cmd") for r in reps if r["type"] == 4], "leftover": leftover}))


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="what", required=True)
    s = sub.add_parser("serve")
    s.add_argument("--dir", required=True)
    s.add_argument("--port", type=int, default=0)
    s.add_argument("--fixture", required=True)
    s.add_argument("--commands")
    s.add_argument("--bind", default="127.0.0.1")
    s.add_argument("--quiet-frames", action="store_true")
    s.add_argument("--report-every", type=float, default=5.0)
    r = sub.add_parser("run-fixture")
    r.add_argument("run")
    r.add_argument("out")
    r.add_argument("--host", required=True)
    r.add_argument("--port", type=int, required=True)
    v = sub.add_parser("vector")
    v.add_argument("--fixture", required=True)
    v.add_argument("--kind", choices=["cmd", "audio"], default="cmd")
    v.add_argument("--cmd", type=int, default=1)
    v.add_argument("--text")
    v.add_argument("--hex")
    v.add_argument("--cipher", help="ciphertext bytes placed as they are (signed, not encrypted)")
    v.add_argument("--pts", type=int, default=0)
    v.add_argument("--ts", type=int, default=0)
    p = sub.add_parser("parse-file")
    p.add_argument("file")
    p.add_argument("--fixture", required=True)
    args = ap.parse_args()
    {"serve": serve, "vector": vector, "parse-file": parse_file, "run-fixture": run_fixture}[args.what](args)


if __name__ == "__main__":
    main()
