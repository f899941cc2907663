"""Headless Chromium driven over the Chrome DevTools protocol on a pipe
(--remote-debugging-pipe: commands on its file descriptor 3, answers and
events on 4, each message ended by a NUL byte), so no debugging port is
opened and no WebSocket library is needed. The browser runs in a process
group of its own with a profile folder of its own; close() kills it and
removes the profile.

Standard library only; nothing is shared with the device code.
"""
import base64
import ctypes
import fcntl
import json
import os
import queue
import shutil
import signal
import subprocess
import tempfile
import threading
import time

from run_harness import JourneyFailed, wait_until


class CdpError(Exception):
    pass


def _child_setup(cmd_read, answer_write):
    def setup():
        os.setsid()
        # Out of the way first: either end may already sit on 3 or 4.
        high_read = fcntl.fcntl(cmd_read, fcntl.F_DUPFD, 10)
        high_write = fcntl.fcntl(answer_write, fcntl.F_DUPFD, 10)
        os.dup2(high_read, 3)
        os.dup2(high_write, 4)
        libc = ctypes.CDLL("libc.so.6", use_errno=True)
        libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG: never outlive the test
    return setup


class Chromium:
    def __init__(self, extra_args=(), window="1400,1000"):
        self.profile = tempfile.mkdtemp(prefix="ravu_cdp_")
        cmd_read, self.cmd_write = os.pipe()
        self.answer_read, answer_write = os.pipe()
        cmd = ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
               "--no-first-run", "--disable-background-networking", "--remote-debugging-pipe",
               "--user-data-dir=" + self.profile, "--window-size=" + window] + list(extra_args) + ["about:blank"]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, close_fds=False,
                                     preexec_fn=_child_setup(cmd_read, answer_write))
        os.close(cmd_read)
        os.close(answer_write)
        self.next_id = 0
        self.lock = threading.Lock()
        self.answers = {}
        self.cv = threading.Condition(self.lock)
        self.events = queue.Queue()
        self.session = None
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        rest = b""
        while True:
            try:
                chunk = os.read(self.answer_read, 1 << 20)
            except OSError:
                chunk = b""
            if not chunk:
                with self.lock:
                    self.answers[None] = "closed"
                    self.cv.notify_all()
                return
            *msgs, rest = (rest + chunk).split(b"\0")
            for raw in msgs:
                msg = json.loads(raw)
                if "id" in msg:
                    with self.lock:
                        self.answers[msg["id"]] = msg
                        self.cv.notify_all()
                else:
                    self.events.put(msg)

    def call(self, method, params=None, session=True, timeout=60):
        with self.lock:
            self.next_id += 1
            mid = self.next_id
        msg = {"id": mid, "method": method, "params": params or {}}
        if session and self.session:
            msg["sessionId"] = self.session
        os.write(self.cmd_write, json.dumps(msg).encode() + b"\0")
        deadline = time.monotonic() + timeout
        with self.lock:
            while mid not in self.answers:
                left = deadline - time.monotonic()
                if None in self.answers or left <= 0:
                    raise CdpError("no answer to %s (%s)" % (method, "browser gone" if None in self.answers
                                                                else "timeout"))
                self.cv.wait(left)
            answer = self.answers.pop(mid)
        if "error" in answer:
            raise CdpError("%s: %s" % (method, answer["error"]))
        return answer.get("result", {})

    def open(self, url):
        """Attaches to the first page and loads url."""
        pages = [t for t in self.call("Target.getTargets", session=False)["targetInfos"] if t["type"] == "page"]
        if not pages:
            raise CdpError("chromium has no page")
        self.session = self.call("Target.attachToTarget", {"targetId": pages[0]["targetId"], "flatten": True},
                                 session=False)["sessionId"]
        self.call("Page.enable")
        self.call("Runtime.enable")
        self.call("Page.navigate", {"url": url})

    def evaluate(self, expression):
        """The JSON value of a page expression (promises awaited)."""
        r = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True, "awaitPromise": True})
        if "exceptionDetails" in r:
            raise CdpError("page: %s" % r["exceptionDetails"].get("text"))
        return r["result"].get("value")

    def wait_for(self, expression, timeout, what):
        """The first truthy value of expression, polled until timeout."""
        last = [None]

        def value():
            try:
                last[0] = self.evaluate(expression)
            except CdpError as exc:  # the page not loaded yet, or between loads
                last[0] = str(exc)
                return None
            return last[0]
        try:
            return wait_until(value, timeout, what, every=0.2)
        except JourneyFailed:
            raise CdpError("no %s within %.0f s (last: %r)" % (what, timeout, last[0]))

    def click(self, element_id):
        """A real mouse click in the middle of the element."""
        box = self.evaluate("(() => { const r = document.getElementById(%s).getBoundingClientRect();"
                            " return [r.x + r.width / 2, r.y + r.height / 2]; })()" % json.dumps(element_id))
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", {"type": kind, "x": box[0], "y": box[1], "button": "left",
                                                   "clickCount": 1})

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", {"format": "png"})["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def close(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        for fd in (self.cmd_write, self.answer_read):
            try:
                os.close(fd)
            except OSError:
                pass
        shutil.rmtree(self.profile, ignore_errors=True)
