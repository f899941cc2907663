#!/usr/bin/python3
"""The local cloud server of the tests: HTTPS and HTTP listeners that answer
with scripted answers, routes of plugins or built-in routes, keep a journal of
every request byte for byte, and take orders on a plain-HTTP control port.

Start:
  cloudsrv.py --dir DIR --pki PKI_DIR [--cert rsa|ec] [--sni NAME=CERT ...]
              [--ciphers LIST] [--bind ADDR] [--https-port N] [--http-port N]
              [--ctl-port N] [--plugin NAME ...] [--fixture FILE]
A port of 0 takes a free one; once every listener is bound, DIR/ports.json
holds {"https":..,"http":..,"ctl":..}. SIGTERM ends the server, and so does
the end of the process that started it. --sni NAME=CERT serves PKI certificate
CERT to SNI name NAME (exact, or "*.domain" for one more label).

Answers are JSON: status, reason, version, headers (ordered pairs), body_b64
or body_text, framing ("length", "chunked" with chunk_sizes and chunk_ext,
"none": no length then close, "raw": raw_b64/raw_text sent as they are) and
faults (split: offsets or "every" with pause_ms; cut_after: N; reset: true;
hold_ms: N; announce: a Content-Length other than the body's).

Control (plain HTTP on the ctl port):
  GET  /ctl/journal?since=N       entries with seq > N
  POST /ctl/script                one script or a list -> {"id": first id}
  POST /ctl/reset                 scripts, journal and plugin state back to the fixture
                                  (plugins' files kept across restarts removed too)
Built-in /files/<name> serves DIR/files/<name>; its state "files" holds
"ranges" ("bytes", "none": refused with Accept-Ranges none, "ignore": the
whole file answered 200 to any Range) and "cut_after" (N: every file answer
cut N bytes into the answer, head included).
  GET|POST /ctl/state/<plugin>    read, or merge JSON into it
  *    /ctl/<plugin>/<command>    plugin commands

Plugins: --plugin NAME imports cloud_NAME.py beside this file and calls its
register(srv). srv offers route(), state(), ctl(), note(), plugin(),
match_key(), on_reset() and sni_cert() (a name's certificate, switched at run time). Standard library only; shares nothing with the device code.
"""

import argparse
import base64
import copy
import hashlib
import importlib.util
import json
import os
import signal
import socket
import ssl
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEVICE_CIPHERS = "ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA"
ECHO_BODY_MAX = 64 * 1024
HERE = os.path.dirname(os.path.abspath(__file__))


def split_query(query):
    """Pairs of a raw query: split on "&" and the first "=", nothing decoded."""
    pairs = []
    for part in query.split("&") if query else []:
        key, _, value = part.partition("=")
        pairs.append([key, value])
    return pairs


def deep_merge(into, data):
    for key, value in data.items():
        if isinstance(value, dict) and isinstance(into.get(key), dict):
            deep_merge(into[key], value)
        else:
            into[key] = value


class Tee:
    """The connection's reader, keeping a copy of every byte read."""

    def __init__(self, raw):
        self.raw = raw
        self.seen = bytearray()

    def start(self):
        self.seen = bytearray()

    def read(self, n=-1):
        data = self.raw.read(n)
        self.seen += data
        return data

    def readline(self, limit=-1):
        data = self.raw.readline(limit)
        self.seen += data
        return data

    def __getattr__(self, name):
        return getattr(self.raw, name)


class Request:
    def __init__(self, **kw):
        self.__dict__.update(kw)
        self.notes = {}

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None


