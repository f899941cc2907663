#!/usr/bin/env python3
"""Runs every CTest entry of a preset the way CTest would and measures the
CPU each one costs: user + system time of its whole process tree, children
that outlive it included, read from a cpuacct cgroup of its own (needs root
and the cgroup v1 cpuacct hierarchy). Made to find what makes the test run
long on few cores; scripts/run_tests.py stays the runner that judges a run.

It keeps to what the run needs of CTest: the entries' commands, environment,
working folder, timeout, fixtures (set-up entries first, clean-ups last),
RESOURCE_LOCK, RUN_SERIAL, PROCESSORS (slots of --cores x --slots-per-core),
the pass, fail and skip regexes and WILL_FAIL; the long ones (COST) start
first.

  scripts/test_cpu.py run dev --cores 6 --out cpu.json [-R regex]
  scripts/test_cpu.py top cpu.json [-n 40] [--against before.json]
"""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import time

CGROOT = "/sys/fs/cgroup/cpuacct"
TICK = os.sysconf("SC_CLK_TCK")


def entries(preset):
    out = subprocess.run(["ctest", "--preset", preset, "--show-only=json-v1"],
                         check=True, capture_output=True, text=True).stdout
    tests = []
    for t in json.loads(out).get("tests", []):
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        tests.append({"name": t["name"], "command": t.get("command", []), "props": props})
    return tests


class Cgroup:
    def __init__(self, path):
        self.path = path
        os.makedirs(path, exist_ok=True)

    def cpu(self):
        """(user s, system s) of every process that ran in it."""
        stat = {}
        with open(os.path.join(self.path, "cpuacct.stat")) as f:
            for line in f:
                key, value = line.split()
                stat[key] = int(value) / TICK
        return stat.get("user", 0.0), stat.get("system", 0.0)

    def pids(self):
        with open(os.path.join(self.path, "cgroup.procs")) as f:
            return [int(p) for p in f.read().split()]

    def kill(self):
        for pid in self.pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def remove(self):
        for _ in range(50):
            self.kill()
            try:
                os.rmdir(self.path)
                return
            except OSError:
                time.sleep(0.1)


