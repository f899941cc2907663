#!/usr/bin/python3
"""The page of a run (scripts/run): what the phone app does for a person, in
a browser. It runs on the cloud's side of the run and acts only through the
cloud's paths: MQTT (cloud_link.py) for data points, live-view signalling and
module messages; the object store for pictures; the door-station
simulator's command FIFO for the "call" button.

Served on DIR/page.sock (HTTP over a Unix socket, which the host-side
forward.py exposes on the host's 127.0.0.1); DIR/turn.sock leads to the
run's TURN server over TCP, so a browser on the host reaches it too.

  server.py --dir DIR --work WORK --device ID --pki DIR [--cloud-ip IP] [--ctl-port N] [--keep DIR]
  environment: RAVU_WEB_MQTT_PASSWORD (the broker's "cloud" user)

JSON under /api/, the page's files from page/, the run's logs read-only
under /logs/ (names from a fixed list). With --keep, what it learned (the
firmware, the last events and their pictures) is kept there and shown at
once by the next run's page. Requests that change something must
be JSON posted from the page's own origin (no other site can make them).
"""
import argparse
import json
import os
import queue
import secrets
import socketserver
import sys
import threading
import time
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "appsim"))
import cloud_link  # noqa: E402
import cloud_view  # noqa: E402
import forward  # noqa: E402
import page_record  # noqa: E402
import pictures  # noqa: E402
import voice  # noqa: E402
from session_auth import auth_text  # noqa: E402

PAGE_FILES = {"/": ("index.html", "text/html; charset=utf-8"),
              "/app.js": ("app.js", "text/javascript; charset=utf-8"),
              "/style.css": ("style.css", "text/css; charset=utf-8")}
LOG_FILES = ("device.log", "doorsim.log", "doorsim.out", "mqtt.log", "cloud.log", "broker.log", "turn.log",
             "relay.log", "gateway.log", "web.log", "setup.log")
SD_STATES = {1: "normal", 2: "abnormal", 3: "short of space", 4: "formatting", 5: "no card"}
BODY_MAX = 64 * 1024
SIGNAL_WAIT = 15.0
# A live session whose page has not polled its signalling for this long is
# hung up: its browser was killed or lost (the page polls again at once after
# each answer), and it would count as a viewer until the device gave up on it.
ABANDONED_S = 3.0
# The broker's log is read this often: the page learns within a poll that
# the device went offline and ends its live view.
WATCH_S = 0.2
KEEP_EVERY = 5
# The values of data points, and the data points they come from: shown as
# old when the device is not online or has not reported them since its
# connection.
VALUE_DPS = {"sd": ("110",), "space": ("109",), "recording": ("150", "151")}
TURN_USER, TURN_PASSWORD = "alice", "wonderland"


def log(text):
    print(time.strftime("%H:%M:%S ") + text, file=sys.stderr, flush=True)


