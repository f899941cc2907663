#!/usr/bin/env python3
"""The rules of scripts/run_tests.py against a small CTest project of its own:
unit tests are never run again, a peer test that passes when run again is
flaky (named, green), a skip fails the run unless RAVU_ALLOW_SKIP names its
reason, a test that fails twice fails the run, the tests an exclusion
list names are not run, counted, and each line must still name a test,
CTest gets as many slots per core as the most a test takes, its load limit
is set on the one-minute average it compares, and a pass that waits for the
load with nothing running is stopped and the rest run on: the run ends;
each pass runs exactly the tests it names, whatever their names hold, and a
test it was to run that has no outcome fails the run, named."""

import importlib.util
import json
import math
import os
import re
import signal
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
RUN_TESTS = os.path.join(HERE, "run_tests.py")
_spec = importlib.util.spec_from_file_location("run_tests", RUN_TESTS)
run_tests = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(run_tests)

# Each test counts its runs in <its row's number>.runs and behaves by the
# script it is given: "pass", "fail", "fail-once" (fails on its first run
# only), "skip:<why>", "kill-ctest" (kills the CTest running it: the pass
# ends without a result file; it runs first, its COST the highest), and as a
# GoogleTest suite: "suite-fail" (two failed cases), "suite-skip-fail" (a
# skipped case and a failed one).
CMAKE_HEAD = textwrap.dedent("""\
    cmake_minimum_required(VERSION 3.25)
    project(toy NONE)
    enable_testing()
    """)
CASE = textwrap.dedent("""\
    runs=$(cat "$COUNT_DIR/$1.runs" 2>/dev/null || echo 0)
    echo $((runs + 1)) > "$COUNT_DIR/$1.runs"
    case "$2" in
      pass) exit 0 ;;
      fail) exit 1 ;;
      fail-once) [ "$runs" -gt 0 ] ;;
      kill-ctest) kill -KILL "$PPID"; exit 0 ;;
      skip:*) echo "[  SKIPPED ] missing it (RAVU_ALLOW_SKIP=${2#skip:} skips these tests instead)"; exit 0 ;;
      suite-fail) printf '%s\\n' "[       OK ] S.A (0 ms)" "[  FAILED  ] S.B (1 ms)" "[  FAILED  ] P/S.C/0, where GetParam() = 1 (2 ms)" \\
                    "[  FAILED  ] 2 tests, listed below:" "[  FAILED  ] S.B" "[  FAILED  ] P/S.C/0, where GetParam() = 1"; exit 1 ;;
      suite-skip-fail) printf '%s\\n' "[  SKIPPED ] S.A (0 ms)" "[  FAILED  ] S.B (1 ms)" "[  SKIPPED ] 1 test, listed below:" \\
                         "[  SKIPPED ] S.A" "[  FAILED  ] 1 test, listed below:" "[  FAILED  ] S.B"; exit 1 ;;
    esac
    """)


def cmake_lists(rows):
    """The project of rows (name, label, how[, CTest slots]): names are
    written as CMake bracket arguments, so they may hold any character a
    printed GoogleTest parameter does."""
    lines = [CMAKE_HEAD]
    for number, (name, label, how, *slots) in enumerate(rows):
        quoted = "[==[" + name + "]==]"
        lines.append(f"add_test(NAME {quoted} COMMAND /bin/sh ${{CMAKE_SOURCE_DIR}}/case.sh {number} {how})\n")
        props = f"LABELS {label} SKIP_REGULAR_EXPRESSION [=[\\[  SKIPPED \\]]=]"
        if slots:
            props += f" PROCESSORS {slots[0]}"
        if how == "kill-ctest":
            props += " COST 1000"
        lines.append(f"set_tests_properties({quoted} PROPERTIES {props})\n")
    return "".join(lines)


def write_project(top, rows, test_preset=None):
    """Writes and configures in top the project of rows, its presets
    "toy"; test_preset: more of the test preset (a filter)."""
    with open(os.path.join(top, "CMakeLists.txt"), "w") as f:
        f.write(cmake_lists(rows))
    with open(os.path.join(top, "case.sh"), "w") as f:
        f.write(CASE)
    presets = {
        "version": 6,
        # Ninja, as the project itself: scripts/deps installs it, while a
        # minimal Debian has no make.
        "configurePresets": [{"name": "toy", "generator": "Ninja", "binaryDir": "${sourceDir}/build/toy"}],
        "testPresets": [{"name": "toy", "configurePreset": "toy", "output": {"outputOnFailure": True},
                         **(test_preset or {})}],
    }
    with open(os.path.join(top, "CMakePresets.json"), "w") as f:
        json.dump(presets, f)
    subprocess.run(["cmake", "--preset", "toy"], cwd=top, check=True, capture_output=True)


