#!/usr/bin/env python3
"""Runs the tests of one CTest preset the way scripts/test wants them run.

- Every test runs once, in parallel: CTest gets as many slots per core as
  the most a test takes (its PROCESSORS, cmake/ravu.cmake), so a test that
  keeps a core busy has one to itself and those that mostly wait share one.
- A failed test labelled peer, slow or e2e (real processes, namespaces,
  browsers: they may lose a race with the load of the machine) is run once
  more, alone. When it passes then it is flaky: the run stays green and the
  test is named on the "flaky:" line. Unit and concurrency tests are never
  run again: their failure fails the run.
- A skipped test fails the run unless RAVU_ALLOW_SKIP names what it missed
  (tests/common/need.h prints "RAVU_ALLOW_SKIP=<what>" in its skip message).
- A unit test binary's CTest entry runs a whole GoogleTest suite
  (cmake/ravu.cmake): the report names the failed cases its output lists
  ("[  FAILED  ] Suite.Case"), and an entry CTest counts as skipped (one case
  skipped) fails when its output names a failed case.
- The cores other work holds (a shared machine, CI beside other jobs) are
  not the tests': CTest's -j counts only the cores free when the run starts
  (the runnable tasks of /proc/loadavg, sampled over a second, or --busy),
  at least one; and as it runs CTest starts no test that the load average
  leaves no room for (--test-load, below), so tests started while the
  machine is busy do not starve each other's peers into time-outs. The
  limit is set on the figure CTest compares, the one-minute load average,
  at least the one found at the start (a build's tail keeps it high for a
  minute after the cores are free). CTest waits without end, and silently,
  while the load stays over its limit: when it has started no test for
  --stall-seconds with none running, the pass is stopped, what it waited
  for is printed, and the tests not yet run go on in a new pass whose limit
  is set from the load then; once the waits reach --most-wait seconds in
  all, the rest runs with no load limit. A run therefore always runs its
  tests and ends.
- Every test it was to run must have an outcome: one CTest never ran, or
  ran in a pass that ended without its result file, fails the run and is
  named ("failed, no outcome"). CTest runs fewer than asked and still ends
  0 when a selection fails it; each pass therefore names its tests by
  their numbers (-I), never as a regular expression of names.
- --exclude FILE leaves out the tests a build cannot run (the ARM build's
  under qemu-user): each line of the file is "regex | why"; the report counts
  them, and a line that matches no test fails the run (the list stays true).

"run" writes the outcome of one preset's run to a JSON file and exits 1
when it failed; "report" prints the closing lines from those files.
"""

import argparse
import glob
import json
import math
import os
import queue
import re
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET

RERUNNABLE = {"peer", "slow", "e2e"}


def ctest(preset, args):
    cmd = ["ctest", "--preset", preset] + args
    print("scripts/test: " + " ".join(cmd), flush=True)
    return subprocess.run(cmd).returncode


def tests_of(preset, filters=()):
    """name -> (labels, CTest slots it takes) of every test of the preset
    (those the CTest filters select)."""
    out = subprocess.run(["ctest", "--preset", preset, "--show-only=json-v1", *filters],
                         check=True, capture_output=True, text=True).stdout
    tests = {}
    for test in json.loads(out).get("tests", []):
        names, slots = [], 1
        for prop in test.get("properties", []):
            if prop.get("name") == "LABELS":
                names = prop.get("value", [])
            elif prop.get("name") == "PROCESSORS":
                slots = int(prop.get("value", 1))
        tests[test["name"]] = (set(names), slots)
    return tests


FAILED_CASE = re.compile(r"^\[  FAILED  \] ([^\s,]+\.[^\s,]+)", re.M)


def failed_cases(out):
    """The GoogleTest cases an output names as failed, each once."""
    return list(dict.fromkeys(FAILED_CASE.findall(out)))


