"""A run of scripts/run seen from outside its namespaces: the files of its
work folder (the cloud's command FIFO, the cloud's folder), commands run
inside its network and mount namespaces with nsenter (through its user
namespace where it has one of its own: a run as root where user namespaces
are refused has none), the cloud's control port that answers only in there,
and what a phone needs to log in (the P2P password the device gave the cloud,
the local key the cloud issued).

Used by tools/liveview, the journeys' harness and the run benchmark.
Standard library only; nothing is shared with the device code.
"""
import json
import os
import select
import subprocess
import time

# Waits end on what they wait for; the limits only end a hung wait on a
# loaded machine.
WAIT = 60.0
CLOUD_CTL = "http://192.0.2.1:8080"


class RunFailed(Exception):
    pass


def check(cond, why):
    if not cond:
        raise RunFailed(why)


def wait_until(cond, timeout=WAIT, what="the awaited state", every=0.05):
    """The first true value of cond(), asked every `every` s. Past timeout the
    wait fails (RunFailed): "<what> not within <timeout> s", or what() when
    what is a function (a text made then, with the state it found). cond may
    raise to end the wait early (its peer gone)."""
    deadline = time.monotonic() + timeout
    while True:
        got = cond()
        if got:
            return got
        if time.monotonic() > deadline:
            raise RunFailed(what() if callable(what) else "%s not within %.0f s" % (what, timeout))
        time.sleep(every)


def process_ended(pid, timeout=None):
    """Whether process pid ends (or is already gone) within timeout (None:
    waits for its end): a wait on its pidfd, which turns readable at its end
    (a zombie has ended)."""
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return True
    try:
        return bool(select.select([fd], [], [], None if timeout is None else max(0.0, timeout))[0])
    finally:
        os.close(fd)


def wait_file(path, timeout=WAIT, proc=None, what=None):
    """Waits until path exists: the file a started program writes once it is
    up (its ports). A program (proc) that ended first fails the wait at once."""
    def there():
        if os.path.exists(path):
            return True
        if proc is not None and proc.poll() is not None:
            raise RunFailed("%s ended with %d before writing %s" % (what or "the program", proc.returncode, path))
        return False
    wait_until(there, timeout, lambda: "%s wrote no %s within %.0f s" % (what or "the program", path, timeout))


def write_fifo(path, line):
    """One command line to a peer's FIFO. The run's peers hold their FIFOs
    open, so no reader means the run has ended: RunFailed then, where a
    blocking open would wait for a reader for ever."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
    except OSError as exc:
        raise RunFailed("nothing reads %s (%s)" % (path, exc.strerror))
    try:
        os.set_blocking(fd, True)
        os.write(fd, (line + "\n").encode())
    finally:
        os.close(fd)


def own_user_namespace(pid):
    """Whether the process lives in a user namespace other than ours. Where
    the links cannot be read it is taken to have one (the usual run)."""
    try:
        return os.readlink("/proc/%d/ns/user" % pid) != os.readlink("/proc/self/ns/user")
    except OSError:
        return True


def nsenter_argv(pid):
    """The nsenter prefix into the namespaces of the run's process pid."""
    ns = ["nsenter", "-t", str(pid)]
    if own_user_namespace(pid):
        ns += ["--user", "--preserve-credentials"]
    return ns + ["--net", "--mount"]


class RunLink:
    """The run on work; pid: a process inside its namespaces (by default the
    run's own shell from run.pid, else the device from pids)."""

    def __init__(self, work, pid=None):
        self.work = os.path.abspath(work)
        self.pid = pid

    def path(self, rel):
        return os.path.join(self.work, rel)

    def main_pid(self):
        if self.pid is not None:
            return self.pid
        try:
            with open(self.path("run.pid")) as f:
                return int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
        try:
            with open(self.path("pids")) as f:
                for line in f:
                    name, _, pid = line.partition(" ")
                    if name == "device":
                        return int(pid)
        except (OSError, ValueError):
            pass
        raise RunFailed("no run in %s (no run.pid; start scripts/run first)" % self.work)

    def alive(self):
        try:
            pid = self.main_pid()
        except RunFailed:
            return False
        try:
            with open("/proc/%d/stat" % pid) as f:
                return f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except (OSError, IndexError):
            return False

    def cloud_send(self, obj):
        write_fifo(self.path("cloud.in"), json.dumps(obj))

    def inside_argv(self, argv):
        return nsenter_argv(self.main_pid()) + list(argv)

    def inside(self, argv, **kw):
        """Runs argv in the run's namespaces; the finished process."""
        return subprocess.run(self.inside_argv(argv), capture_output=True, **kw)

    def inside_popen(self, argv):
        """Starts argv in the run's namespaces with pipes to and from it."""
        return subprocess.Popen(self.inside_argv(argv), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, start_new_session=True)

    def cloud_ctl(self, path, body=None):
        """A call to the cloud's control port; its JSON answer."""
        argv = ["curl", "-sS", "--max-time", "20", CLOUD_CTL + path]
        if body is not None:
            argv += ["-X", "POST", "--data-binary", json.dumps(body)]
        r = self.inside(argv)
        check(r.returncode == 0, "control call %s failed: %s" % (path, r.stderr.decode(errors="replace").strip()))
        try:
            return json.loads(r.stdout)
        except ValueError:
            raise RunFailed("control call %s: no JSON answer" % path)

    def device_id(self):
        with open(self.path("cloud/broker_users.txt")) as f:
            return f.read().split()[0]

    def local_key(self):
        with open(self.path("cloud/fixture.json")) as f:
            return json.load(f)["api"]["issued"]["localKey"]

    def p2p_password(self):
        """The last P2P password the device gave the cloud."""
        passwords = self.cloud_ctl("/ctl/state/p2p").get("passwords") or []
        check(passwords, "the device gave the cloud no P2P password")
        return passwords[-1]
