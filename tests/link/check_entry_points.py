#!/usr/bin/python3
"""Checks that the built device program defines every entry point listed.

A service that is built and unit-tested but never reached by the program's
start-up is not linked in at all (its objects are left out of the static
libraries' link), so its entry points are missing from the program's symbols.

Usage: check_entry_points.py PROGRAM LIST
LIST: one entry per line, "name | why the program must reach it"; "[group]"
lines head a group; "#" starts a comment.
"""
import shutil
import subprocess
import sys


def read_list(path):
    entries, errors, group = [], [], "(none)"
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            if line.startswith("[") and line.endswith("]"):
                group = line[1:-1]
                continue
            name, sep, reason = (part.strip() for part in line.partition("|"))
            if not sep or not name or not reason:
                errors.append(f"{path}:{number}: needs 'name | reason': {raw.rstrip()}")
                continue
            entries.append((group, name, reason))
    return entries, errors


def defined_names(program):
    nm = shutil.which("nm")
    if nm is None:
        sys.exit("nm not found: install binutils")
    out = subprocess.run([nm, "-C", "--defined-only", program], check=True, capture_output=True,
                         text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3:
            names.add(parts[2].split("(", 1)[0])
    return names


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    program, listing = sys.argv[1], sys.argv[2]
    entries, errors = read_list(listing)
    if errors:
        sys.exit("\n".join(errors))
    if not entries:
        sys.exit(f"{listing}: no entries")
    names = defined_names(program)
    missing = [e for e in entries if e[1] not in names]
    for group, name, reason in missing:
        print(f"not linked: [{group}] {name}: {reason}")
    if missing:
        sys.exit(f"{len(missing)} of {len(entries)} entry points are not in {program}")
    print(f"all {len(entries)} entry points are in {program}")


if __name__ == "__main__":
    main()