def run(rows, allow=None, exclude=None, cores="2", output=None, busy="0", load="1", more=(), start_load=None):
    """Runs run_tests.py over a project of rows (name, label, how[, CTest
    slots]), with the lines of an exclusion list when given, busy cores held
    by other work, the load average CTest (and run_tests.py after a wait)
    is to see and the one run_tests.py is told it found at the start (the
    same unless given), and more options; its exit status, its outcome and
    how often each test ran. Its output goes to the list given as output."""
    with tempfile.TemporaryDirectory() as top:
        write_project(top, rows)
        env = dict(os.environ, COUNT_DIR=top)
        env.pop("RAVU_ALLOW_SKIP", None)
        if allow is not None:
            env["RAVU_ALLOW_SKIP"] = allow
        # CTest's own stand-in for the load average: the rows do not depend on
        # what else the machine runs (a load of 1 leaves room for every row).
        env["__CTEST_FAKE_LOAD_AVERAGE_FOR_TESTING"] = load
        outcome = os.path.join(top, "outcome.json")
        argv = [sys.executable, RUN_TESTS, "run", "toy", "--cores", cores, "--busy", busy,
                "--load", load if start_load is None else start_load, "--outcome", outcome, *more]
        if exclude is not None:
            with open(os.path.join(top, "exclude.txt"), "w") as f:
                f.write("\n".join(exclude) + "\n")
            argv += ["--exclude", "exclude.txt"]
        # A watchdog, no measure: a CTest left waiting for ever fails the row
        # and is stopped with its runner.
        proc = subprocess.Popen(argv, cwd=top, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                start_new_session=True)
        try:
            stdout, _ = proc.communicate(timeout=300)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            stdout, _ = proc.communicate()
            raise AssertionError("run_tests.py did not end:\n" + stdout)
        rc = proc.returncode
        if output is not None:
            output.append(stdout)
        report = subprocess.run([sys.executable, RUN_TESTS, "report", outcome], cwd=top, env=env,
                                capture_output=True, text=True)
        with open(outcome) as f:
            result = json.load(f)
        runs = {}
        for number, (name, *_) in enumerate(rows):
            try:
                with open(os.path.join(top, f"{number}.runs")) as f:
                    runs[name] = int(f.read())
            except FileNotFoundError:
                runs[name] = 0
        return rc, result, runs, report


