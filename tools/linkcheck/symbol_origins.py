#!/usr/bin/python3
"""Where each program of a build takes its global functions from.

A test program may stand in for some of the product's functions with its own
definitions. A strong one clashes at link time when the product's definition
comes along too; a weak one is silently dropped for the product's. This tool
lists, for every program of a build (the build's executables), each global
function it defines with the source file its code came from (the debug line
table, which names the original file inside a unity unit too), and the
functions the program's own objects define.

  symbol_origins.py snapshot BUILD_DIR OUT.json [-j N] [--bin-root DIR] [--only PROGRAM...]
  symbol_origins.py check SNAPSHOT.json
  symbol_origins.py compare BEFORE.json AFTER.json

check: a function the program's own objects define that the program took from
another file (its stand-in replaced). compare: besides that, every function
whose origin changed between two snapshots, and those the program took from
the product that it did not take before; it fails when a program took a
product function in place of one it defined itself before.
"""

import argparse
import concurrent.futures
import json
import os
import re
import subprocess
import sys

FUNCTION_TYPES = set("TWi")
OWN_ROOTS = ("tests/", "fuzz/", "bench/", "tools/")


def source_root(build_dir):
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("CMAKE_HOME_DIRECTORY:"):
                return line.split("=", 1)[1].strip()
    sys.exit(f"{build_dir}: no CMakeCache.txt naming the source folder")


def programs(build_dir):
    """Each executable of build.ninja with its own object files."""
    linker = re.compile(r"^build ([^\s:]+)(?: [^:]*)?: (?:CXX|C)_EXECUTABLE_LINKER__\S+ (.*)$")
    found = {}
    with open(os.path.join(build_dir, "build.ninja"), encoding="utf-8") as f:
        for line in f:
            m = linker.match(line.rstrip("\n"))
            if not m:
                continue
            inputs = m.group(2).split(" | ")[0].split(" || ")[0].split()
            objs = [os.path.join(build_dir, i) for i in inputs if i.endswith(".o")]
            found[m.group(1)] = objs
    return found


def relative(path, root):
    path = os.path.normpath(path)
    if path.startswith(root + "/"):
        return path[len(root) + 1:]
    return path


def defined_functions(path, root):
    """{symbol: file} of the global functions a binary or object defines."""
    out = subprocess.run(["nm", "--defined-only", "-l", path], capture_output=True, text=True, check=True).stdout
    funcs = {}
    for line in out.splitlines():
        head, _, loc = line.partition("\t")
        fields = head.split(" ", 2)
        if len(fields) != 3 or fields[1] not in FUNCTION_TYPES:
            continue
        file = loc.rsplit(":", 1)[0] if loc else "?"
        funcs[fields[2]] = relative(file, root) if file not in ("", "??") else "?"
    return funcs


def snapshot_program(build_dir, bin_root, root, name, objs):
    binary = os.path.join(bin_root or build_dir, name)
    if not os.path.exists(binary):
        return name, None
    taken = defined_functions(binary, root)
    own = {}
    for obj in objs:
        if os.path.exists(obj):
            for sym, file in defined_functions(obj, root).items():
                # A weak and a strong definition of the program's own may both stand.
                if sym in taken and file not in own.setdefault(sym, []):
                    own[sym].append(file)
    return name, {"taken": taken, "own": own}


def snapshot(args):
    root = source_root(args.build_dir)
    progs = programs(args.build_dir)
    result = {"source_root": root, "programs": {}}
    missing = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        jobs = [pool.submit(snapshot_program, args.build_dir, args.bin_root, root, n, o)
                for n, o in progs.items() if not args.only or n in args.only]
        for job in concurrent.futures.as_completed(jobs):
            name, data = job.result()
            if data is None:
                missing.append(name)
            else:
                result["programs"][name] = data
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(result, f, indent=0, sort_keys=True)
    print(f"{len(result['programs'])} programs written to {args.out}")
    for name in sorted(missing):
        print(f"not built: {name}")
    return 0


def is_product(file):
    return file.startswith("src/")


def replaced(data):
    """The program's own functions it took from another file."""
    out = {}
    for sym, files in data["own"].items():
        files = [files] if isinstance(files, str) else files
        if data["taken"][sym] not in files:
            out[sym] = (", ".join(files), data["taken"][sym])
    return out


def check(args):
    snap = load(args.snapshot)
    bad = 0
    for name, data in sorted(snap["programs"].items()):
        for sym, (own, took) in sorted(replaced(data).items()):
            print(f"{name}: {sym} defined in {own}, taken from {took}")
            bad += 1
    print(f"{len(snap['programs'])} programs, {bad} stand-ins replaced")
    return 1 if bad else 0


def compare(args):
    before = load(args.before)
    after = load(args.after)
    faults = 0
    notes = 0
    only = sorted(set(before["programs"]) ^ set(after["programs"]))
    if only:
        print(f"{len(only)} programs in one snapshot only (not compared): {' '.join(only[:8])}"
              + (" ..." if len(only) > 8 else ""))
    for name in sorted(set(before["programs"]) & set(after["programs"])):
        b = before["programs"][name]
        a = after["programs"][name]
        bt, at = b["taken"], a["taken"]
        was_replaced = replaced(b)
        reported = set()
        for sym, (own, took) in sorted(replaced(a).items()):
            if sym not in was_replaced:
                print(f"FAULT {name}: {sym} defined in {own}, now taken from {took}")
                faults += 1
                reported.add(sym)
        for sym in sorted((set(bt) & set(at)) - reported):
            if bt[sym] != at[sym]:
                # The program's own definition before, the product's now. (An
                # inline function of a system header may be placed under
                # another file's lines: noted only.)
                fault = bt[sym].startswith(OWN_ROOTS) and is_product(at[sym])
                print(f"{'FAULT' if fault else 'changed'} {name}: {sym} {bt[sym]} -> {at[sym]}")
                faults += fault
                notes += not fault
        gained = sorted(s for s in set(at) - set(bt) if is_product(at[s]))
        lost = sorted(s for s in set(bt) - set(at) if is_product(bt[s]))
        if gained or lost:
            files = sorted({at[s] for s in gained})
            print(f"{name}: {len(gained)} product functions more, {len(lost)} fewer"
                  + (f" (more from {', '.join(files[:6])}{' ...' if len(files) > 6 else ''})" if files else ""))
            if args.verbose:
                for s in gained:
                    print(f"  + {s} {at[s]}")
                for s in lost:
                    print(f"  - {s} {bt[s]}")
    print(f"{len(set(before['programs']) & set(after['programs']))} programs compared: {faults} stand-ins replaced, {notes} other origins changed")
    return 1 if faults else 0


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("snapshot")
    p.add_argument("build_dir")
    p.add_argument("out")
    p.add_argument("-j", "--jobs", type=int, default=3)
    p.add_argument("--bin-root", help="take the programs from this folder instead (same relative paths)")
    p.add_argument("--only", nargs="*", help="these programs only (paths relative to the build folder)")
    p.set_defaults(run=snapshot)
    p = sub.add_parser("check")
    p.add_argument("snapshot")
    p.set_defaults(run=check)
    p = sub.add_parser("compare")
    p.add_argument("before")
    p.add_argument("after")
    p.add_argument("-v", "--verbose", action="store_true")
    p.set_defaults(run=compare)
    args = parser.parse_args()
    return args.run(args)


if __name__ == "__main__":
    sys.exit(main())