def answer_bytes(answer, method):
    """The whole answer as bytes, and whether the connection closes after it."""
    framing = answer.get("framing", "length")
    if framing == "raw":
        if "raw_b64" in answer:
            return base64.b64decode(answer["raw_b64"]), True
        return answer.get("raw_text", "").encode("latin-1"), True
    if "body_b64" in answer:
        body = base64.b64decode(answer["body_b64"])
    elif "body_file" in answer:
        with open(answer["body_file"], "rb") as f:
            body = f.read()
    else:
        body = answer.get("body_text", "").encode("utf-8")
    status = int(answer.get("status", 200))
    reason = answer.get("reason", "OK")
    version = answer.get("version", "HTTP/1.1")
    headers = [list(h) for h in answer.get("headers", [])]
    names = {h[0].lower() for h in headers}
    faults = answer.get("faults", {})
    close = framing == "none" or any(
        h[0].lower() == "connection" and h[1].lower() == "close" for h in headers)
    if framing == "length" and "content-length" not in names:
        headers.append(["Content-Length", str(faults.get("announce", len(body)))])
    if framing == "chunked":
        if "transfer-encoding" not in names:
            headers.append(["Transfer-Encoding", "chunked"])
        ext = answer.get("chunk_ext", "")
        sizes = list(answer.get("chunk_sizes", [])) or [len(body)]
        out = bytearray()
        pos = 0
        while pos < len(body):
            size = min(sizes.pop(0) if sizes else len(body) - pos, len(body) - pos)
            size = max(size, 1)
            out += b"%x%s\r\n" % (size, (";" + ext).encode() if ext else b"")
            out += body[pos:pos + size] + b"\r\n"
            pos += size
        out += b"0\r\n\r\n"
        body = bytes(out)
    head = "%s %d %s\r\n" % (version, status, reason)
    head += "".join("%s: %s\r\n" % (k, v) for k, v in headers) + "\r\n"
    if method == "HEAD":
        body = b""
    return head.encode("latin-1") + body, close