class Running:
    def __init__(self, test, cg, slots, log):
        self.test, self.cg, self.slots, self.log = test, cg, slots, log
        props = test["props"]
        env = dict(os.environ)
        for item in props.get("ENVIRONMENT", []):
            key, _, value = item.partition("=")
            env[key] = value
        self.timeout = float(props.get("TIMEOUT", 1500))
        self.start = time.monotonic()
        # The shell joins the cgroup before it becomes the test, so all its
        # descendants count.
        cmd = ["/bin/sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', cg.path] + test["command"]
        self.proc = subprocess.Popen(cmd, cwd=props.get("WORKING_DIRECTORY") or None, env=env,
                                     stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                     start_new_session=True)


def verdict(test, rc, output, timed_out):
    props = test["props"]
    if timed_out:
        return "timeout"
    skip = props.get("SKIP_REGULAR_EXPRESSION", [])
    if isinstance(skip, str):
        skip = [skip]
    if any(re.search(r, output, re.M) for r in skip):
        return "skipped"
    if str(props.get("SKIP_RETURN_CODE", "")) == str(rc):
        return "skipped"
    passed = rc == 0
    pass_re = props.get("PASS_REGULAR_EXPRESSION", [])
    if isinstance(pass_re, str):
        pass_re = [pass_re]
    if pass_re:
        passed = any(re.search(r, output, re.M) for r in pass_re)
    fail_re = props.get("FAIL_REGULAR_EXPRESSION", [])
    if isinstance(fail_re, str):
        fail_re = [fail_re]
    if any(re.search(r, output, re.M) for r in fail_re):
        passed = False
    if props.get("WILL_FAIL") in (True, "ON", "TRUE", "1", 1):
        passed = not passed
    return "passed" if passed else "failed"


def run(args):
    tests = entries(args.preset)
    if args.R:
        wanted = re.compile(args.R)
        setups = set()
        chosen = [t for t in tests if wanted.search(t["name"])]
        for t in chosen:
            setups.update(t["props"].get("FIXTURES_REQUIRED", []))
        tests = [t for t in tests if t in chosen or set(t["props"].get("FIXTURES_SETUP", [])) & setups
                 or set(t["props"].get("FIXTURES_CLEANUP", [])) & setups]
    total_slots = args.cores * args.slots_per_core
    base = os.path.join(CGROOT, "test_cpu.%d" % os.getpid())
    os.makedirs(args.logs, exist_ok=True)

    def phase(t):
        p = t["props"]
        return 0 if p.get("FIXTURES_SETUP") else 2 if p.get("FIXTURES_CLEANUP") else 1

    queue = sorted(tests, key=lambda t: (phase(t), -float(t["props"].get("COST", 0)), t["name"]))
    running, results, locks = [], [], set()
    used = 0
    begun = time.monotonic()
    whole = Cgroup(base)
    with open(os.path.join(whole.path, "cgroup.procs"), "w") as f:
        f.write(str(os.getpid()))
    try:
        index = 0
        while queue or running:
            # Start what fits: same phase as the head of the queue, slots free,
            # locks free, RUN_SERIAL alone.
            progressed = True
            while queue and progressed:
                progressed = False
                head_phase = phase(queue[0])
                if any(phase(r.test) != head_phase for r in running):
                    break
                for t in list(queue):
                    if phase(t) != head_phase:
                        break
                    p = t["props"]
                    slots = min(int(p.get("PROCESSORS", 1)), total_slots)
                    serial = p.get("RUN_SERIAL") in (True, "ON", "TRUE", "1", 1)
                    mine = set(p.get("RESOURCE_LOCK", []))
                    if serial and running:
                        continue
                    if any(r.test["props"].get("RUN_SERIAL") in (True, "ON", "TRUE", "1", 1) for r in running):
                        break
                    if used + slots > total_slots or mine & locks:
                        continue
                    index += 1
                    cg = Cgroup(os.path.join(base, "t%d" % index))
                    log = open(os.path.join(args.logs, "t%d.log" % index), "w+b")
                    running.append(Running(t, cg, slots, log))
                    used += slots
                    locks |= mine
                    queue.remove(t)
                    progressed = True
            time.sleep(0.05)
            for r in list(running):
                rc = r.proc.poll()
                timed_out = rc is None and time.monotonic() - r.start > r.timeout
                if rc is None and not timed_out:
                    continue
                if timed_out:
                    r.cg.kill()
                    rc = r.proc.wait()
                wall = time.monotonic() - r.start
                # Children that outlive the entry are measured as they are
                # now, then ended, as CTest would leave them running.
                lingering = len(r.cg.pids())
                user, system = r.cg.cpu()
                r.cg.remove()
                r.log.seek(0)
                output = r.log.read().decode(errors="replace")
                r.log.close()
                status = verdict(r.test, rc, output, timed_out)
                results.append({"name": r.test["name"], "labels": r.test["props"].get("LABELS", []),
                                "status": status, "rc": rc, "wall": round(wall, 3), "user": round(user, 3),
                                "sys": round(system, 3), "cpu": round(user + system, 3),
                                "lingering": lingering, "log": r.log.name})
                print("%-8s %7.2f cpu %7.2f wall  %s" % (status, user + system, wall, r.test["name"]),
                      flush=True)
                running.remove(r)
                used -= r.slots
                locks -= set(r.test["props"].get("RESOURCE_LOCK", []))
    finally:
        for r in running:
            r.cg.kill()
        user, system = whole.cpu()
        with open(os.path.join(CGROOT, "cgroup.procs"), "w") as f:
            f.write(str(os.getpid()))
        for name in os.listdir(whole.path):
            if re.fullmatch(r"t\d+", name):
                Cgroup(os.path.join(whole.path, name)).remove()
        whole.remove()
    summary = {"preset": args.preset, "cores": args.cores, "slots_per_core": args.slots_per_core,
               "wall": round(time.monotonic() - begun, 1), "user": round(user, 1), "sys": round(system, 1),
               "loadavg_end": os.getloadavg(), "tests": results}
    with open(args.out, "w") as f:
        json.dump(summary, f, indent=1)
    counts = {}
    for r in results:
        counts[r["status"]] = counts.get(r["status"], 0) + 1
    print("%d entries: %s; %.0f CPU-s (user %.0f, sys %.0f), wall %.0f s" % (
        len(results), ", ".join("%d %s" % (n, s) for s, n in sorted(counts.items())),
        user + system, user, system, summary["wall"]))
    return 0 if counts.get("passed", 0) == len(results) else 1


def top(args):
    with open(args.file) as f:
        now = json.load(f)
    before = {}
    if args.against:
        with open(args.against) as f:
            was = json.load(f)
        before = {t["name"]: t for t in was["tests"]}
        print("before: %.0f CPU-s (user %.0f, sys %.0f), wall %.0f s, %d entries" % (
            was["user"] + was["sys"], was["user"], was["sys"], was["wall"], len(was["tests"])))
    print("this:   %.0f CPU-s (user %.0f, sys %.0f), wall %.0f s, %d entries" % (
        now["user"] + now["sys"], now["user"], now["sys"], now["wall"], len(now["tests"])))
    by_label = {}
    for t in now["tests"]:
        label = ",".join(t["labels"]) or "-"
        by_label[label] = by_label.get(label, 0) + t["cpu"]
    print("by label: " + ", ".join("%s %.0f" % kv for kv in sorted(by_label.items(), key=lambda kv: -kv[1])))
    rows = sorted(now["tests"], key=lambda t: -t["cpu"])[: args.n]
    head = "| # | CPU-s | wall-s | label | entry |"
    if before:
        head = "| # | CPU-s | before | wall-s | label | entry |"
    print(head)
    print("|" + "---|" * (head.count("|") - 1))
    for i, t in enumerate(rows, 1):
        label = ",".join(t["labels"]) or "-"
        name = t["name"].split("  # GetParam()")[0]
        if before:
            b = before.get(t["name"])
            print("| %d | %.1f | %s | %.1f | %s | %s |" % (i, t["cpu"], "%.1f" % b["cpu"] if b else "-",
                                                          t["wall"], label, name))
        else:
            print("| %d | %.1f | %.1f | %s | %s |" % (i, t["cpu"], t["wall"], label, name))
    return 0


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    r = sub.add_parser("run", help="run a preset's entries, each measured")
    r.add_argument("preset")
    r.add_argument("--cores", type=int, default=len(os.sched_getaffinity(0)))
    r.add_argument("--slots-per-core", type=int, default=2)
    r.add_argument("--out", required=True, help="JSON file of the measures")
    r.add_argument("--logs", default="test-cpu-logs", help="folder of each entry's output")
    r.add_argument("-R", help="only the entries matching (and the fixtures they need)")
    t = sub.add_parser("top", help="the entries that cost most CPU")
    t.add_argument("file")
    t.add_argument("-n", type=int, default=40)
    t.add_argument("--against", help="an earlier run's file, its figures beside")
    args = parser.parse_args()
    return run(args) if args.command == "run" else top(args)


if __name__ == "__main__":
    sys.exit(main())