class RunTests(unittest.TestCase):
    def test_rules(self):
        rows = [
            # (what, rows, RAVU_ALLOW_SKIP, exit status, failed, flaky, skipped, runs)
            ("all pass", [("u", "unit", "pass"), ("p", "peer", "pass")], None, 0, [], [], [],
             {"u": 1, "p": 1}),
            ("a unit test failing once fails the run and is not run again",
             [("u", "unit", "fail-once"), ("p", "peer", "pass")], None, 1, ["u"], [], [], {"u": 1, "p": 1}),
            ("a concurrency test likewise", [("c", "concurrency", "fail-once")], None, 1, ["c"], [], [],
             {"c": 1}),
            ("a peer test failing once is flaky", [("u", "unit", "pass"), ("p", "peer", "fail-once")], None,
             0, [], ["p"], [], {"u": 1, "p": 2}),
            ("slow and e2e too", [("s", "slow", "fail-once"), ("e", "e2e", "fail-once")], None, 0, [],
             ["e", "s"], [], {"s": 2, "e": 2}),
            ("a peer test failing twice fails the run", [("p", "peer", "fail")], None, 1, ["p"], [], [],
             {"p": 2}),
            ("a skip fails the run", [("n", "peer", "skip:netns")], None, 1, [], [], ["n"], {"n": 1}),
            ("a skip the person allowed", [("n", "peer", "skip:netns")], "netns,tun", 0, [], [], [], {"n": 1}),
            ("a skip of another reason", [("n", "peer", "skip:netns")], "tun", 1, [], [], ["n"], {"n": 1}),
            ("a suite's skipped case hides no failed one, skips allowed or not",
             [("t", "unit", "suite-skip-fail")], "all", 1, ["t"], [], [], {"t": 1}),
        ]
        for what, project, allow, want_rc, failed, flaky, skipped, want_runs in rows:
            with self.subTest(what):
                rc, result, runs, report = run(project, allow)
                self.assertEqual(rc, want_rc, result)
                self.assertEqual(result["failed"], failed)
                self.assertEqual(sorted(result["flaky"]), flaky)
                self.assertEqual(result["skipped"], skipped)
                self.assertEqual(runs, want_runs)
                self.assertEqual(report.returncode, want_rc, report.stdout)
                lines = report.stdout.splitlines()
                # The flaky line comes right after the totals.
                self.assertEqual(lines[1], "flaky: " + (" ".join("toy/" + n for n in result["flaky"])
                                                        if result["flaky"] else "none"), report.stdout)

    def test_failed_cases_of_a_suite_are_named(self):
        rc, result, _, report = run([("s", "unit", "suite-fail"), ("t", "unit", "suite-skip-fail"),
                                     ("u", "unit", "fail")])
        self.assertEqual(rc, 1)
        self.assertEqual(result["failed_cases"], {"s": ["S.B", "P/S.C/0"], "t": ["S.B"]})
        lines = report.stdout.splitlines()
        at = lines.index("failed (toy): s t u")
        self.assertEqual(lines[at + 1:at + 3], ["  s: S.B P/S.C/0", "  t: S.B"], report.stdout)

    def test_the_end_of_a_failed_tests_output_is_kept(self):
        # CI keeps only the end of a long run's output: why a test failed is
        # printed again there (report --tails), from the outcome file.
        rc, result, _, _ = run([("s", "unit", "suite-fail"), ("u", "unit", "pass"), ("p", "peer", "fail")])
        self.assertEqual(rc, 1)
        self.assertEqual(sorted(result["failed_tails"]), ["p", "s"])
        self.assertEqual(result["failed_tails"]["s"][-2:],
                         ["[  FAILED  ] S.B", "[  FAILED  ] P/S.C/0, where GetParam() = 1"])
        with tempfile.TemporaryDirectory() as top:
            path = os.path.join(top, "outcome.json")
            with open(path, "w") as f:
                json.dump(result, f)
            out = subprocess.run([sys.executable, RUN_TESTS, "report", "--tails", path], capture_output=True,
                                 text=True, check=True).stdout.splitlines()
        at = out.index("--- the end of s's output (toy):")
        self.assertEqual(out[at + 1], "  [       OK ] S.A (0 ms)", out)
        self.assertIn("--- the end of p's output (toy):", out)
        self.assertNotIn("--- the end of u's output (toy):", out)

    def test_exclusions(self):
        project = [("u", "unit", "pass"), ("q", "peer", "fail"), ("r", "unit", "fail")]
        rows = [
            # (what, list, exit status, failed, excluded, runs)
            ("listed tests do not run", ["# comment", "^q$ | needs what qemu lacks", "^r$|and this"], 0, [],
             ["q", "r"], {"u": 1, "q": 0, "r": 0}),
            ("a line naming no test fails the run", ["^q$ | why", "^r$ | why", "^gone$ | renamed"], 1,
             ["(exclude.txt: '^gone$' matches no test)"], ["q", "r"], {"u": 1, "q": 0, "r": 0}),
            ("the rest still fails", ["^q$ | why"], 1, ["r"], ["q"], {"u": 1, "q": 0, "r": 1}),
        ]
        for what, exclude, want_rc, failed, excluded, want_runs in rows:
            with self.subTest(what):
                rc, result, runs, report = run(project, exclude=exclude)
                self.assertEqual(rc, want_rc, result)
                self.assertEqual(result["failed"], failed)
                self.assertEqual(result["excluded"], excluded)
                self.assertEqual(runs, want_runs)
                self.assertIn("not run (toy): %d tests, each with its reason in exclude.txt" % len(excluded),
                              report.stdout)

    def test_slots_per_core(self):
        rows = [
            # (what, project, cores, the -j CTest gets)
            ("no test takes more than a slot: one per core", [("u", "unit", "pass"), ("p", "peer", "pass")],
             "2", "-j 2"),
            ("a test taking 4 slots: 4 per core", [("u", "unit", "pass", "4"), ("p", "peer", "pass")], "2",
             "-j 8"),
            ("the most any test takes", [("u", "unit", "pass", "4"), ("e", "e2e", "pass", "2")], "3", "-j 12"),
        ]
        for what, project, cores, want in rows:
            with self.subTest(what):
                output = []
                rc, _, runs, _ = run(project, cores=cores, output=output)
                self.assertEqual(rc, 0, output)
                self.assertEqual(runs, {row[0]: 1 for row in project})
                first = [line for line in output[0].splitlines() if line.startswith("scripts/test: ctest")][0]
                self.assertIn(" " + want + " ", first)

    def test_cores_other_work_holds(self):
        rows = [
            # (what, project, cores, busy, the -j and load limit CTest gets)
            ("6 of 8 cores busy: the 2 free ones", [("u", "unit", "pass", "4")], "8", "6",
             "-j 8 --test-load 11"),
            ("more busy than there are: one core still, counted above their load",
             [("u", "unit", "pass", "4")], "2", "5", "-j 4 --test-load 9"),
            ("one slot a core", [("u", "unit", "pass")], "8", "3", "-j 5 --test-load 8"),
        ]
        for what, project, cores, busy, want in rows:
            with self.subTest(what):
                output = []
                rc, _, runs, _ = run(project, cores=cores, busy=busy, output=output)
                self.assertEqual(rc, 0, output)
                self.assertEqual(runs, {row[0]: 1 for row in project})
                first = [line for line in output[0].splitlines() if line.startswith("scripts/test: ctest")][0]
                self.assertIn(" " + want + " ", first)
                self.assertIn(f"scripts/test: {busy} of {cores} cores busy with other work", output[0])

    def test_load_limit_on_the_one_minute_average(self):
        """CTest weighs its limit against the one-minute load average, read
        as a whole number rounded up here: a limit under it starts nothing.
        A test taking a core's slots starts while a core is free of an idle
        machine; on a busier one (other work now, or the average still high
        from work that has just ended), it starts at the load found."""
        rows = [
            # (what, cores, busy now, one-minute average, slots a core, -j)
            ("idle", 8, 0, 0.4, 4, 32),
            ("6 of 8 cores busy", 8, 6, 6.2, 4, 8),
            ("a build just ended: nothing busy now, the average near 18", 8, 0, 17.6, 4, 32),
            ("busy over the cores", 2, 5, 5.0, 4, 4),
            ("the average under what is busy now", 8, 10, 3.0, 4, 4),
            ("one slot a core", 8, 3, 2.9, 1, 5),
        ]
        for what, cores, busy, load, slots, jobs in rows:
            with self.subTest(what):
                args, free, limit = run_tests.parallel_args(cores, busy, slots, load)
                self.assertEqual(args, ["-j", str(jobs), "--test-load", str(limit)])
                self.assertEqual(free * slots, jobs)
                # A whole core's test starts now, the load CTest reads left as it is ...
                self.assertGreaterEqual(limit - math.ceil(load), slots)
                # ... and on a machine with a core free, only while one is.
                self.assertEqual(limit - slots, max(cores - 1, busy, math.ceil(load)))
        args, _, limit = run_tests.parallel_args(8, 0, 4, 30.0, limit=0)
        self.assertEqual((args, limit), (["-j", "32"], 0))

    def test_a_pass_waiting_for_the_load(self):
        """A pass has stalled when it started nothing for the time given
        with nothing running while tests are left; the lines CTest prints
        say what ran and how it ended. Times are a fake clock's."""
        lines = [
            (0, "Test project /x"),
            (1, "    Start  1: a"),
            (1, "    Start 12: p/S.C/0  # GetParam() = 1.5"),
            (2, " 1/4 Test  #1: a ................................   Passed    0.12 sec"),
            (3, " 2/4 Test #12: p/S.C/0  # GetParam() = 1.5 ......***Failed    0.25 sec"),
            (3, "[  FAILED  ] p/S.C/0, where GetParam() = 1.5 (2 ms)"),
            (3, ""),
            (4, "    Start  3: t.o"),
            (9, " 3/4 Test  #3: t.o ..............................***Timeout   5.01 sec"),
        ]
        watch = run_tests.Watch(["a", "p/S.C/0  # GetParam() = 1.5", "t.o", "big"], 60, 0)
        self.assertFalse(watch.stalled(59.9))
        for now, text in lines:
            watch.line(text, now)
            # While a test runs the pass waits on it, not on the load.
            if watch.running:
                self.assertFalse(watch.stalled(now + 1000), text)
        self.assertEqual(watch.ended, {"a": "passed", "p/S.C/0  # GetParam() = 1.5": "failed", "t.o": "failed"})
        self.assertEqual(run_tests.failed_cases(watch.output["p/S.C/0  # GetParam() = 1.5"]), ["p/S.C/0"])
        self.assertFalse(watch.stalled(68.9))
        self.assertTrue(watch.stalled(69))
        # A pass whose tests all ended has nothing to wait for.
        watch.line("    Start 4: big", 70)
        watch.line(" 4/4 Test  #4: big .........................   Passed    0.1 sec", 71)
        self.assertFalse(watch.stalled(1000))
        # Nothing started at all: the wait counts from the pass's start.
        empty = run_tests.Watch(["a"], 60, 100)
        empty.line("Test project /x", 101)
        self.assertFalse(empty.stalled(159))
        self.assertTrue(empty.stalled(160))
        # Skipped and not-run tests are not ended for good: a next pass runs them.
        other = run_tests.Watch(["s", "n"], 60, 0)
        for text in ("    Start 1: s", "1/2 Test #1: s ......   ***Skipped   0.01 sec",
                     "    Start 2: n", "2/2 Test #2: n ......***Not Run   0.00 sec"):
            other.line(text, 1)
        self.assertEqual(other.ended, {"s": "skipped", "n": "not run"})

    def test_a_stalled_pass_goes_on(self):
        """CTest under a limit its largest test never fits waits for ever:
        run_tests.py stops it once it has started nothing for the time
        given, says what it waited for, keeps the outcomes of what ran
        (a failed unit test is not run again, its cases named) and runs the
        rest in a pass whose limit is set from the load then, or with none
        once the waits came to the most allowed."""
        project = [("u", "unit", "pass"), ("s", "unit", "suite-fail"), ("big", "peer", "pass", "4")]
        rows = [
            # (what, load CTest sees, the first pass's limit (room for u and s, not big), more options,
            #  the resumed pass's load limit: none or its value)
            # The load then (whatever the start's, 9 here) rounded up, plus a core's 4 slots: the big test
            # starts at once, and only while the load stays there.
            ("the limit from the load then", "1", "2", [], "--test-load 5 "),
            ("a higher load then", "3", "4", [], "--test-load 7 "),
            # One wait, counted at least the second it took to find it: the waits reach the most allowed.
            ("the waits at the most allowed: no limit", "1", "2", ["--most-wait", "1"], None),
            ("past the most waiting: no limit", "1", "2", ["--most-wait", "0"], None),
        ]
        for what, load, first, more, resumed in rows:
            with self.subTest(what):
                output = []
                more = ["--load-limit", first, "--stall-seconds", "1", *more]
                rc, result, runs, report = run(project, cores="1", output=output, load=load, start_load="9",
                                               more=more)
                self.assertEqual(rc, 1, output)
                self.assertEqual(runs, {"u": 1, "s": 1, "big": 1}, output)
                self.assertEqual(result["failed"], ["s"])
                self.assertEqual(result["failed_cases"], {"s": ["S.B", "P/S.C/0"]})
                self.assertEqual(result["passed"], 2)
                self.assertEqual(len(result["load_waits"]), 1)
                calls = [line for line in output[0].splitlines() if line.startswith("scripts/test: ctest")]
                self.assertEqual(len(calls), 2, output)
                self.assertIn(f"--test-load {first} ", calls[0])
                if resumed is None:
                    self.assertNotIn("--test-load", calls[1])
                else:
                    self.assertIn(resumed, calls[1])
                self.assertRegex(output[0], r"CTest started no test for \d+ s with none running and 1 to run: the "
                                            r"one-minute load average [\d.]+ left no room under its limit \d")
                self.assertIn("waited for the load (toy): 1 times", report.stdout)

    def test_most_waiting(self):
        """The rest runs with no load limit once the waits come to the most
        allowed, each wait counted at least the stall that found it; one
        second short of it they still wait."""
        rows = [
            # (waits in seconds, the stall, the most waiting, no limit from now)
            ([299], 60, 300, False),
            ([300], 60, 300, True),
            ([301], 60, 300, True),
            ([100, 199], 60, 300, False),
            ([100, 200], 60, 300, True),
            # Each wait is at least its stall: four of 60 s are 240, five 300.
            ([0, 0, 0, 0], 60, 300, False),
            ([0, 0, 0, 0, 0], 60, 300, True),
            ([60, 60, 60, 60, 59], 60, 300, True),
            ([1], 1, 2, False),
            ([2], 1, 2, True),
            ([0], 1, 0, True),
        ]
        for waits, stall, most, none in rows:
            with self.subTest(waits=waits, stall=stall, most=most):
                self.assertEqual(run_tests.waited_enough(waits, stall, most), none)

    def test_tests_chosen_by_number(self):
        """A pass names its tests by CTest's numbers of those its preset
        selects, a preset that selects by label too (as tsan's): CTest
        runs those tests and no other, whatever their names hold."""
        rows = [("a.(1)", "unit", "pass"), ("b[2]", "concurrency", "pass"),
                ("c/3  # GetParam() = (1.5, \"x|y\")", "concurrency", "pass"), ("d", "unit", "pass"),
                ("e{5}^$", "concurrency", "pass"), ("e", "concurrency", "pass")]
        with tempfile.TemporaryDirectory() as top:
            write_project(top, rows, {"filter": {"include": {"label": "concurrency"}}})
            listed = subprocess.run([sys.executable, "-c", "import json, sys; sys.path.insert(0, %r); "
                                     "import run_tests; print(json.dumps(list(run_tests.tests_of('toy'))))" % HERE],
                                    cwd=top, check=True, capture_output=True, text=True)
            numbers = {name: i for i, name in enumerate(json.loads(listed.stdout), 1)}
            self.assertEqual(sorted(numbers), sorted(n for n, label, _ in rows if label == "concurrency"))
            for chosen in (["b[2]"], ["e{5}^$", rows[2][0]], ["e"], ["e", "b[2]", rows[2][0], "e{5}^$"]):
                with self.subTest(chosen=chosen):
                    args = run_tests.selection(numbers, chosen, os.path.join(top, "chosen.txt"))
                    out = subprocess.run(["ctest", "--preset", "toy", "-N", *args], cwd=top, check=True,
                                         capture_output=True, text=True).stdout
                    self.assertEqual(sorted(re.findall(r"^\s*Test\s+#\d+: (.*)$", out, re.M)), sorted(chosen), out)

    def test_no_results_is_a_failure(self):
        with tempfile.TemporaryDirectory() as top:
            outcome = os.path.join(top, "missing.json")
            report = subprocess.run([sys.executable, RUN_TESTS, "report", outcome], capture_output=True, text=True)
            self.assertEqual(report.returncode, 1)



