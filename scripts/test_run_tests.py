#!/usr/bin/env python3
"""The rules of scripts/run_tests.py against a small CTest project of its own:
unit tests are never run again, a peer test that passes when run again is
flaky (named, green), a skip fails the run unless RAVU_ALLOW_SKIP names its
reason, a test that fails twice fails the run, the tests an exclusion
list names are not run, counted, and each line must still name a test,
CTest gets as many slots per core as the most a test takes, its load limit
is set on the one-minute average it compares, and a pass that waits for the
load with nothing running is stopped and the rest run on: the run ends."""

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

# Each test counts its runs in <name>.runs and behaves by the script it is given:
# "pass", "fail", "fail-once" (fails on its first run only), "skip:<why>",
# and as a GoogleTest suite: "suite-fail" (two failed cases), "suite-skip-fail"
# (a skipped case and a failed one).
CMAKE = textwrap.dedent("""\
    cmake_minimum_required(VERSION 3.25)
    project(toy NONE)
    enable_testing()
    foreach(row IN LISTS ROWS)
      string(REPLACE "=" ";" parts "${row}")
      list(GET parts 0 name)
      list(GET parts 1 label)
      list(GET parts 2 how)
      add_test(NAME ${name} COMMAND /bin/sh ${CMAKE_SOURCE_DIR}/case.sh ${name} ${how})
      set_tests_properties(${name} PROPERTIES LABELS ${label}
                           SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]")
      list(LENGTH parts fields)
      if(fields GREATER 3)
        list(GET parts 3 slots)
        set_tests_properties(${name} PROPERTIES PROCESSORS ${slots})
      endif()
    endforeach()
    """)
CASE = textwrap.dedent("""\
    runs=$(cat "$COUNT_DIR/$1.runs" 2>/dev/null || echo 0)
    echo $((runs + 1)) > "$COUNT_DIR/$1.runs"
    case "$2" in
      pass) exit 0 ;;
      fail) exit 1 ;;
      fail-once) [ "$runs" -gt 0 ] ;;
      skip:*) echo "[  SKIPPED ] missing it (RAVU_ALLOW_SKIP=${2#skip:} skips these tests instead)"; exit 0 ;;
      suite-fail) printf '%s\\n' "[       OK ] S.A (0 ms)" "[  FAILED  ] S.B (1 ms)" "[  FAILED  ] P/S.C/0, where GetParam() = 1 (2 ms)" \\
                    "[  FAILED  ] 2 tests, listed below:" "[  FAILED  ] S.B" "[  FAILED  ] P/S.C/0, where GetParam() = 1"; exit 1 ;;
      suite-skip-fail) printf '%s\\n' "[  SKIPPED ] S.A (0 ms)" "[  FAILED  ] S.B (1 ms)" "[  SKIPPED ] 1 test, listed below:" \\
                         "[  SKIPPED ] S.A" "[  FAILED  ] 1 test, listed below:" "[  FAILED  ] S.B"; exit 1 ;;
    esac
    """)