def outcomes(junit):
    """name -> "passed", "failed" or "skipped: <why>" from CTest's JUnit file,
    and name -> the failed GoogleTest cases of each failed test."""
    result, cases = {}, {}
    try:
        root = ET.parse(junit).getroot()
    except (OSError, ET.ParseError):
        # None, or cut short: its tests have no outcome.
        return result, cases
    for case in root.iter("testcase"):
        name, status = case.get("name"), case.get("status")
        skipped = case.find("skipped")
        out = case.findtext("system-out") or ""
        failed = failed_cases(out)
        if status == "run":
            result[name] = "passed"
        elif status == "notrun" and skipped is not None and \
                skipped.get("message") == "SKIP_REGULAR_EXPRESSION_MATCHED" and not failed:
            # CTest's skip wins over a failure: a suite with a skipped case
            # and a failed one is failed here.
            why = re.findall(r"RAVU_ALLOW_SKIP=(\w+)", out)
            result[name] = "skipped:" + (why[0] if why else "")
        else:
            result[name] = "failed"
            if failed and failed != [name]:
                cases[name] = failed
    return result, cases


def output_tails(junits, names, lines=30, width=300):
    """name -> the last lines of its output in the last of the JUnit files
    that ran it (each line cut to width): why a failed test failed, where
    only the end of a long run's output is kept (CI)."""
    tails = {}
    for junit in junits:
        try:
            root = ET.parse(junit).getroot()
        except (OSError, ET.ParseError):
            continue
        for case in root.iter("testcase"):
            name = case.get("name")
            if name in names:
                out = (case.findtext("system-out") or "").rstrip().splitlines()
                tails[name] = [l[:width] for l in out[-lines:]]
    return tails


def exclusions(path):
    """The (regex, why) lines of a list of tests left out; "#" starts a comment."""
    rows = []
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            regex, sep, why = (part.strip() for part in line.partition("|"))
            if not sep or not regex or not why:
                raise SystemExit(f"{path}:{number}: needs 'regex | why': {raw.rstrip()}")
            rows.append((re.compile(regex), why))
    return rows


