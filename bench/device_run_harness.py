"""The whole device for the device_run_* benchmarks: scripts/run through the
journeys' harness (tests/e2e/run_harness.py) with a given program, online,
its threads pinned to chosen CPUs, and its stop. Standard library only."""
import os
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
from run_harness import Run, RunFailed  # noqa: E402


def loadavg():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def device_pid(run):
    with open(run.path("pids")) as f:
        for line in f:
            name, pid = line.split()
            if name == "device":
                return int(pid)
    raise RunFailed("no device in %s" % run.path("pids"))


def pin(pid, cpus):
    """Every thread of the process pinned to cpus (taskset's list form, "4,5"
    or "0-7"); the threads it starts later inherit their starter's set."""
    subprocess.run(["taskset", "-a", "-p", "-c", cpus, str(pid)], check=True, capture_output=True)


def start_run(name, program, base, cpus, extra=()):
    """scripts/run with the program (None: its release build) on a new
    folder under base (extra: more of scripts/run's options), once the device
    is online and its line is up; the run and the device's pid, every thread
    of it (those it starts later too) pinned to cpus ("" for none)."""
    run = Run(name, program, base, os.path.join(base, "cache"), ["--no-web"] + list(extra))
    run.ready(timeout=300)
    run.device_log.wait_re(r"\] intercom ready$", timeout=180)
    # The bridge's first frame on the line: the simulator sends nothing before.
    run.doorsim_out.wait_re(r"^RX .* cmd=14\b", timeout=60)
    pid = device_pid(run)
    if cpus:
        pin(pid, cpus)
    time.sleep(5)  # the start's own work settles
    return run, pid


def stop_run(run, ok):
    """The run ended, nothing of it left; its folder kept when not ok."""
    run.stop(30)
    run.kill_all()
    run.finish(ok)
