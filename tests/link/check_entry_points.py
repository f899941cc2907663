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

Every public start-up call defined in the sources (public_entries.py says
which) must have its line in one group or the other, so a service added
later is either wired and listed or listed as not reached.

Usage: check_entry_points.py [--sources DIR] PROGRAM LIST [LIBRARY...]
LIST: one entry per line, "name | why the program must reach it" (or, in the
offered group, why nothing reaches it); "[group]" lines head a group; "#"
starts a comment. A reached entry that an optimised build inlines into its
one caller and drops names that caller in a third field ("| via caller"): it
then passes while the caller is in the program and a library defines it.
LIBRARY: the product's static libraries, needed when the list has offered
entries or callers. DIR: the source tree whose start-up calls must be listed.
"""
import argparse
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from public_entries import public_entries  # noqa: E402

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
            fields = [part.strip() for part in line.split("|")]
            name, reason = fields[0], fields[1] if len(fields) > 1 else ""
            via = fields[2] if len(fields) > 2 else ""
            if len(fields) == 3 and (not via.startswith("via ") or group == OFFERED):
                errors.append(f"{path}:{number}: a third field is 'via caller', in a reached group: {raw.rstrip()}")
                continue
            if not 2 <= len(fields) <= 3 or not name or not reason:
                errors.append(f"{path}:{number}: needs 'name | reason': {raw.rstrip()}")
                continue
            entries.append((group, name, reason, via[4:].strip()))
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
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("--sources")
    parser.add_argument("program")
    parser.add_argument("listing")
    parser.add_argument("libraries", nargs="*")
    args = parser.parse_args()
    program, listing, libraries = args.program, args.listing, args.libraries
    entries, errors = read_list(listing)
    if errors:
        sys.exit("\n".join(errors))
    reached = [e for e in entries if e[0] != OFFERED]
    offered = [e for e in entries if e[0] == OFFERED]
    if not reached:
        sys.exit(f"{listing}: no entries")
    if (offered or any(e[3] for e in reached)) and not libraries:
        sys.exit(f"{listing}: offered entries and callers need the product libraries on the command line")
    names = defined_names([program])
    # A public call is an external name of one of the libraries.
    library_names = defined_names(libraries, "--extern-only") if libraries else set()
    faults = 0
    for group, name, reason, via in reached:
        if name in names:
            continue
        if via and via in names and name in library_names:
            continue
        print(f"not linked: [{group}] {name}: {reason}" + (f" (nor its caller {via})" if via else ""))
        faults += 1
    for _, name, reason, _ in offered:
        if name not in library_names:
            print(f"not offered: {name} is in none of the product libraries ({reason})")
            faults += 1
        elif name in names:
            print(f"reached: {name} is in {program} ({reason}): a caller reaches it (list it in "
                  f"its service's group) or the program keeps what it never calls (--gc-sections)")
            faults += 1
    listed = {e[1] for e in entries}
    unlisted = 0
    if args.sources:
        for name, where in sorted(public_entries(args.sources).items()):
            if name not in listed:
                print(f"unlisted: {name} ({where}) is a public start-up call in neither group: list it "
                      f"under its service with why {os.path.basename(program)} reaches it, or under "
                      f"[{OFFERED}] with why nothing does")
                unlisted += 1
    if faults or unlisted:
        sys.exit(f"{faults} of {len(entries)} entries of {listing} are not as listed for {program}; "
                 f"{unlisted} public start-up calls are in no group")
    print(f"all {len(reached)} entry points are in {program}; {len(offered)} offered calls are "
          f"in the libraries and not in it" + (f"; every start-up call in {args.sources} is listed"
                                               if args.sources else ""))


if __name__ == "__main__":
    main()