def run(rows, allow=None, exclude=None, cores="2", output=None, busy="0", load="1", more=()):
    """Runs run_tests.py over a project of rows (name, label, how[, CTest
    slots]), with the lines of an exclusion list when given, busy cores held
    by other work and the load average both it and CTest are to see, and
    more options; its exit status, its outcome and how often each test ran.
    Its output goes to the list given as output."""
    with tempfile.TemporaryDirectory() as top:
        with open(os.path.join(top, "CMakeLists.txt"), "w") as f:
            f.write(CMAKE)
        with open(os.path.join(top, "case.sh"), "w") as f:
            f.write(CASE)
        presets = {
            "version": 6,
            # Ninja, as the project itself: scripts/deps installs it, while a
            # minimal Debian has no make.
            "configurePresets": [{"name": "toy", "generator": "Ninja",
                                  "binaryDir": "${sourceDir}/build/toy",
                                  "cacheVariables": {"ROWS": ";".join("=".join(r) for r in rows)}}],
            "testPresets": [{"name": "toy", "configurePreset": "toy", "output": {"outputOnFailure": True}}],
        }
        with open(os.path.join(top, "CMakePresets.json"), "w") as f:
            json.dump(presets, f)
        subprocess.run(["cmake", "--preset", "toy"], cwd=top, check=True, capture_output=True)
        env = dict(os.environ, COUNT_DIR=top)
        env.pop("RAVU_ALLOW_SKIP", None)
        if allow is not None:
            env["RAVU_ALLOW_SKIP"] = allow
        # CTest's own stand-in for the load average: the rows do not depend on
        # what else the machine runs (a load of 1 leaves room for every row).
        env["__CTEST_FAKE_LOAD_AVERAGE_FOR_TESTING"] = load
        outcome = os.path.join(top, "outcome.json")
        argv = [sys.executable, RUN_TESTS, "run", "toy", "--cores", cores, "--busy", busy, "--load", load,
                "--outcome", outcome, *more]
        if exclude is not None:
            with open(os.path.join(top, "exclude.txt"), "w") as f:
                f.write("\n".join(exclude) + "\n")
            argv += ["--exclude", "exclude.txt"]
        # A watchdog, no measure: a CTest left waiting for ever fails the row
        # and is stopped with its runner.
        proc = subprocess.Popen(argv, cwd=top, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                start_new_session=True)
        try:
            stdout, _ = proc.communicate(timeout=120)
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
        for name, *_ in rows:
            try:
                with open(os.path.join(top, name + ".runs")) as f:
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
            # (what, more options, the resumed pass's load limit shows)
            ("the limit from the load then", [], True),
            ("past the most waiting: no limit", ["--most-wait", "0"], False),
        ]
        for what, more, limited in rows:
            with self.subTest(what):
                output = []
                rc, result, runs, report = run(project, cores="1", output=output,
                                               more=["--load-limit", "2", "--stall-seconds", "1", *more])
                self.assertEqual(rc, 1, output)
                self.assertEqual(runs, {"u": 1, "s": 1, "big": 1}, output)
                self.assertEqual(result["failed"], ["s"])
                self.assertEqual(result["failed_cases"], {"s": ["S.B", "P/S.C/0"]})
                self.assertEqual(result["passed"], 2)
                self.assertEqual(len(result["load_waits"]), 1)
                calls = [line for line in output[0].splitlines() if line.startswith("scripts/test: ctest")]
                self.assertEqual(len(calls), 2, output)
                self.assertIn("--test-load 2 ", calls[0])
                self.assertEqual("--test-load" in calls[1], limited, calls[1])
                self.assertIn("-R ^(big)$", calls[1])
                self.assertRegex(output[0], r"CTest started no test for \d+ s with none running and 1 to run: the "
                                            r"one-minute load average [\d.]+ left no room under its limit 2")
                self.assertIn("waited for the load (toy): 1 times", report.stdout)

    def test_long_lists_of_names(self):
        """A list of names too long for one CTest regular expression is cut
        into parts CTest takes, each name in one part and matched whole."""
        names = ["Suite%d/Case.With_a_long_name/%d  # GetParam() = (1, 2)" % (i % 7, i) for i in range(2000)]
        parts = run_tests.name_regexes(names)
        self.assertGreater(len(parts), 1)
        for name in names:
            self.assertEqual(sum(1 for p in parts if re.fullmatch(p, name)), 1, name)
        self.assertFalse(any(re.fullmatch(p, names[0] + "x") for p in parts))
        self.assertEqual(run_tests.name_regexes(["a.b"]), ["^(a\\.b)$"])
        # The longest part CTest takes: a project of three tests, the rest
        # of the expression names no test.
        with tempfile.TemporaryDirectory() as top:
            with open(os.path.join(top, "CMakeLists.txt"), "w") as f:
                f.write("cmake_minimum_required(VERSION 3.25)\nproject(toy NONE)\nenable_testing()\n" +
                        "".join("add_test(NAME %s COMMAND true)\n" % n for n in ("a", "b", "c")))
            subprocess.run(["cmake", "-S", top, "-B", os.path.join(top, "b"), "-G", "Ninja"], check=True,
                           capture_output=True)
            filler = ["filler_%06d_name_of_no_test" % i for i in range(run_tests.REGEX_MOST // 25)]
            longest = max(run_tests.name_regexes(["a", "c"] + filler), key=len)
            self.assertGreater(len(longest), run_tests.REGEX_MOST - 100)
            listed = subprocess.run(["ctest", "-N", "-R", longest], cwd=os.path.join(top, "b"),
                                    capture_output=True, text=True)
            self.assertIn("Total Tests: 2", listed.stdout, listed.stdout + listed.stderr)

    def test_no_results_is_a_failure(self):
        with tempfile.TemporaryDirectory() as top:
            outcome = os.path.join(top, "missing.json")
            report = subprocess.run([sys.executable, RUN_TESTS, "report", outcome], capture_output=True, text=True)
            self.assertEqual(report.returncode, 1)


if __name__ == "__main__":
    unittest.main()
