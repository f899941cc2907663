#!/usr/bin/env python3
"""Global functions of src/ that nothing calls.

Reads the defined text symbols (nm "T") of the static libraries a build made
under <build>/src, and looks for each function's name in the sources of src/,
tests/, fuzz/ and bench/. A line counts as a use unless it is the function's
own definition or declaration (the name followed by "(" on a line that starts
at column 0 with its return type, this tree's style) or a comment.

  tools/uncalled.py [--build build/dev] [--root .] [LIBRARY.a ...]

(libraries named on the line are read instead of those under the build).

Prints "uncalled NAME (LIBRARY)" for a function used nowhere and
"tests-only NAME (LIBRARY)" for one only tests, fuzz or bench use (fine when it
is the module's boundary those exercise). Exits 1 when any is uncalled.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

SOURCE_DIRS = ("src", "tests", "fuzz", "bench")
SOURCE_EXT = (".c", ".cc", ".cpp", ".h", ".hpp", ".inc")
IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
TEXT = re.compile(r'"(?:\\.|[^"\\])*"')


def libraries(build):
    top = os.path.join(build, "src")
    for base, _, files in os.walk(top):
        for f in sorted(files):
            if f.endswith(".a"):
                yield os.path.join(base, f)


def defined_functions(lib):
    """Names of the global functions a library defines: the last part of a
    qualified name, without its arguments."""
    nm = shutil.which("nm")
    if nm is None:
        sys.exit("nm not found: install binutils")
    out = subprocess.run([nm, "-C", "--defined-only", lib], check=True, capture_output=True,
                         text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) != 3 or parts[1] != "T":
            continue
        sym = parts[2]
        head = sym.split("(", 1)[0]
        if "operator" in head or "<" in head:
            continue
        name = head.rsplit("::", 1)[-1]
        if "::" in head and head.rsplit("::", 2)[-2] == name:
            continue  # a constructor: used by its class's name
        if name.startswith("~") or not IDENT.fullmatch(name):
            continue
        names.add(name)
    return names


def is_comment(line):
    s = line.strip()
    # A block comment's body line is "* text" or "*"; "*p = f()" is code.
    return s.startswith(("//", "/*", "* ", "*/")) or s == "*"


def uses(root):
    """For each identifier, in which kinds of directory a line uses it."""
    seen = {}
    for d in SOURCE_DIRS:
        for base, _, files in os.walk(os.path.join(root, d)):
            for f in files:
                if not f.endswith(SOURCE_EXT):
                    continue
                with open(os.path.join(base, f), encoding="utf-8", errors="replace") as fh:
                    for line in fh:
                        if is_comment(line):
                            continue
                        code = TEXT.sub('""', line).split("//", 1)[0]
                        at_col0 = code[:1] not in ("", " ", "\t", "#", "}", "{")
                        for m in IDENT.finditer(code):
                            name = m.group(0)
                            rest = code[m.end():].lstrip()
                            if at_col0 and rest.startswith("("):
                                continue  # its definition or declaration
                            seen.setdefault(name, set()).add(d)
    return seen


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build/dev")
    ap.add_argument("--root", default=".")
    ap.add_argument("libs", nargs="*")
    args = ap.parse_args()
    libs = args.libs or list(libraries(os.path.join(args.root, args.build)))
    if not libs:
        print("no libraries under %s/src: build first" % args.build, file=sys.stderr)
        return 2
    seen = uses(args.root)
    uncalled = 0
    for lib in libs:
        short = os.path.basename(lib)
        for name in sorted(defined_functions(lib)):
            where = seen.get(name, set())
            if not where:
                print("uncalled %s (%s)" % (name, short))
                uncalled += 1
            elif "src" not in where:
                print("tests-only %s (%s)" % (name, short))
    print("%d uncalled" % uncalled)
    return 1 if uncalled else 0


if __name__ == "__main__":
    sys.exit(main())