class Page:
    """Everything the handlers share: one control block."""

    def __init__(self, args):
        self.args = args
        self.work = args.work
        self.ctl = "http://%s:%d" % (args.cloud_ip, args.ctl_port)
        with open(os.path.join(self.work, "cloud", "fixture.json")) as f:
            self.local_key = json.load(f)["api"]["issued"]["localKey"]
        self.link = cloud_link.CloudLink(args.cloud_ip, 1883, "cloud", os.environ.get("RAVU_WEB_MQTT_PASSWORD", ""),
                                         args.device, self.local_key, log,
                                         announced=os.path.join(self.work, "cloud", "announced_pv"))
        self.view = cloud_view.CloudView(os.path.join(self.work, "broker", "mosquitto.log"),
                                         os.path.join(self.work, "cloud", "journal.jsonl"), args.device)
        self.pictures = {}
        self.picture_lock = threading.Lock()
        self.call_lock = threading.Lock()
        self.record = page_record.Record(args.keep) if args.keep else None
        if self.record:
            firmware, events, kept = self.record.load()
            self.view.firmware = firmware
            self.link.restore(events)
            self.pictures.update(kept)
        self.link.on_event = self.fetch_picture
        self.link.on_start_report = self.view.start_reported
        self.ready = False  # the device can take a live offer (live_ready)
        self.started = False  # it could once since this server began: the run has started
        self.closed = threading.Event()
        self.watcher = threading.Thread(target=self.watch, daemon=True)
        self.watcher.start()

    def close(self):
        self.closed.set()
        self.watcher.join()
        self.link.close()

    def watch(self):
        """The cloud's view of the device; once it subscribes to its commands
        it gets a query. A restarted device sends no hang-up for the sessions
        it had: at each new connection of the device the viewers counted
        before are forgotten (a session that outlived a mere reconnection is
        then no longer counted)."""
        turn = 0
        while not self.closed.is_set():
            try:
                if self.view.refresh():
                    self.link.query()
                if self.view.take_new_connection():
                    self.link.forget_viewers()
                self.follow_ready()
                self.abandoned()
                turn += 1
                if turn % KEEP_EVERY == 0:
                    self.keep()
            except OSError as exc:
                log("the cloud's files: %s" % exc)
            self.closed.wait(WATCH_S)

    def follow_ready(self):
        ready = self.view.live_ready(time.time())
        if ready != self.ready:
            self.ready = ready
            self.started = self.started or ready
            log("the device is online and has started: live offers go out" if ready else
                "the device is not online: live offers wait")
        if not self.view.view()["online"]:
            # Gone with its program: no session of it is watched any more.
            self.link.forget_viewers()

    def keep(self):
        if self.record:
            self.record.save(self.view.view()["firmware"], self.link.snapshot()["events"])

    # ---- pictures
    def fetch_picture(self, event):
        threading.Thread(target=self._fetch, args=(event,), daemon=True).start()

    def _fetch(self, event):
        eid = event["id"]
        self.link.set_event(eid, picture="fetching")
        pki = self.args.pki
        cafiles = [os.path.join(pki, n) for n in sorted(os.listdir(pki)) if n == "ca.pem" or
                   (n.startswith("storage_ca") and n.endswith(".pem"))]
        try:
            if event["kind"] == "call":
                body = pictures.fetch_call(event["note"], cafiles)
            else:
                body = pictures.fetch_motion(event["note"], self.ctl)
        except pictures.PictureError as exc:
            log("picture of event %d (%s): %s" % (eid, event["kind"], exc))
            self.link.set_event(eid, picture="error", error=str(exc))
            return
        self.picture_ready(eid, body)

    def picture_ready(self, eid, body):
        if self.record:
            try:
                self.record.save_picture(eid, body)
            except OSError as exc:
                log("keeping the picture of event %d: %s" % (eid, exc))
        with self.picture_lock:
            self.pictures[eid] = body
            for old in sorted(self.pictures)[:-cloud_link.MAX_EVENTS]:
                del self.pictures[old]
        self.link.set_event(eid, picture="ready")

    # ---- live view
    def p2p_password(self):
        try:
            with urllib.request.urlopen(self.ctl + "/ctl/state/p2p", timeout=10) as resp:
                passwords = json.load(resp).get("passwords") or []
        except (OSError, ValueError) as exc:
            log("the cloud's P2P state: %s" % exc)
            return None
        return passwords[-1] if passwords and isinstance(passwords[-1], str) else None

    def config(self):
        try:
            with open(os.path.join(self.args.dir, "host.json")) as f:
                turn_port = json.load(f)["turn"]
        except (OSError, ValueError, KeyError):
            return None
        return {"device": self.args.device,
                "iceServers": [{"urls": "turn:127.0.0.1:%d?transport=tcp" % turn_port, "username": TURN_USER,
                                "credential": TURN_PASSWORD}]}

    def offer(self, sdp):
        if not self.ready:
            # The page waits for the device's start; an offer now would be lost.
            log("a live offer refused: the device is not online yet")
            return 503, {"error": "the device is not online yet"}
        passwd = self.p2p_password()
        if passwd is None:
            return 503, {"error": "the device has given the cloud no P2P password yet"}
        sid = "web" + secrets.token_hex(6)
        self.link.open_session(sid, "webpage-" + sid[3:])
        session = self.link.session(sid)
        msg = {"sdp": sdp, "mode": "webrtc", "token": [{"urls": "stun:%s:3478" % self.args.cloud_ip}],
               "auth": auth_text(passwd, self.local_key, self.args.device)}
        if not self.link.signal(session, "offer", msg):
            self.link.close_session(sid)
            return 503, {"error": "the broker took no offer"}
        log("live session %s offered" % sid)
        return 200, {"session": sid}

    def signals(self, sid):
        session = self.link.session(sid)
        if session is None:
            return 404, {"error": "no such session"}
        out = []
        deadline = time.monotonic() + SIGNAL_WAIT
        session.polls += 1
        try:
            while not out and time.monotonic() < deadline:
                try:
                    out.append(session.inbox.get(timeout=0.5))
                except queue.Empty:
                    continue
            while not session.inbox.empty():
                out.append(session.inbox.get_nowait())
        finally:
            session.polls -= 1
            session.polled_at = time.monotonic()
        return 200, {"messages": out}

    def abandoned(self):
        """The live sessions whose page stopped polling: hung up."""
        now = time.monotonic()
        gone = [s.sid for s in list(self.link.sessions.values())
                if s.polls == 0 and now - s.polled_at > ABANDONED_S]
        for sid in gone:
            log("live session %s: its page is gone (no signalling poll for %.0f s)" % (sid, ABANDONED_S))
            self.hangup(sid)

    def stream(self, sid, which):
        session = self.link.session(sid)
        if session is None or which not in ("main", "sub"):
            return 400, {"error": "no such session or stream"}
        tid = "t" + secrets.token_hex(4)
        reply = self.link.module_message(session, "resolution", 0 if which == "main" else 1, tid, 15)
        if reply is None:
            return 504, {"error": "the device did not answer the stream switch"}
        code = (reply.get("msg") or {}).get("resCode")
        return (200 if code == 0 else 502), {"resCode": code}

    def hangup(self, sid):
        session = self.link.session(sid)
        if session is None:
            return 404, {"error": "no such session"}
        self.link.signal(session, "disconnect", {"close_reason": 5, "close_reason_local": 0})
        self.link.close_session(sid)
        log("live session %s closed" % sid)
        return 200, {"ok": True}

    # ---- buttons
    def call(self):
        """The door station calls ("call 0"), then once the device acknowledged
        it, asks for the picture that goes with the event ("snapshot")."""
        if not self.call_lock.acquire(blocking=False):
            return 409, {"error": "a call is under way"}
        try:
            out = cloud_view.Tail(os.path.join(self.work, "logs", "doorsim.out"))
            out.lines()
            self.doorsim("call 0")
        except OSError as exc:
            self.call_lock.release()
            return 503, {"error": "the door-station simulator: %s" % exc}
        threading.Thread(target=self._snapshot_after, args=(out,), daemon=True).start()
        return 200, {"ok": True}

    def _snapshot_after(self, out):
        try:
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                if any("name=call-ack" in line for line in out.lines()):
                    self.doorsim("snapshot")
                    return
                time.sleep(0.1)
            log("the device did not acknowledge the call within 30 s; no snapshot asked")
        except OSError as exc:
            log("the door-station simulator: %s" % exc)
        finally:
            self.call_lock.release()

    def doorsim(self, line):
        # The simulator holds its FIFO open: no reader means the run is over.
        fd = os.open(os.path.join(self.work, "doorsim.in"), os.O_WRONLY | os.O_NONBLOCK)
        try:
            os.write(fd, (line + "\n").encode())
        finally:
            os.close(fd)

    # ---- state
    def state(self):
        snap = self.link.snapshot()
        dps = snap["dps"]
        space = None
        text = dps.get("109")
        if isinstance(text, str) and text.count("|") == 2:
            try:
                total, used, free = (int(x) for x in text.split("|"))
                space = {"total_kb": total, "used_kb": used, "free_kb": free}
            except ValueError:
                pass
        recording = None
        if "150" in dps:
            recording = "off" if dps["150"] is not True else {"1": "event", "2": "continuous"}.get(dps.get("151"),
                                                                                                   "on")
        locks = {k: {"open": dps.get(str(dp)), "opened": snap["opened"].get(str(dp))}
                 for k, dp in cloud_link.UNLOCK_DPS.items()}
        out = dict(self.view.view())
        connected_at = self.view.connection_stamp()
        talk = voice.level(os.path.join(self.work, "device-root", "tmp", "mpi_ao0_0.pcm"))
        # The run stops its device first: "stopping" rather than offline.
        phase = ("stopping" if os.path.exists(os.path.join(self.work, "stopping")) else
                 "running" if self.started else "starting")
        out.update(run=phase, liveReady=self.ready,
                   sd=SD_STATES.get(dps.get("110")), space=space, recording=recording,
                   viewers=snap["viewers"] if out["online"] else 0,
                   locks=locks, logs=list(LOG_FILES),
                   old=old_values(out["online"], connected_at, snap["reported"]),
                   talk={"db": talk[0], "age": talk[1]} if talk else None)
        return 200, out

    def events(self):
        out = []
        for e in reversed(self.link.snapshot()["events"]):
            item = {"id": e["id"], "kind": e["kind"], "time": e.get("time"), "picture": e.get("picture", "none")}
            if e.get("picture") == "ready":
                item["url"] = "/api/picture/%d" % e["id"]
            if e.get("error"):
                item["error"] = e["error"]
            out.append(item)
        return 200, {"events": out}

    def picture(self, eid):
        with self.picture_lock:
            return self.pictures.get(eid)


