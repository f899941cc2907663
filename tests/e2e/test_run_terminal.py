#!/usr/bin/python3
"""However a run's terminal goes, scripts/run ends everything it started: a
closed terminal (the pseudo-terminal's master closed, as a terminal window
closes), a SIGHUP to the run's session (the shell of a closed terminal
passes it on), and a reader of its output that went away (`scripts/run |
head`, a `| tee` ended by the same Ctrl-C). Each ends with the status of a
clean stop, no process of the run left, no command FIFO and no page
address. While a run lives, a second scripts/run on the same work folder
refuses to start and names the way to stop the first: never two devices on
one device root.

  test_run_terminal.py --bin PROGRAM --cache DIR [--work-base DIR]
"""
import argparse
import os
import pty
import select
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from run_harness import JourneyFailed, process_ended, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
RUN = os.path.join(HERE, "..", "..", "scripts", "run")
# A start on a loaded machine (the program under ASan) and the stop.
START_S = 240
STOP_S = 60
FIFOS = ("cloud.in", "doorsim.in", "gateway.in")
OPTS = None


def alive(pid):
    """A process (not a zombie) with this id exists."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def devices_on(root):
    """Processes that run a device program on this device root."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        if ("DEVICE_ROOT=" + root).encode() in env and alive(int(entry)):
            found.append(int(entry))
    return found


