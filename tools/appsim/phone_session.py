"""A phone watching a run as the phone app does: the phone-side client
(p2p_client.py) inside the run's namespaces, its signalling carried by the
run's signal bridge as the phone app's server would, logged in with the
password the device gave the cloud and the local key the cloud issued.

The live commands: channel 0 command 6/0 with the body [channel word,
operation]; channel word 4 asks for the main stream (0: the device's default
clarity, the sub stream); operation 0 starts the video, 4 its audio.

Standard library only; nothing is shared with the device code.
"""
import os
import threading

import signal_bridge
from run_link import WAIT, check

CLIENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "p2p_client.py")
STUN = "192.0.2.1:3478"
LIVE = (6, 0)
MAIN_STREAM, SUB_STREAM = 4, 0
VIDEO_START, AUDIO_START = 0, 4


class Phone:
    def __init__(self, run, session, extra=()):
        self.run = run
        self.session = session
        self.bridge = signal_bridge.Bridge(run)
        self.peer = self.bridge.peer(["/usr/bin/python3", "-u", CLIENT, "--device-id", self.bridge.device,
                                      "--session", session, "--local-id", "phone-" + session,
                                      "--stun", STUN] + list(extra), session)
        self.events = []
        # Held while events are read or added; notified at each one added.
        self.lock = threading.Condition()
        threading.Thread(target=self._collect, daemon=True).start()

    def _collect(self):
        while True:
            ev = self.peer.out.get()
            if ev.get("type") == "eof":
                return
            if ev.get("type") != "signal":
                with self.lock:
                    self.events.append(ev)
                    self.lock.notify_all()

    def command(self, obj):
        self.peer.send(**obj)

    def event(self, type_, n=0, timeout=WAIT):
        """The n-th event of the type (0-based) once it arrived; a failed
        session ends the wait at once."""
        def of(kind):
            return [e for e in self.events if e.get("type") == kind]
        with self.lock:
            self.lock.wait_for(lambda: len(of(type_)) > n or of("failed"), timeout)
            found, failed, last = of(type_), of("failed"), self.events[-5:]
        if len(found) > n:
            return found[n]
        check(not failed, "the phone client's session failed: %r" % failed)
        check(False, "the phone client gave no %s #%d within %.0f s (%r)" % (type_, n, timeout, last))

    def login(self):
        """Offers, connects and logs in with the password the device gave the cloud."""
        self.command({"cmd": "offer"})
        self.event("connected")
        self.command({"cmd": "login", "user": "admin", "passwd": self.run.p2p_password(),
                      "local_key": self.run.local_key()})

    def cmd(self, high, low, body, req, replies=1):
        """A command; the replies' bodies as hex."""
        with self.lock:
            before = sum(1 for e in self.events if e.get("type") == "reply")
        self.command({"cmd": "cmd", "high": high, "low": low, "body": body, "req": req, "replies": replies})
        out = []
        for i in range(replies):
            r = self.event("reply", before + i)
            check(r.get("ok"), "command %d/%d: %r" % (high, low, r))
            out.append(r.get("hex"))
        return out

    def live(self, stream, audio, req=31):
        """Starts live video of the stream (MAIN_STREAM or SUB_STREAM), and its audio."""
        self.cmd(*LIVE, [stream, VIDEO_START], req)
        if audio:
            self.cmd(*LIVE, [stream, AUDIO_START], req + 1)

    def close(self):
        self.bridge.close()