class Server:
    def __init__(self, args):
        self.args = args
        self.dir = os.path.abspath(args.dir)
        self.lock = threading.RLock()
        self.routes = []
        self.ctls = {}
        self.matchers = {}
        self.plugins = {}
        self.sni_contexts = {}
        self.make_tls_context = None
        self.fixture = {}
        if args.fixture:
            with open(args.fixture) as f:
                self.fixture = json.load(f)
        self.states = {}
        self.resets = []
        self.scripts = []
        self.journal = []
        self.next_script = 1
        self.seq = 0
        self.journal_path = os.path.join(self.dir, "journal.jsonl")
        self.reset()
        self.route("GET", "/files/*", self.files_route)
        self.route("HEAD", "/files/*", self.files_route)
        self.route("POST", "/echo", self.echo_route)
        self.route("PUT", "/echo", self.echo_route)

    # ---- the interface of plugins ----
    def route(self, method, path, fn):
        with self.lock:
            self.routes.append((method.upper(), path, fn))

    def state(self, name):
        with self.lock:
            if name not in self.states:
                self.states[name] = copy.deepcopy(self.fixture.get(name, {}))
            return self.states[name]

    def ctl(self, name, command, fn):
        self.ctls[(name, command)] = fn

    def on_reset(self, fn):
        """fn() runs at each reset, after the states went back to the
        fixture: a plugin forgets there what it keeps across restarts."""
        self.resets.append(fn)

    def sni_cert(self, name, cert):
        """Serves PKI certificate cert (file stem) to the SNI name (exact or "*.domain")
        from the next handshake on; the TLS listener sets the maker up before use."""
        ctx = self.make_tls_context(cert)
        with self.lock:
            self.sni_contexts[name.lower()] = ctx

    def note(self, req, data):
        req.notes.update(data)

    def plugin(self, name):
        return self.plugins[name]

    def match_key(self, key, fn):
        """A script match key of a plugin: fn(req, wanted) -> bool."""
        self.matchers[key] = fn

    # ---- scripts and journal ----
    def reset(self):
        with self.lock:
            self.states = {}
            self.state("files").setdefault("ranges", "bytes")
            self.scripts = []
            for script in self.fixture.get("scripts", []):
                self.add_script(script)
            self.journal = []
            self.seq = 0
            with open(self.journal_path, "w"):
                pass
            for fn in self.resets:
                fn()

    def add_script(self, script):
        with self.lock:
            sid = self.next_script
            self.next_script += 1
            entry = dict(script)
            entry["id"] = sid
            entry["used"] = 0
            self.scripts.append(entry)
            return sid

    @staticmethod
    def path_matches(pattern, path):
        if pattern.endswith("*"):
            return path.startswith(pattern[:-1])
        return path == pattern

    def script_matches(self, match, req):
        for key, want in match.items():
            if key == "listener" and want != req.listener:
                return False
            if key == "host" and (req.host or "").lower() != want.lower():
                return False
            if key == "method" and want.upper() != req.method:
                return False
            if key == "path" and not self.path_matches(want, req.path):
                return False
            if key == "query" and want not in req.query_text:
                return False
            if key in self.matchers and not self.matchers[key](req, want):
                return False
            if key not in ("listener", "host", "method", "path", "query") and key not in self.matchers:
                return False
        return True

    def choose(self, req):
        with self.lock:
            for script in self.scripts:
                times = int(script.get("times", 1))
                if times and script["used"] >= times:
                    continue
                if self.script_matches(script.get("match", {}), req):
                    script["used"] += 1
                    return "script:%d" % script["id"], script["answer"]
            routes = list(self.routes)
        for method, path, fn in routes:
            if method == req.method and self.path_matches(path, req.path):
                return "route:%s %s" % (method, path), fn(req)
        return "none", {"status": 404, "reason": "Not Found", "body_text": "not found\n"}

    def record(self, req, route, answer):
        faults = answer.get("faults", {})
        with self.lock:
            self.seq += 1
            entry = {
                "seq": self.seq, "time": time.time(), "listener": req.listener, "sni": req.sni,
                "method": req.method, "target": req.target, "version": req.version,
                "headers": req.headers, "body_b64": base64.b64encode(req.body).decode(),
                "raw_b64": base64.b64encode(req.raw).decode(), "route": route,
                "status": answer.get("status", 200) if answer.get("framing") != "raw" else None,
                "fault": sorted(faults.keys()), "notes": req.notes,
            }
            self.journal.append(entry)
            with open(self.journal_path, "a") as f:
                f.write(json.dumps(entry) + "\n")
                f.flush()

    # ---- built-in routes ----
    def files_route(self, req):
        root = os.path.realpath(os.path.join(self.dir, "files"))
        name = req.path[len("/files/"):]
        path = os.path.realpath(os.path.join(root, name))
        if not path.startswith(root + os.sep) or not os.path.isfile(path):
            return {"status": 404, "reason": "Not Found", "body_text": "not found\n"}
        with open(path, "rb") as f:
            data = f.read()
        mode = self.state("files").get("ranges", "bytes")
        answer = self.files_answer(req, data, mode)
        cut = self.state("files").get("cut_after")
        if cut is not None and answer.get("status") in (200, 206):
            answer["faults"] = {"cut_after": int(cut)}
        return answer

    def files_answer(self, req, data, mode):
        headers = []
        if mode == "bytes":
            headers.append(["Accept-Ranges", "bytes"])
        elif mode == "none":
            headers.append(["Accept-Ranges", "none"])
        rng = req.header("Range")
        if mode == "bytes" and rng and rng.startswith("bytes=") and "," not in rng:
            first, _, last = rng[6:].partition("-")
            size = len(data)
            try:
                if first == "":
                    start, end = max(size - int(last), 0), size - 1
                else:
                    start = int(first)
                    end = min(int(last), size - 1) if last else size - 1
            except ValueError:
                start, end = 0, -1
            if start >= size or start > end:
                headers.append(["Content-Range", "bytes */%d" % size])
                return {"status": 416, "reason": "Range Not Satisfiable", "headers": headers}
            headers.append(["Content-Range", "bytes %d-%d/%d" % (start, end, size)])
            return {"status": 206, "reason": "Partial Content", "headers": headers,
                    "body_b64": base64.b64encode(data[start:end + 1]).decode()}
        return {"status": 200, "reason": "OK", "headers": headers,
                "body_b64": base64.b64encode(data).decode()}

    def echo_route(self, req):
        summary = {
            "method": req.method, "target": req.target, "headers": req.headers,
            "length": len(req.body), "sha256": hashlib.sha256(req.body).hexdigest(),
            "body_b64": base64.b64encode(req.body[:ECHO_BODY_MAX]).decode(),
        }
        return {"status": 200, "headers": [["Content-Type", "application/json"]],
                "body_text": json.dumps(summary)}


class DeviceHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "cloudsrv"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.server.listener, fmt % args))

    def setup(self):
        self.sni = None
        self.tls_ok = True
        ctx = self.server.tls_ctx
        if ctx is not None:
            try:
                self.request.settimeout(15)
                self.request = ctx.wrap_socket(self.request, server_side=True)
                self.request.settimeout(None)
                self.sni = getattr(self.request, "ravu_sni", None)
            except (ssl.SSLError, OSError) as e:
                sys.stderr.write("tls handshake failed: %s\n" % e)
                self.tls_ok = False
        self.reset = False
        if self.tls_ok:
            # Split answers go out segment by segment.
            self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        super().setup()
        self.rfile = Tee(self.rfile)

    def handle(self):
        if self.tls_ok:
            super().handle()

    def finish(self):
        super().finish()
        if self.reset:
            # RST instead of FIN: closed here, before the server's own shutdown.
            self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        if self.reset or self.server.tls_ctx is not None:
            self.request.close()

    def handle_one_request(self):
        self.rfile.start()
        super().handle_one_request()

    def read_body(self):
        if (self.headers.get("Transfer-Encoding") or "").lower() == "chunked":
            body = bytearray()
            while True:
                line = self.rfile.readline(1024)
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(body)
                body += self.rfile.read(size)
                self.rfile.readline(16)
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def serve(self):
        srv = self.server.cloud
        body = self.read_body()
        host = (self.headers.get("Host") or "").rsplit(":", 1)[0] if self.headers.get("Host") else None
        path, _, query = self.path.partition("?")
        req = Request(listener=self.server.listener, sni=self.sni, host=host, method=self.command,
                      target=self.path, path=path, query_text=query, query=split_query(query),
                      version=self.request_version, headers=[[k, v] for k, v in self.headers.items()],
                      body=body, raw=bytes(self.rfile.seen))
        route, answer = srv.choose(req)
        srv.record(req, route, answer)
        self.send_answer(answer)

    def send_answer(self, answer):
        data, close = answer_bytes(answer, self.command)
        faults = answer.get("faults", {})
        if faults.get("hold_ms"):
            time.sleep(faults["hold_ms"] / 1000.0)
        if "cut_after" in faults:
            data = data[:int(faults["cut_after"])]
            close = True
        split = faults.get("split")
        if split == "every":
            cuts = list(range(1, len(data)))
        else:
            cuts = sorted(int(c) for c in (split or []) if 0 < int(c) < len(data))
        pause = faults.get("pause_ms", 0) / 1000.0
        pos = 0
        for cut in cuts + [len(data)]:
            if pos < cut:
                self.wfile.write(data[pos:cut])
                self.wfile.flush()
                if cut < len(data) and pause:
                    time.sleep(pause)
            pos = cut
        if faults.get("reset"):
            self.reset = True
            close = True
        if close:
            self.close_connection = True

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self.serve
        raise AttributeError(name)


class CtlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, obj, status=200):
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_any(self):
        srv = self.server.cloud
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        data = json.loads(raw) if raw.strip() else None
        path, _, query = self.path.partition("?")
        parts = path.strip("/").split("/")
        if parts[:2] == ["ctl", "journal"]:
            since = int(dict(split_query(query)).get("since", "0") or 0)
            with srv.lock:
                return self.reply({"entries": [e for e in srv.journal if e["seq"] > since]})
        if parts[:2] == ["ctl", "script"] and self.command == "POST":
            scripts = data if isinstance(data, list) else [data]
            ids = [srv.add_script(s) for s in scripts]
            return self.reply({"id": ids[0], "ids": ids})
        if parts[:2] == ["ctl", "reset"] and self.command == "POST":
            srv.reset()
            return self.reply({"ok": True})
        if parts[:2] == ["ctl", "state"] and len(parts) == 3:
            with srv.lock:
                state = srv.state(parts[2])
                if self.command == "POST" and isinstance(data, dict):
                    deep_merge(state, data)
                return self.reply(state)
        if len(parts) == 3 and (parts[1], parts[2]) in srv.ctls:
            return self.reply(srv.ctls[(parts[1], parts[2])](data, split_query(query)))
        self.reply({"error": "unknown control " + path}, 404)

    do_GET = do_POST = do_PUT = do_DELETE = do_any


class Listener(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, handler, cloud, listener, tls_ctx=None):
        self.cloud = cloud
        self.listener = listener
        self.tls_ctx = tls_ctx
        super().__init__(addr, handler)


def tls_context(args, cloud):
    def make(cert):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.set_ciphers(args.ciphers)
        ctx.load_cert_chain(os.path.join(args.pki, cert + ".pem"), os.path.join(args.pki, cert + ".key"))
        ctx.sni_callback = pick
        return ctx

    def pick(sock, name, _ctx):
        sock.ravu_sni = name
        if not name:
            return
        name = name.lower()
        wildcard = "*." + name.split(".", 1)[1] if "." in name else None
        with cloud.lock:
            chosen = cloud.sni_contexts.get(name) or cloud.sni_contexts.get(wildcard)
        if chosen is not None:
            sock.context = chosen

    cloud.make_tls_context = make
    base = make(args.cert)
    for item in args.sni:
        name, _, cert = item.partition("=")
        cloud.sni_cert(name, cert)
    return base


def main():
    p = argparse.ArgumentParser(description="local cloud server of the tests")
    p.add_argument("--dir", required=True)
    p.add_argument("--pki", required=True)
    p.add_argument("--cert", default="rsa")
    p.add_argument("--sni", action="append", default=[])
    p.add_argument("--ciphers", default=DEVICE_CIPHERS)
    p.add_argument("--bind", default=os.environ.get("RAVU_CLOUD_BIND", "127.0.0.1"))
    p.add_argument("--https-port", type=int, default=0)
    p.add_argument("--http-port", type=int, default=0)
    p.add_argument("--ctl-port", type=int, default=0)
    p.add_argument("--plugin", action="append", default=[])
    p.add_argument("--fixture")
    args = p.parse_args()
    os.makedirs(os.path.join(args.dir, "files"), exist_ok=True)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))

    cloud = Server(args)
    https_ctx = tls_context(args, cloud)
    for name in args.plugin:
        spec = importlib.util.spec_from_file_location("cloud_" + name, os.path.join(HERE, "cloud_%s.py" % name))
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        cloud.plugins[name] = module
        module.register(cloud)

    servers = {
        "https": Listener((args.bind, args.https_port), DeviceHandler, cloud, "https", https_ctx),
        "http": Listener((args.bind, args.http_port), DeviceHandler, cloud, "http"),
        "ctl": Listener((args.bind, args.ctl_port), CtlHandler, cloud, "ctl"),
    }
    ports = {name: s.server_address[1] for name, s in servers.items()}
    tmp = os.path.join(args.dir, "ports.json.tmp")
    with open(tmp, "w") as f:
        json.dump(ports, f)
    os.rename(tmp, os.path.join(args.dir, "ports.json"))
    for s in servers.values():
        threading.Thread(target=s.serve_forever, daemon=True).start()
    # A test that dies without stopping its server must not leave it behind.
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.5)


if __name__ == "__main__":
    main()