class ManyNames(unittest.TestCase):
    """A CTest entry of its own (tests/CMakeLists.txt): its project runs a
    few hundred tests."""

    def test_names_full_of_escapes(self):
        """Every test a run was to run has an outcome, or the run fails
        naming it. The tests left after a stalled pass bear the names of
        parameterised GoogleTest cases with their printed parameters, too
        big for CTest as regular expressions of 30 000 characters (CTest
        then runs none of a part and ends 0; these names make two parts, the
        first too big): each runs once. A pass that dies before
        writing its results leaves its tests with no outcome: the run fails
        and names each."""
        names = ["Limits%d/Frame.Past/%d  # GetParam() = (1.5, (2.5), [3.5], {4.5}, \"a.b.c.d\", (6.5, 7.5), 8.5.9, "
                 "(10.5, [11.5]), {12.5, 13.5})" % (i % 7, i) for i in range(250)]
        # u runs in the first pass; the two-slot tests wait there for a load limit their slots never fit.
        project = [("u", "unit", "pass")] + [(n, "unit", "pass", "2") for n in names]
        killed = project[:-1] + [(names[-1], "unit", "kill-ctest", "2")]
        rows = [
            # (what, project, exit status, the tests with no outcome)
            ("all run", project, 0, []),
            ("a pass killed", killed, 1, names),
        ]
        for what, rows_of, want_rc, unrun in rows:
            with self.subTest(what):
                output = []
                rc, result, runs, report = run(rows_of, cores="8", output=output,
                                               more=["--load-limit", "2", "--stall-seconds", "1"])
                self.assertEqual(rc, want_rc, output)
                self.assertEqual(len(result["load_waits"]), 1, output)
                self.assertEqual(result["tests"], 251)
                self.assertEqual(sorted(result["no_outcome"]), sorted(unrun))
                self.assertEqual(sorted(result["failed"]), sorted(unrun))
                self.assertEqual(report.returncode, want_rc, report.stdout)
                if unrun:
                    self.assertEqual(result["passed"], 1)
                    lines = [line for line in report.stdout.splitlines() if line.startswith("failed, no outcome (toy")]
                    self.assertEqual(len(lines), 1, report.stdout)
                    self.assertEqual(sorted(lines[0].split(": ", 1)[1].split()), sorted(map(run_tests.short, unrun)))
                else:
                    self.assertEqual(result["passed"], 251)
                    self.assertEqual(runs, {n: 1 for n, *_ in rows_of}, output)


if __name__ == "__main__":
    unittest.main()
