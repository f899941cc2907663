#!/usr/bin/python3
"""Checks that the built device program defines every entry point listed.

A service that is built and unit-tested but never reached by the program's
start-up is not linked in at all (its objects are left out of the static
libraries' link, and the program drops every function it never calls), so its
entry points are missing from the program's symbols.

Some public calls of the SDK are offered but reached by nothing in the device
program. They are listed under the group "[offered, not reached]": each must
still be defined in one of the product libraries and must not be in the
program, so a caller wired later moves its line to its service's group.

Usage: check_entry_points.py PROGRAM LIST [LIBRARY...]
LIST: one entry per line, "name | why the program must reach it" (or, in the
offered group, why nothing reaches it); "[group]" lines head a group; "#"
starts a comment. LIBRARY: the product's static libraries, needed when the
list has offered entries.
"""
import shutil
import subprocess
import sys

OFFERED = "offered, not reached"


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


def defined_names(binaries, *options):
    """Names defined in programs or in the members of static libraries."""
    nm = shutil.which("nm")
    if nm is None:
        sys.exit("nm not found: install binutils")
    out = subprocess.run([nm, "-C", "--defined-only", *options, *binaries], check=True,
                         capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3:
            names.add(parts[2].split("(", 1)[0])
    return names


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    program, listing, libraries = sys.argv[1], sys.argv[2], sys.argv[3:]
    entries, errors = read_list(listing)
    if errors:
        sys.exit("\n".join(errors))
    reached = [e for e in entries if e[0] != OFFERED]
    offered = [e for e in entries if e[0] == OFFERED]
    if not reached:
        sys.exit(f"{listing}: no entries")
    if offered and not libraries:
        sys.exit(f"{listing}: offered entries need the product libraries on the command line")
    names = defined_names([program])
    faults = 0
    for group, name, reason in reached:
        if name not in names:
            print(f"not linked: [{group}] {name}: {reason}")
            faults += 1
    # A public call is an external name of one of the libraries.
    library_names = defined_names(libraries, "--extern-only") if offered else set()
    for _, name, reason in offered:
        if name not in library_names:
            print(f"not offered: {name} is in none of the product libraries ({reason})")
            faults += 1
        elif name in names:
            print(f"reached: {name} is in {program} ({reason}): a caller reaches it (list it in "
                  f"its service's group) or the program keeps what it never calls (--gc-sections)")
            faults += 1
    if faults:
        sys.exit(f"{faults} of {len(entries)} entries of {listing} are not as listed for {program}")
    print(f"all {len(reached)} entry points are in {program}; {len(offered)} offered calls are "
          f"in the libraries and not in it")


if __name__ == "__main__":
    main()
