"""Signalling between a phone-side or browser peer and the device of a run,
the way the cloud carries it: the peer's {"type": "signal"} lines go to the
device as MQTT protocol 302 through the cloud's FIFO; the device's protocol
302 messages (and its module replies on "/av/moto/...") are read from the
cloud's MQTT log and handed to the peer of their session id.

A peer is a JSON-lines program (tools/appsim/p2p_client.py,
tests/rtc/browser/chromium_peer.py) run inside the run's namespaces, so its
host candidates lie on the run's cloud side of the veth pair. The run is a
run_link.RunLink (or the journeys' Run built on it).

Standard library only; nothing is shared with the device code.
"""
import json
import os
import queue
import subprocess
import threading
import time

from run_link import WAIT, RunFailed


def cloud_doc(line):
    """The decoded document of one line of the cloud's MQTT log, or None."""
    try:
        m = json.loads(line)
    except ValueError:
        return None
    doc = m.get("doc") if isinstance(m, dict) else None
    return doc if isinstance(doc, dict) else None


def signal_data(doc):
    """The signalling object of a protocol-302 or -312 document, or None."""
    if doc.get("protocol") not in (302, 312):
        return None
    data = doc.get("data")
    if isinstance(data, str):
        try:
            data = json.loads(data)
        except ValueError:
            return None
    return data if isinstance(data, dict) and isinstance(data.get("header"), dict) else None


class Peer:
    """One peer process; its output lines in a queue, signalling sent on."""

    def __init__(self, bridge, argv, session):
        self.bridge = bridge
        self.session = session
        self.out = queue.Queue()
        self.proc = bridge.run.inside_popen(argv)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            try:
                rec = json.loads(raw)
            except ValueError:
                continue
            rec["at"] = time.monotonic()
            if rec.get("type") == "signal":
                try:
                    self.bridge.to_device(rec["msg"])
                except RunFailed:
                    pass  # the run has ended: no device to reach
            self.out.put(rec)
        self.out.put({"type": "eof", "at": time.monotonic()})

    def send(self, **cmd):
        try:
            self.proc.stdin.write((json.dumps(cmd) + "\n").encode())
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass

    def wait(self, pred, timeout=WAIT, what="a record"):
        """The next record for which pred holds (records before it are dropped)."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RunFailed("peer %s: no %s within %.0f s" % (self.session, what, timeout))
            try:
                rec = self.out.get(timeout=min(left, 0.5))
            except queue.Empty:
                continue
            if rec.get("type") == "eof":
                raise RunFailed("peer %s ended while waiting for %s" % (self.session, what))
            if pred(rec):
                return rec

    def close(self):
        self.bridge.forget(self.session)
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except (BrokenPipeError, ValueError):
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Bridge:
    def __init__(self, run):
        self.run = run
        self.device = run.device_id()
        self.peers = {}
        self.module_replies = queue.Queue()
        self.lock = threading.Lock()
        self.stopping = False
        self.thread = threading.Thread(target=self._pump, daemon=True)
        self.thread.start()

    def peer(self, argv, session):
        p = Peer(self, argv, session)
        with self.lock:
            self.peers[session] = p
        return p

    def forget(self, session):
        with self.lock:
            self.peers.pop(session, None)

    def to_device(self, text):
        self.send(302, json.loads(text))

    def send(self, protocol, data):
        # One writer at a time: the FIFO takes one line per open.
        with self.lock:
            self.run.cloud_send({"op": "send", "protocol": protocol, "data": data})

    def _pump(self):
        # Whole lines only: a line read while the cloud writes it waits for its end.
        path = self.run.path("logs/mqtt.log")
        try:
            offset = os.path.getsize(path)
        except OSError:
            offset = 0
        rest = b""
        while not self.stopping:
            try:
                with open(path, "rb") as f:
                    f.seek(offset)
                    chunk = f.read()
            except FileNotFoundError:
                chunk = b""
            offset += len(chunk)
            *lines, rest = (rest + chunk).split(b"\n")
            for line in lines:
                self._route(line.decode("utf-8", "replace"))
            time.sleep(0.02)

    def _route(self, line):
        doc = cloud_doc(line)
        data = signal_data(doc) if doc else None
        if data is None:
            return
        if doc.get("protocol") == 312:
            self.module_replies.put(data)
            return
        session = data["header"].get("sessionid")
        with self.lock:
            p = self.peers.get(session)
        if p is not None:
            p.send(cmd="signal", msg=json.dumps(data))

    def module_reply(self, pred, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                data = self.module_replies.get(timeout=0.5)
            except queue.Empty:
                continue
            if pred(data):
                return data
        raise RunFailed("no module reply within %.0f s" % timeout)

    def close(self):
        with self.lock:
            peers = list(self.peers.values())
        for p in peers:
            p.close()
        self.stopping = True
        self.thread.join(5)