def old_values(online, connected_at, reported):
    """The values the page shows that date from before: all of them while
    the device is not online (what it showed is what it last knew), else
    those not reported since the device's connection (its start, a
    reconnection)."""
    names = ["firmware", "locks"] + sorted(VALUE_DPS)
    if not online or connected_at is None:
        return names
    return [name for name, dps in sorted(VALUE_DPS.items())
            if not any(reported.get(dp, 0) >= connected_at for dp in dps)]


class Handler(BaseHTTPRequestHandler):
    page = None
    server_version = "RunPage"

    def log_message(self, fmt, *args):
        pass

    def address_string(self):
        return "page"

    def send(self, code, body, ctype):
        try:
            self.send_response(code)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.send_header("X-Content-Type-Options", "nosniff")
            self.end_headers()
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the browser went away (a page closed during a long poll)

    def json(self, code, obj):
        self.send(code, json.dumps(obj).encode(), "application/json")

    def own_host(self):
        """A Host of this loopback page only: another name pointed at
        127.0.0.1 (DNS rebinding) gets nothing."""
        host = (self.headers.get("Host") or "").rsplit(":", 1)[0]
        return host in ("127.0.0.1", "localhost")

    def do_GET(self):
        if not self.own_host():
            return self.json(403, {"error": "not this page's address"})
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        if path in PAGE_FILES:
            name, ctype = PAGE_FILES[path]
            with open(os.path.join(HERE, "page", name), "rb") as f:
                return self.send(200, f.read(), ctype)
        if path.startswith("/logs/"):
            return self.log_file(path[len("/logs/"):])
        if path.startswith("/api/picture/"):
            try:
                body = self.page.picture(int(path.rsplit("/", 1)[1]))
            except ValueError:
                body = None
            if body is None:
                return self.json(404, {"error": "no such picture"})
            return self.send(200, body, "image/jpeg")
        page = self.page
        if path == "/api/config":
            cfg = page.config()
            return self.json(200, cfg) if cfg else self.json(503, {"error": "no TURN forward yet"})
        if path == "/api/state":
            return self.json(*page.state())
        if path == "/api/events":
            return self.json(*page.events())
        if path == "/api/live/signal":
            sid = urllib.parse.parse_qs(url.query).get("session", [""])[0]
            return self.json(*page.signals(sid))
        self.json(404, {"error": "not found"})

    def log_file(self, name):
        if name not in LOG_FILES:
            return self.json(404, {"error": "no such log"})
        try:
            with open(os.path.join(self.page.work, "logs", name), "rb") as f:
                body = f.read()
        except FileNotFoundError:
            body = b""
        self.send(200, body, "text/plain; charset=utf-8")

    def do_POST(self):
        # The body is read first, so even a refusal is answered rather than
        # cut off while the browser still sends.
        try:
            length = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            length = -1
        if not 0 <= length <= BODY_MAX:
            self.close_connection = True
            log("a request to %s refused: body of %d bytes" % (self.path, length))
            return self.json(400, {"error": "bad request: body of %d bytes" % length})
        raw = self.rfile.read(length)
        # Only the page's own script can post JSON here: another site's form
        # or simple request is neither JSON nor of this origin.
        origin = self.headers.get("Origin")
        ctype = (self.headers.get("Content-Type") or "").split(";")[0].strip()
        if not self.own_host() or ctype != "application/json" or (
                origin is not None and urllib.parse.urlsplit(origin).hostname not in ("127.0.0.1", "localhost")):
            log("a request to %s refused: not from the page" % self.path)
            return self.json(403, {"error": "requests come from the page only"})
        try:
            body = json.loads(raw or b"{}")
            if not isinstance(body, dict):
                raise ValueError("not an object")
        except ValueError as exc:
            log("a request to %s refused: %s" % (self.path, exc))
            return self.json(400, {"error": "bad request: %s" % exc})
        page = self.page
        sid = str(body.get("session", ""))
        if self.path == "/api/live/offer" and isinstance(body.get("sdp"), str):
            return self.json(*page.offer(body["sdp"]))
        if self.path == "/api/live/stream":
            return self.json(*page.stream(sid, body.get("stream")))
        if self.path == "/api/live/hangup":
            return self.json(*page.hangup(sid))
        if self.path == "/api/unlock":
            which = str(body.get("door", ""))
            if which not in cloud_link.UNLOCK_DPS:
                return self.json(400, {"error": "no such door"})
            log("unlock %s asked" % which)
            return self.json(200, {"ok": True}) if page.link.unlock(which) else self.json(503, {"error": "not sent"})
        if self.path == "/api/call":
            return self.json(*page.call())
        self.json(404, {"error": "not found"})


class UnixHTTPServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True

    def server_bind(self):
        self.socket.close()
        self.socket = forward.unix_listener(self.server_address)

    def server_activate(self):
        pass


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--dir", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--device", required=True)
    ap.add_argument("--cloud-ip", default="192.0.2.1")
    ap.add_argument("--ctl-port", type=int, default=8080)
    ap.add_argument("--pki", required=True, help="the run's test PKI (the CAs of the API and the store)")
    ap.add_argument("--keep", help="a folder for what the page learned, shown at once by the next run")
    args = ap.parse_args()
    Handler.page = Page(args)
    try:
        turn = forward.unix_listener(os.path.join(args.dir, "turn.sock"))
        server = UnixHTTPServer(os.path.join(args.dir, "page.sock"), Handler)
    except OSError as exc:
        log("cannot serve the page: %s" % exc)
        return 1
    threading.Thread(target=forward.serve, daemon=True,
                     args=(turn, lambda: forward.tcp_connect(args.cloud_ip, 3478), log)).start()
    log("serving the page on %s" % os.path.join(args.dir, "page.sock"))
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
