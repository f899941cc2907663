"""One whole-device run for an end-to-end journey: starts `scripts/run --quiet
--fresh` on a work folder of its own (its own namespaces, so journeys run in
parallel), waits for its "ready" line, and drives the run's peers through the
files the run makes: the simulator's, the MQTT cloud's and the gateway
double's command FIFOs and their output logs, the device log, the API
double's journal. Commands that
must reach the run's network (the cloud's control port) are run inside its
namespaces with nsenter (tools/appsim/run_link.py, shared with tools/liveview).

Standard library only; nothing is shared with the device code.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tools", "appsim"))
from run_link import WAIT, RunFailed, RunLink, check, process_ended, wait_until, write_fifo  # noqa: E402,F401

# A journey fails on any failure of the run it drives.
JourneyFailed = RunFailed


class LogFile:
    """A growing text file read line by line from a position: a wait sees only
    lines after the previous match, so one line is never counted twice."""

    def __init__(self, path):
        self.path = path
        self.pos = 0

    def lines(self):
        try:
            with open(self.path, "rb") as f:
                return f.read().decode("utf-8", "replace").splitlines()
        except FileNotFoundError:
            return []

    def wait(self, pred, timeout=WAIT, what=None):
        """The first line from the current position on for which pred holds;
        the position moves past it."""
        def found():
            lines = self.lines()
            for i in range(self.pos, len(lines)):
                if pred(lines[i]):
                    self.pos = i + 1
                    return (lines[i],)  # an empty line may match too
            return None
        return wait_until(found, timeout,
                          lambda: "no line %s in %s within %.0f s" % (what or pred, self.path, timeout))[0]

    def wait_re(self, pattern, timeout=WAIT):
        rx = re.compile(pattern)
        return self.wait(lambda line: rx.search(line) is not None, timeout, repr(pattern))

    def wait_json(self, pred, timeout=WAIT, what=None):
        """The next JSON line for which pred holds, decoded; other lines and
        lines pred cannot judge are passed over."""
        def test(line):
            try:
                return pred(json.loads(line))
            except (ValueError, KeyError, TypeError, AttributeError):
                return False
        return json.loads(self.wait(test, timeout, what))

    def skip_to_end(self):
        self.pos = len(self.lines())


class Run(RunLink):
    def __init__(self, name, bin_path, work_base, cache, run_args=()):
        os.makedirs(work_base, exist_ok=True)
        self.name = name
        super().__init__(tempfile.mkdtemp(prefix=name + "-", dir=work_base))
        self.out_lines = []
        self.lock = threading.Lock()
        # No program given: scripts/run builds and runs its release build. The page
        # on a free port of the host's loopback: journeys run side by side.
        cmd = [os.path.join(REPO, "scripts", "run"), "--quiet", "--fresh", "--work", self.work,
               "--cache", cache, "--web-port", "0"] + (["--bin", bin_path] if bin_path else []) + list(run_args)
        self.artefacts = ""
        # The run's shell trace lies in the work folder, kept when the journey fails.
        env = dict(os.environ, RAVU_RUN_TRACE="1")
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, start_new_session=True, env=env)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.device_log = LogFile(self.path("logs/device.log"))
        self.doorsim_out = LogFile(self.path("logs/doorsim.out"))
        self.mqtt = LogFile(self.path("logs/mqtt.log"))
        self.gateway = LogFile(self.path("logs/gateway.log"))
        # The gateway double's answers, read apart from its events.
        self.gateway_answers = LogFile(self.path("logs/gateway.log"))
        self.out = None

    def _read(self):
        for raw in self.proc.stdout:
            with self.lock:
                self.out_lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def output(self):
        with self.lock:
            return list(self.out_lines)

    def output_to_end(self, timeout=10):
        """The whole output of a run that has ended: its last lines may still
        be on their way through the pipe when its exit status is already known."""
        self.reader.join(timeout)
        return self.output()

    def _wait_printed(self, found, timeout, what):
        """found(lines) on the run's output until it gives a value. A run that
        ended fails the wait once its last lines are read: they may still be on
        their way through the pipe when its exit status is known."""
        def printed():
            got = found(self.output())
            if got or self.proc.poll() is None:
                return got
            got = found(self.output_to_end())
            if got:
                return got
            raise JourneyFailed("scripts/run ended with %d before %s" % (self.proc.returncode, what))
        return wait_until(printed, timeout, "scripts/run printed %s" % what)

    def wait_output(self, text, count=1, timeout=WAIT):
        self._wait_printed(lambda lines: sum(1 for line in lines if line == text) >= count, timeout,
                           "%r (%d)" % (text, count))

    def wait_output_re(self, pattern, timeout=WAIT):
        """The first line of the run's output that matches pattern."""
        rx = re.compile(pattern)
        return self._wait_printed(lambda lines: next((line for line in lines if rx.search(line)), None), timeout,
                                  "a line like %r" % pattern)

    def ready(self, timeout=240):
        # The first run of a cache makes the media files and the PKI.
        self.wait_output("ready", timeout=timeout)

    def pids(self):
        """The run's processes: from pids while it runs, from logs/pids once
        it stopped (its record kept with the logs)."""
        out = []
        path = self.path("pids")
        if not os.path.exists(path):
            path = self.path("logs/pids")
        with open(path) as f:
            for line in f:
                name, pid = line.split()
                out.append((name, int(pid)))
        return out

    def main_pid(self):
        return self.proc.pid

    # ---- the broker
    def broker_pid(self):
        """mosquitto's id, the one started last."""
        pids = [pid for name, pid in self.pids() if name == "broker"]
        return pids[-1] if pids else None

    def start_broker(self, conf):
        """mosquitto started inside the run's namespaces on conf, its id
        appended to pids (the run's stop ends it); its process."""
        with open(self.path("logs/broker.log"), "ab") as log:
            proc = subprocess.Popen(self.inside_argv(["mosquitto", "-c", conf]),
                                    stdout=log, stderr=log, stdin=subprocess.DEVNULL, start_new_session=True)
        with open(self.path("pids"), "a") as f:
            f.write("broker %d\n" % proc.pid)
        return proc

    def stop_broker(self):
        """mosquitto killed (SIGKILL), as a crash or a power loss of the cloud's host ends it."""
        pid = self.broker_pid()
        check(pid and not process_ended(pid, 0), "no broker running")
        os.kill(pid, signal.SIGKILL)
        check(process_ended(pid, WAIT), "the broker did not end within %.0f s of SIGKILL" % WAIT)

    # ---- peers
    def doorsim(self, line):
        write_fifo(self.path("doorsim.in"), line)

    def doorsim_command(self, line, timeout):
        """Runs one simulator command and waits for its own verdict: the OK or
        ERR after its echo, never that of a command written before it."""
        self.doorsim_out.skip_to_end()
        self.doorsim(line)
        self.doorsim_out.wait(lambda l: l == "> " + line, WAIT, "echo of " + line)
        verdict = self.doorsim_out.wait(lambda l: l.startswith("OK") or l.startswith("ERR"),
                                        timeout, "OK/ERR of " + line)
        check(verdict.startswith("OK"), "simulator: %s -> %s" % (line, verdict))
        return verdict

    def doorsim_mark(self):
        """Before a step raised elsewhere (the cloud, a phone): the simulator's
        later expectations take only frames from now on."""
        return self.doorsim_command("mark", WAIT)

    def doorsim_expect(self, cmd, timeout_ms=20000, **args):
        """Runs the simulator's own "expect" and waits for its verdict."""
        words = ["expect", str(cmd), str(timeout_ms)] + ["%s=%s" % kv for kv in sorted(args.items())]
        return self.doorsim_command(" ".join(words), timeout_ms / 1000.0 + WAIT)

    def cloud_send(self, obj):
        write_fifo(self.path("cloud.in"), json.dumps(obj))

    def cloud_wait(self, pred, timeout=WAIT, what=None):
        """The next decoded message of the cloud's MQTT client for which pred holds."""
        return self.mqtt.wait_json(pred, timeout, what)

    def gateway_command(self, obj, timeout=WAIT):
        """One command to the gateway double; its answer. The double answers
        its commands one by one in order, so the next answer of that op is
        this command's."""
        write_fifo(self.path("gateway.in"), json.dumps(obj))
        got = self.gateway_answers.wait_json(lambda m: m.get("op") == "done" and m.get("of") == obj["op"],
                                             timeout, "the gateway's answer to %s" % obj["op"])
        check("error" not in got, "the gateway refused %s: %s" % (obj["op"], got.get("error")))
        return got

    def gateway_wait(self, pred, timeout=WAIT, what=None):
        """The next event line of the gateway double for which pred holds."""
        return self.gateway.wait_json(pred, timeout, what)

    def gateway_fixture(self):
        with open(self.path("gateway/fixture.json")) as f:
            return json.load(f)

    def journal(self):
        """The API double's requests, up to its last whole line: a line it is
        still writing is no bad line."""
        try:
            with open(self.path("cloud/journal.jsonl")) as f:
                text = f.read()
        except FileNotFoundError:
            return []
        return [json.loads(line) for line in text.split("\n")[:-1] if line.strip()]

    # ---- the end
    def stop(self, timeout=20):
        """SIGINT to scripts/run; its exit status (None: still running after timeout)."""
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGINT)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def left_behind(self):
        """Processes of run/pids still alive (not zombies)."""
        left = []
        for name, pid in self.pids():
            try:
                with open("/proc/%d/stat" % pid) as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
            except (FileNotFoundError, IndexError):
                continue
            if state != "Z":
                left.append((name, pid))
        return left

    def kill_all(self):
        """Last resort after a failure: nothing of the run may outlive the journey."""
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            for _, pid in self.left_behind():
                os.kill(pid, signal.SIGKILL)
        except (FileNotFoundError, ValueError):
            pass
        self.proc.wait()

    def finish(self, ok):
        if ok:
            shutil.rmtree(self.work, ignore_errors=True)
        else:
            print("kept for inspection: %s (device-root/, logs/)" % self.work, flush=True)
            for name in ("device.log", "doorsim.out", "mqtt.log", "cloud.log", "gateway.log"):
                lines = LogFile(self.path("logs/" + name)).lines()
                print("---- last lines of %s" % name)
                print("\n".join(lines[-25:]))
            print("---- scripts/run")
            print("\n".join(self.output()[-25:]), flush=True)