def busy_cores(samples=10, every=0.1):
    """The cores other work keeps busy now: the median of the runnable tasks
    /proc/loadavg counts (this process is one of them) over a second."""
    seen = []
    for i in range(samples):
        with open("/proc/loadavg") as f:
            seen.append(int(f.read().split()[3].split("/")[0]) - 1)
        if i + 1 < samples:
            time.sleep(every)
    return max(0, sorted(seen)[len(seen) // 2])


def load_average():
    """The one-minute load average: the figure CTest weighs its limit against
    (CTest's own stand-in for it when set, which CTest then weighs)."""
    fake = os.environ.get("__CTEST_FAKE_LOAD_AVERAGE_FOR_TESTING")
    if fake:
        return float(fake)
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def parallel_args(cores, busy, slots_per_core, load=0.0, limit=None):
    """CTest's -j and --test-load for cores of which busy are held by other
    work, the one-minute load average being load. -j: the free cores (at
    least one), each with its slots. The load limit: a test taking all the
    slots of a core starts while the load average leaves a core free, one
    taking a slot while it is under the cores plus the slots of one core less
    (CTest compares a test's slots with the load it leaves, the load counting
    cores). On a machine already over its cores (busy now, or the average
    still high from work just ended), the tests' one core is counted above
    the load found at the start, rounded up as CTest reads it: the run goes
    on at that load and waits while it rises. limit: the limit given instead
    (0: none)."""
    free = max(1, cores - busy)
    if limit is None:
        limit = max(cores - 1, busy, math.ceil(load)) + slots_per_core
    args = ["-j", str(free * slots_per_core)]
    if limit:
        args += ["--test-load", str(limit)]
    return args, free, limit


START = re.compile(r"^\s*Start\s+(\d+): (.*)$")
DONE = re.compile(r"^\s*\d+/\d+ Test\s+#(\d+): ")


class Watch:
    """Follows a CTest pass by its output lines: which tests started and
    which ended how; stalled() says when it has started nothing for
    stall_after seconds with nothing running and tests still to run (CTest
    waiting for the load average). Times are given, not read: now is the
    caller's clock."""

    def __init__(self, to_run, stall_after, now):
        self.to_run = to_run
        self.stall_after = stall_after
        self.names = {}  # CTest's number -> name, from the "Start" lines
        self.running = set()
        self.ended = {}  # name -> "passed", "failed", "skipped" or "not run"
        self.output = {}  # name -> the output CTest printed after a failure
        self.last = None  # the failed test the lines that follow belong to
        self.since = now

    def line(self, text, now):
        start, done = START.match(text), DONE.match(text)
        if start:
            self.names[start.group(1)] = start.group(2)
            self.running.add(start.group(1))
            self.since, self.last = now, None
        elif done:
            number = done.group(1)
            self.running.discard(number)
            self.since, self.last = now, None
            name = self.names.get(number)
            if name is None:
                return
            # "12/90 Test #12: name ......***Failed    0.25 sec" (or "   Passed").
            tail = re.sub(r"\s+[\d.]+\s+sec\s*$", "", text)
            status = tail.rsplit("***", 1)[1].strip() if "***" in tail else tail.split()[-1]
            if status == "Passed":
                self.ended[name] = "passed"
            elif status == "Skipped":
                self.ended[name] = "skipped"
            elif status.startswith("Not Run"):
                self.ended[name] = "not run"
            else:
                self.ended[name] = "failed"
                self.output[name] = ""
                self.last = name
        elif self.last is not None:
            self.output[self.last] += text + "\n"

    def stalled(self, now):
        left = any(n not in self.ended for n in self.to_run)
        return left and not self.running and now - self.since >= self.stall_after


def ctest_watched(preset, args, watch, clock=time.monotonic):
    """Runs CTest, its output passed through, until it ends (its status) or
    the watch finds it stalled (None: stopped, with nothing running)."""
    cmd = ["ctest", "--preset", preset] + args
    print("scripts/test: " + " ".join(cmd), flush=True)
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    lines = queue.Queue()

    def read():
        for text in proc.stdout:
            lines.put(text)
        lines.put(None)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    while True:
        try:
            text = lines.get(timeout=1.0)
        except queue.Empty:
            if watch.stalled(clock()):
                proc.terminate()
                proc.wait()
                reader.join()
                return None
            continue
        if text is None:
            reader.join()
            return proc.wait()
        sys.stdout.write(text)
        sys.stdout.flush()
        watch.line(text.rstrip("\n"), clock())


def waited_line(seconds, load, limit, busy, left):
    """What a stalled pass waited for, and how long."""
    return (f"scripts/test: CTest started no test for {seconds:.0f} s with none running and {left} to run: "
            f"the one-minute load average {load:.1f} left no room under its limit {limit} "
            f"(other work now: {busy} runnable tasks)")


def selection(numbers, names, path):
    """CTest's options that run just the tests named: their numbers (-I)
    in a file, one line (CTest reads the first). A list of names as regular
    expressions is no way: CTest refuses one that compiles too big, names
    dense in escaped characters sooner, and then runs nothing and says
    "No tests were found!!!" with status 0. With no range (0,0,0) CTest
    takes only the numbers listed."""
    with open(path, "w") as f:
        f.write(",".join(["0", "0", "0"] + [str(numbers[n]) for n in names]) + "\n")
    return ["-I", path]


def waited_enough(waits, stall_seconds, most_wait):
    """Whether the load waits so far (seconds each) come to most_wait in
    all, each counted at least the stall that found it."""
    return max(sum(waits), len(waits) * stall_seconds) >= most_wait


def passes(args, preset, numbers, to_run, slots_per_core, clock=time.monotonic):
    """Runs to_run in CTest passes, each selecting its tests by their
    numbers, and returns their outcomes (as outcomes()) and the load waits
    (seconds, load, limit) of the passes stopped for waiting. A pass that
    waits for the load with nothing running for args.stall_seconds is
    stopped: the tests it ended keep their outcome and the rest go on in the
    next pass, whose limit is set from the load then, or none once the waits
    came to args.most_wait seconds. A pass that ends without a result file
    gives its tests no outcome."""
    build = os.path.join("build", preset)
    cores = int(args.cores)
    busy = busy_cores() if args.busy is None else int(args.busy)
    load = load_average() if args.load is None else float(args.load)
    limit = args.load_limit
    results, cases, waits = {}, {}, []
    left = list(to_run)
    number = 0
    while left:
        number += 1
        parallel, free, limit = parallel_args(cores, busy, slots_per_core, load, limit)
        room = (f"no test started while the one-minute load average leaves it no room under {limit}" if limit
                else "no load limit")
        print(f"scripts/test: {busy} of {cores} cores busy with other work, load average {load:.1f}: {free} for "
              f"the tests, {room}", flush=True)
        junit = os.path.abspath(os.path.join(build, "junit-all.xml" if number == 1 else f"junit-pass{number}.xml"))
        chosen = selection(numbers, left, os.path.abspath(os.path.join(build, f"tests-pass{number}.txt")))
        # With no limit CTest does not wait: nothing to stop it for.
        watch = Watch(left, args.stall_seconds if limit else math.inf, clock())
        status = ctest_watched(preset, parallel + ["--output-junit", junit] + chosen, watch, clock)
        if status is not None:
            if not os.path.exists(junit):
                print(f"scripts/test: CTest ended ({status}) without writing {junit}: its {len(left)} tests have "
                      "no outcome", flush=True)
            more, more_cases = outcomes(junit)
            results.update(more)
            cases.update(more_cases)
            break
        for name, how in watch.ended.items():
            if how in ("passed", "failed"):
                results[name] = how
                found = failed_cases(watch.output.get(name, ""))
                if found and found != [name]:
                    cases[name] = found
        waited = clock() - watch.since
        busy = busy_cores() if args.busy is None else busy
        now = load_average()
        left = [n for n in to_run if n not in results]
        print(waited_line(waited, now, limit, busy, len(left)), flush=True)
        waits.append((round(waited), round(now, 1), limit))
        # From the load now, so a test can start at once; past the most
        # waiting allowed, none: the run ends.
        load = now
        limit = 0 if waited_enough([w for w, _, _ in waits], args.stall_seconds, args.most_wait) else None
        print("scripts/test: going on with the %d tests not yet run, %s" % (
            len(left), "with no load limit" if limit == 0 else "the limit set from the load now"), flush=True)
    if waits:
        print("scripts/test: waited for the load %d times, %d s in all" % (len(waits), sum(w for w, _, _ in waits)),
              flush=True)
    return results, cases, waits


def run(args):
    build = os.path.join("build", args.preset)
    first_junit = os.path.abspath(os.path.join(build, "junit-all.xml"))
    again_junit = os.path.abspath(os.path.join(build, "junit-again.xml"))
    stale = [os.path.join(build, n) for n in os.listdir(build)
             if re.fullmatch(r"junit-(pass\d+|again)\.xml|tests-(pass\d+|again)\.txt", n)] \
        if os.path.isdir(build) else []
    for path in [first_junit, args.outcome] + stale:
        if os.path.exists(path):
            os.remove(path)

    tests = tests_of(args.preset)
    labels = {name: test_labels for name, (test_labels, _) in tests.items()}
    # CTest numbers the tests its preset selects in this order (-I).
    numbers = {name: i for i, name in enumerate(tests, 1)}
    slots_per_core = max((slots for _, slots in tests.values()), default=1)
    excluded, stale_rows = [], []
    filters = []
    for option, value in (("-L", args.label), ("-R", args.regex)):
        if value:
            filters += [option, value]
    if args.exclude:
        rows = exclusions(args.exclude)
        excluded = sorted(n for n in labels if any(r.search(n) for r, _ in rows))
        stale_rows = [f"({args.exclude}: '{r.pattern}' matches no test)" for r, _ in rows
                      if not any(r.search(n) for n in labels)]
    to_run = [n for n in (tests_of(args.preset, filters) if filters else tests) if n not in excluded]
    results, cases, waits = passes(args, args.preset, numbers, to_run, slots_per_core)
    failed = sorted(n for n, r in results.items() if r == "failed")
    again = [n for n in failed if labels.get(n, set()) & RERUNNABLE]
    flaky = []
    if again:
        print("scripts/test: running the failed peer, slow and e2e tests once more, one at a time", flush=True)
        chosen = selection(numbers, again, os.path.abspath(os.path.join(build, "tests-again.txt")))
        ctest(args.preset, ["-j", "1", "--output-junit", again_junit] + chosen)
        second = outcomes(again_junit)[0]
        flaky = [n for n in again if second.get(n) == "passed"]

    # Every test it was to run has an outcome, or the run fails naming it:
    # CTest may run fewer than asked (a selection it does not take, a pass
    # that dies) and still end 0.
    unrun = [n for n in to_run if n not in results]
    if unrun:
        print(f"scripts/test: {len(unrun)} of the {len(to_run)} tests to run have no outcome: "
              + " ".join(unrun), flush=True)

    allowed = {w for w in os.environ.get("RAVU_ALLOW_SKIP", "").split(",") if w}

    def skip_allowed(name):
        why = results[name].split(":", 1)[1]
        return bool(why) and (why in allowed or "all" in allowed)

    skipped = sorted(n for n, r in results.items() if r.startswith("skipped:"))
    failed = [n for n in failed if n not in flaky]
    junits = sorted(glob.glob(os.path.join(build, "junit-pass*.xml")),
                    key=lambda p: int(re.findall(r"(\d+)\.xml$", p)[0]))
    junits = [os.path.join(build, "junit-all.xml")] + junits + [again_junit]
    outcome = {
        "preset": args.preset,
        "tests": len(to_run),
        "passed": sum(1 for r in results.values() if r == "passed") + len(flaky),
        "failed": failed + unrun + stale_rows,
        "failed_cases": {n: cases[n] for n in failed if n in cases},
        "failed_tails": output_tails(junits, set(failed)),
        "no_outcome": unrun,
        "flaky": flaky,
        "skipped": [n for n in skipped if not skip_allowed(n)],
        "allowed_skips": [n for n in skipped if skip_allowed(n)],
        "excluded": excluded,
        "exclude_file": args.exclude or "",
        "load_waits": waits,
    }
    if not to_run:
        outcome["failed"].append("(no test to run)")
    with open(args.outcome, "w") as f:
        json.dump(outcome, f)
    return 1 if outcome["failed"] or outcome["skipped"] else 0


def short(name):
    """A test's name without the parameter dump CTest keeps in it."""
    return name.split("  # GetParam()")[0]


def report(args):
    """The closing lines of scripts/test: the totals, then the flaky tests."""
    runs = []
    for path in args.outcomes:
        if os.path.exists(path):
            with open(path) as f:
                runs.append(json.load(f))
    if args.tails:
        for r in runs:
            for name, lines in r.get("failed_tails", {}).items():
                print(f"--- the end of {short(name)}'s output ({r['preset']}):")
                print("\n".join("  " + l for l in lines))
        return 0
    if args.total:
        # The one plain closing line a reader (or CI) takes the whole run by.
        passed = sum(r["passed"] for r in runs)
        failed = sum(len(r["failed"]) for r in runs)
        skipped = sum(len(r["skipped"]) + len(r["allowed_skips"]) for r in runs)
        print(f"total: {passed} passed, {failed} failed, {skipped} skipped")
        return 1 if failed or len(runs) != len(args.outcomes) else 0
    for r in runs:
        print(f"{r['preset']}: {r['tests']} tests, {r['passed']} passed, {len(r['failed'])} failed, "
              f"{len(r['skipped']) + len(r['allowed_skips'])} skipped, {len(r['flaky'])} flaky")
    flaky = [f"{r['preset']}/{short(n)}" for r in runs for n in r["flaky"]]
    print(f"flaky: {' '.join(flaky) if flaky else 'none'}")
    for r in runs:
        if r.get("exclude_file"):
            print(f"not run ({r['preset']}): {len(r['excluded'])} tests, each with its reason in "
                  f"{r['exclude_file']}")
    for r in runs:
        waits = r.get("load_waits", [])
        if waits:
            print(f"waited for the load ({r['preset']}): {len(waits)} times, {sum(w[0] for w in waits)} s in all, "
                  "each with no test running and none started")
    bad = False
    for r in runs:
        unrun = r.get("no_outcome", [])
        ran_and_failed = [n for n in r["failed"] if n not in unrun]
        if r["failed"]:
            bad = True
        if ran_and_failed:
            print(f"failed ({r['preset']}): {' '.join(map(short, ran_and_failed))}")
            for suite, names in r.get("failed_cases", {}).items():
                print(f"  {short(suite)}: {' '.join(map(short, names))}")

        if unrun:
            print(f"failed, no outcome ({r['preset']}; CTest did not run them or wrote no result): "
                  f"{' '.join(map(short, unrun))}")
        if r["skipped"]:
            bad = True
            print(f"skipped ({r['preset']}; a failure: nothing allowed it): {' '.join(map(short, r['skipped']))}")
        if r["allowed_skips"]:
            allow = os.environ.get("RAVU_ALLOW_SKIP", "")
            print(f"skipped ({r['preset']}; allowed by RAVU_ALLOW_SKIP={allow}): {' '.join(map(short, r['allowed_skips']))}")
    return 1 if bad or len(runs) != len(args.outcomes) else 0


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    run_parser = sub.add_parser("run", help="run one preset's tests")
    run_parser.add_argument("preset")
    run_parser.add_argument("--cores", "--jobs", default=str(len(os.sched_getaffinity(0))),
                            help="cores the tests may use (default: those this process may run on)")
    run_parser.add_argument("--busy", help="cores other work holds (default: measured at the start)")
    run_parser.add_argument("--load", help="the one-minute load average at the start (default: read)")
    run_parser.add_argument("--load-limit", type=int,
                            help="CTest's load limit of the first pass (default: from the load; 0: none)")
    run_parser.add_argument("--stall-seconds", type=float, default=60.0,
                            help="a pass that starts no test this long with none running is stopped and "
                            "the rest goes on from the load then (default 60)")
    run_parser.add_argument("--most-wait", type=float, default=300.0,
                            help="once the waits for the load come to this many seconds, the rest runs with "
                            "no load limit (default 300)")
    run_parser.add_argument("--outcome", required=True, help="JSON file for the report")
    run_parser.add_argument("--exclude", help="file of the tests not to run here: 'regex | why' lines")
    run_parser.add_argument("-L", dest="label", help="only the tests of this CTest label (regex)")
    run_parser.add_argument("-R", dest="regex", help="only the tests whose name matches (regex)")
    report_parser = sub.add_parser("report", help="print the summary of the runs")
    report_parser.add_argument("--total", action="store_true", help="only the one closing line of totals")
    report_parser.add_argument("--tails", action="store_true",
                               help="only the last lines of each failed test's output")
    report_parser.add_argument("outcomes", nargs="+")
    args = parser.parse_args()
    return run(args) if args.command == "run" else report(args)


if __name__ == "__main__":
    sys.exit(main())