class Terminal:
    """scripts/run with a pseudo-terminal as its terminal: the door-station
    prompt on it, as a person starts it."""

    def __init__(self, work, fresh, under_shell=False, options=(), env=None):
        argv = [RUN, "--work", work, "--cache", OPTS.cache, "--bin", OPTS.bin, "--web-port", "0"] + list(options)
        if fresh:
            argv.append("--fresh")
        if under_shell:
            # As from a person's shell, which leads the terminal's session and
            # outlives the run: the run's end sends no SIGHUP to the terminal.
            argv = ["/bin/bash", "-c", '"$@"; exec sleep 600', "bash"] + argv
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.environ["TERM"] = "xterm"
            os.environ.update(env or {})
            os.execv(argv[0], argv)
        self.seen = b""

    def read_until(self, text, timeout):
        deadline = time.monotonic() + timeout
        while text.encode() not in self.seen:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %r on the terminal within %.0f s; it shows %r" % (
                    text, timeout, self.seen[-2000:].decode("utf-8", "replace")))
            if select.select([self.fd], [], [], left)[0]:
                try:
                    data = os.read(self.fd, 65536)
                except OSError:
                    data = b""
                if not data:
                    raise AssertionError("the terminal closed before %r; it showed %r" % (
                        text, self.seen[-2000:].decode("utf-8", "replace")))
                self.seen += data

    def drain(self):
        """What the run still writes, until it closes its end."""
        while True:
            try:
                if not select.select([self.fd], [], [], 1)[0]:
                    continue
                data = os.read(self.fd, 65536)
            except OSError:
                return
            if not data:
                return
            self.seen += data

    def wait(self, timeout):
        """The run's exit status once it ended (the test fails otherwise)."""
        if not process_ended(self.pid, timeout):
            raise AssertionError("scripts/run still runs %.0f s after its terminal went" % timeout)
        _pid, status = os.waitpid(self.pid, 0)
        self.pid = 0
        return os.waitstatus_to_exitcode(status)

    def close(self):
        """Kills what is left of the run and closes the terminal."""
        self.kill()
        try:
            os.close(self.fd)
        except OSError:
            pass

    def kill(self):
        if self.pid:
            try:
                os.killpg(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            os.waitpid(self.pid, 0)
            self.pid = 0


class RunTerminal(unittest.TestCase):
    def setUp(self):
        os.makedirs(OPTS.work_base, exist_ok=True)
        self.work = tempfile.mkdtemp(prefix="term-", dir=OPTS.work_base)
        self.root = os.path.join(self.work, "device-root")
        self.started = []

    def tearDown(self):
        # Nothing may outlive the test, whatever failed.
        for name, pid in self.pids():
            if alive(pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        if not self._outcome.result.errors and not self._outcome.result.failures:
            subprocess.run(["rm", "-rf", self.work])
        else:
            print("kept for inspection: %s" % self.work, flush=True)

    def pids(self):
        """From pids while the run lives, from logs/pids once it stopped."""
        path = os.path.join(self.work, "pids")
        if not os.path.exists(path):
            path = os.path.join(self.work, "logs", "pids")
        try:
            with open(path) as f:
                return [(line.split()[0], int(line.split()[1])) for line in f if len(line.split()) == 2]
        except FileNotFoundError:
            return []

    def check_nothing_left(self, how):
        left = [(name, pid) for name, pid in self.pids() if alive(pid)]
        self.assertEqual(left, [], "%s: left running" % how)
        self.assertEqual(devices_on(self.root), [], "%s: a device program still runs on the root" % how)
        # A stopped run leaves its logs only.
        for name in FIFOS + ("web.url", "run.lock", "run.pid", "device.pid", "pids", "web/page.sock",
                             "web/host.json"):
            self.assertFalse(os.path.exists(os.path.join(self.work, name)), "%s: %s left" % (how, name))

    def second_run_refused(self):
        """A second scripts/run on the same folder while the first lives: it
        says so, names how to stop the first, and starts no device."""
        with open(os.path.join(self.work, "run.pid")) as f:
            first = int(f.read())
        r = subprocess.run([RUN, "--quiet", "--work", self.work, "--cache", OPTS.cache, "--bin", OPTS.bin,
                            "--web-port", "0"], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=120)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("a run is alive on %s" % self.work, r.stderr)
        self.assertIn("kill -TERM %d" % first, r.stderr)
        self.assertEqual(len(devices_on(self.root)), 1, "two devices on one root")
        self.assertEqual(sum(1 for name, _ in self.pids() if name == "device"), 1)

    def test_a_terminal_that_goes_ends_the_run(self):
        rows = [
            # (how the terminal goes, act on the run's terminal)
            ("the terminal closed", lambda t: os.close(t.fd)),
            ("SIGHUP to the session", lambda t: os.killpg(t.pid, signal.SIGHUP)),
            # What the run itself advises a second start: kill -TERM of run.pid.
            ("SIGTERM to the run", lambda t: os.kill(self.run_pid(), signal.SIGTERM)),
        ]
        for i, (how, end) in enumerate(rows):
            with self.subTest(how):
                t = Terminal(self.work, fresh=(i == 0))
                try:
                    t.read_until("doorsim> ", START_S)
                    self.assertEqual(len(devices_on(self.root)), 1)
                    if i == 0:
                        # coturn needs no database file: nothing of one fails.
                        with open(os.path.join(self.work, "logs", "turn.log")) as f:
                            turn = f.read()
                        self.assertNotIn("ERROR", turn)
                        self.assertNotIn("SQLite DB connection success: /", turn)
                        self.second_run_refused()
                    end(t)
                    if how != "the terminal closed":
                        t.drain()
                    status = t.wait(STOP_S)
                    self.assertEqual(status, 0, "%s: status %d" % (how, status))
                    self.check_nothing_left(how)
                    if how != "the terminal closed":
                        self.assertIn(b"stopped", t.seen)
                finally:
                    t.kill()
                    try:
                        os.close(t.fd)
                    except OSError:
                        pass

    def run_pid(self):
        with open(os.path.join(self.work, "run.pid")) as f:
            return int(f.read())

    def test_a_killed_run_is_ended_as_the_next_start_advises(self):
        """The run killed with SIGKILL leaves its processes, the prompt among
        them: the next start says so and names each of them once; SIGTERM
        to those, as it says, ends every one, the prompt included, and
        nothing is drawn on the terminal after the prompt ended."""
        t = Terminal(self.work, fresh=True, under_shell=True)
        try:
            t.read_until("doorsim> ", START_S)
            run = self.run_pid()
            os.kill(run, signal.SIGKILL)
            self.assertTrue(process_ended(run, STOP_S), "the killed run still runs")
            r = subprocess.run([RUN, "--quiet", "--work", self.work, "--cache", OPTS.cache, "--bin", OPTS.bin,
                                "--web-port", "0"], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               timeout=120)
            self.assertEqual(r.returncode, 1, r.stderr)
            advice = r.stderr.split("kill -TERM ", 1)[1].split(")", 1)[0].split()
            listed = [pid for _, pid in self.pids() if alive(pid)]
            self.assertIn("prompt", [name for name, pid in self.pids() if pid in listed])
            # Each of the run's processes named once, and every one still
            # living named: one that ended on its own (its parent gone) after
            # the advice was written may be named too.
            named = [int(p) for p in advice]
            self.assertEqual(len(named), len(set(named)), r.stderr)
            self.assertLessEqual(set(listed), set(named), r.stderr)
            self.assertLessEqual(set(named), {pid for _, pid in self.pids()}, r.stderr)
            for pid in advice:
                try:
                    os.kill(int(pid), signal.SIGTERM)
                except ProcessLookupError:  # it ended on its own meanwhile
                    pass
            try:
                wait_until(lambda: not [pid for _, pid in self.pids() if alive(pid)] and not devices_on(self.root),
                           STOP_S, lambda: "left after the advised SIGTERM: %r" % [
                               (name, pid) for name, pid in self.pids() if alive(pid)])
            except JourneyFailed as exc:
                self.fail(str(exc))
            # The shell holds the terminal on: what came until a second of quiet.
            while select.select([t.fd], [], [], 1)[0]:
                t.seen += os.read(t.fd, 65536)
            self.assertFalse(t.seen.rstrip().endswith(b"doorsim>"), "the prompt was drawn again: %r" % t.seen[-300:])
        finally:
            t.kill()
            try:
                os.close(t.fd)
            except OSError:
                pass

    def test_settings_the_run_cannot_take_are_refused(self):
        """Before anything starts: each with its reason and what to do."""
        os.makedirs(os.path.join(self.work, "cloud"))
        os.makedirs(self.root)
        with open(os.path.join(self.work, "cloud", "fixture.json"), "w") as f:
            f.write('{"api": {"urls": {"mqttsUrl": "mqtts://broker.test:8883"}}}')
        with open(os.path.join(self.work, "cloud", "announced_pv"), "w") as f:
            f.write("2.2\n")
        rows = [
            # (options, environment, the refusal names)
            (["--plain-mqtt"], {}, "--plain-mqtt is chosen when the cloud is made"),
            ([], {"RAVU_SETTING_MQTT_CODEC_VERSION": "3.3"}, "mqtt.codec_version takes 2.1 (signed) or 2.2"),
            ([], {"RAVU_SETTING_MQTT_CODEC_VERSION": "2.1"}, "over TLS the device always speaks 2.2"),
            ([], {"RAVU_SETTING_NO_SUCH_THING": "1"}, "the device reads no setting of that name"),
            (["--work"], {}, "--work needs a folder"),
            (["--lan-version", "9"], {}, "--lan-version 9: the LAN link takes 4.0"),
            (["--lan-version", "a=4.0"], {}, "the LAN link takes 4.0"),
            ([], {"RAVU_SETTING_LAN_CODEC_VERSION": "4"}, "RAVU_SETTING_LAN_CODEC_VERSION=4: the LAN link takes"),
            (["--lan-version", "3.1"], {"RAVU_SETTING_LAN_CODEC_VERSION": "3.3"}, "differ: give one of them"),
        ]
        for opts, env, says in rows:
            with self.subTest(says):
                argv = [RUN, "--quiet", "--no-web", "--cache", OPTS.cache, "--bin", OPTS.bin]
                argv += opts if opts == ["--work"] else ["--work", self.work] + opts
                r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120,
                                   env=dict(os.environ, **env))
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(says, r.stderr)
                self.assertNotIn("Traceback", r.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.work, "logs")), "the run started")
        # The cloud made with plain MQTT: a codec change of an enrolled device.
        with open(os.path.join(self.work, "cloud", "fixture.json"), "w") as f:
            f.write('{"api": {"urls": {"mqttsUrl": ""}}}')
        r = subprocess.run([RUN, "--quiet", "--no-web", "--work", self.work, "--cache", OPTS.cache, "--bin", OPTS.bin],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("the cloud of %s knows it as 2.2" % self.work, r.stderr)
        self.assertIn("add --fresh", r.stderr)

    def test_a_later_run_takes_the_settings_the_folder_was_started_with(self):
        """A folder started with plain MQTT and codec 2.2: a later plain run
        starts the same device, speaking 2.2 as the cloud knows it, and says
        that it kept the setting. A setting given again replaces the kept one
        (here refused: the cloud knows the device as 2.2), one given empty is
        dropped (refused too: plain MQTT's default is 2.1)."""
        starts = [
            # (options, environment, what the run says)
            (["--plain-mqtt", "--fresh"], {"RAVU_SETTING_MQTT_CODEC_VERSION": "2.2"}, None),
            ([], {}, "the settings of the earlier run on %s stay" % self.work),
        ]
        for opts, env, says in starts:
            with self.subTest(opts=opts, env=env):
                t = Terminal(self.work, fresh=False, options=opts, env=env)
                try:
                    t.read_until("doorsim> ", START_S)
                    seen = t.seen.decode("utf-8", "replace")
                    self.assertIn("plain MQTT without TLS (--plain-mqtt), codec 2.2", seen)
                    if says:
                        self.assertIn(says, seen)
                        self.assertIn("RAVU_SETTING_MQTT_CODEC_VERSION", seen.split(says, 1)[1].split("\n", 1)[0])
                    os.kill(self.run_pid(), signal.SIGTERM)
                    t.drain()
                    self.assertEqual(t.wait(STOP_S), 0)
                finally:
                    t.close()
        with open(os.path.join(self.work, "settings.kept")) as f:
            self.assertEqual(f.read(), "RAVU_SETTING_MQTT_CODEC_VERSION=2.2\n")
        self.assertEqual(os.stat(os.path.join(self.work, "settings.kept")).st_mode & 0o077, 0, "others may read it")
        for value, says in [("2.1", "knows it as 2.2"), ("", "the device would speak MQTT codec 2.1")]:
            with self.subTest(value=value):
                r = subprocess.run([RUN, "--quiet", "--no-web", "--work", self.work, "--cache", OPTS.cache, "--bin",
                                    OPTS.bin], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120,
                                   env=dict(os.environ, RAVU_SETTING_MQTT_CODEC_VERSION=value))
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(says, r.stderr)
        with open(os.path.join(self.work, "settings.kept")) as f:
            self.assertEqual(f.read(), "RAVU_SETTING_MQTT_CODEC_VERSION=2.2\n", "a refused run changed what is kept")

    def test_a_reader_that_goes_ends_the_run(self):
        """The output read by a pipe whose reader goes: after the first line
        (as `| head -n 1`), and a Ctrl-C that ended the reader first (as a
        `| tee` in the same terminal): a clean stop, "stopped" on standard
        error where standard output is gone."""
        rows = [("the reader went after the first line", False),
                ("SIGINT after the reader went", True)]
        for i, (how, interrupt) in enumerate(rows):
            with self.subTest(how):
                argv = [RUN, "--quiet", "--work", self.work, "--cache", OPTS.cache, "--bin", OPTS.bin,
                        "--web-port", "0"] + (["--fresh"] if i == 0 else [])
                with tempfile.TemporaryFile() as err:
                    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err,
                                            start_new_session=True)
                    try:
                        deadline = time.monotonic() + START_S
                        while True:
                            self.assertLess(time.monotonic(), deadline, "no ready")
                            line = proc.stdout.readline()
                            self.assertTrue(line, "the output ended before ready")
                            if line == b"ready\n":
                                break
                        proc.stdout.close()
                        if interrupt:
                            os.kill(proc.pid, signal.SIGINT)
                        status = proc.wait(STOP_S)
                    finally:
                        if proc.poll() is None:
                            os.killpg(proc.pid, signal.SIGKILL)
                            proc.wait()
                    err.seek(0)
                    text = err.read().decode("utf-8", "replace")
                self.assertEqual(status, 0, "%s: %s" % (how, text))
                self.assertTrue(text.rstrip().endswith("stopped"), "%s: %r" % (how, text[-500:]))
                self.check_nothing_left(how)


def main():
    global OPTS
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--cache", required=True)
    ap.add_argument("--work-base", default="/tmp/ravu-e2e")
    OPTS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
