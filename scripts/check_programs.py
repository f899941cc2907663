#!/usr/bin/env python3
"""Every program that the tests, tools and scripts start has its line in
scripts/programs (program, the Debian package that provides it), and that
package is one scripts/deps installs (or one every Debian has: Essential or
Priority required, which a minimal root holds). Without that, a fresh machine
misses a program that the developers' machines happen to have.

Reads the sources for the ways they start programs:
- shell scripts: the first word of each command;
- Python: the first string of a list or tuple (an argv), the first word of a
  string given to subprocess or os.system, shutil.which("name");
- C++: the first string of a braced list (an argv), the first word of
  run_command("..."), need("tool:name").
A word found that way is a program when the list names it or it is an
executable on PATH (so data lists whose first word is no program pass).
Needs no network: packages are read from dpkg's own records.

Usage: check_programs.py [ROOT]   exit 0 when every program has its line."""

import ast
import os
import re
import shutil
import subprocess
import sys

SHELL_BUILTINS = set("""
    . : [ [[ alias bg break builtin caller case cd command compgen complete continue declare dirs disown do done
    echo elif else enable esac eval exec exit export false fc fg fi for function getopts hash help history if in
    jobs kill let local logout mapfile popd printf pushd pwd read readarray readonly return select set shift
    shopt source suspend test then time times trap true type typeset ulimit umask unalias unset until wait while
    { } ! sudo
""".split())
# Words that stand before a command and leave it the command ("sudo ip ...").
PREFIXES = {"sudo", "$sudo", "exec", "command", "nohup", "time", "env", "!", "then", "do", "else", "if", "while",
            "until", "elif"}
WORD = re.compile(r"^[A-Za-z][A-Za-z0-9_.+-]*$")
SKIP_DIRS = {"build", ".git", "Testing", "node_modules", "__pycache__", "capture-fixtures", "media_fixtures"}


def read_list(path):
    """program -> package from scripts/programs (comments with #)."""
    table = {}
    with open(path) as f:
        for n, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            parts = line.split()
            if len(parts) != 2:
                raise SystemExit("%s:%d: want 'program package', got %r" % (path, n, line))
            if parts[0] in table:
                raise SystemExit("%s:%d: %s is listed twice" % (path, n, parts[0]))
            table[parts[0]] = parts[1]
    return table


def deps_packages(path):
    """The package names of scripts/deps' two arrays (":armhf" dropped)."""
    text = open(path).read()
    names = set()
    for block in re.findall(r"^(?:packages|arm_packages)=\((.*?)^\)", text, re.S | re.M):
        for line in block.splitlines():
            for word in line.split("#", 1)[0].split():
                names.add(word.split(":", 1)[0])
    return names


def first_word(text):
    words = text.strip().split()
    while words and (words[0] in PREFIXES or "=" in words[0]):
        words = words[1:]
    return words[0] if words else None


# Programs that start the program their arguments name, and how many
# arguments of their own stand before it besides options.
WRAPPERS = {"env": 0, "timeout": 1, "setsid": 0, "nohup": 0, "nice": 0, "nsenter": 0, "unshare": 0, "setpriv": 0,
            "sudo": 0, "chroot": 1, "taskset": 1, "flock": 1, "stdbuf": 0}


def programs_of(words):
    """The programs an argv starts: its first word and, behind a wrapper
    (env, timeout, ip netns exec NS, ...), the one it starts."""
    words = [w for w in words if w]
    found = []
    while words:
        while words and "=" in words[0] and not words[0].startswith("-"):
            words = words[1:]
        if not words:
            break
        head = words[0]
        found.append(head)
        name = os.path.basename(head)
        if name == "ip" and words[1:3] == ["netns", "exec"]:
            words = words[4:]
        elif name in WRAPPERS:
            rest = [w for w in words[1:]]
            while rest and rest[0].startswith("-"):
                rest = rest[1:]
            words = rest[WRAPPERS[name]:]
        else:
            break
    return found


def shell_code(text):
    """The script with quoted text blanked, keeping what "$(...)" runs, and
    comments dropped."""
    out = []
    stack = ["code"]
    i = 0
    while i < len(text):
        c = text[i]
        top = stack[-1]
        if c == "\\":
            if top != "dq":
                out.append(text[i:i + 2])
            i += 2
            continue
        if text.startswith("$(", i):  # runs a command, quoted or not
            stack.append("sub")
            out.append("$(")
            i += 2
            continue
        if top == "dq":
            if c == '"':
                stack.pop()
                out.append('"')
            elif c == "\n":
                out.append(c)
        elif c == "#" and (i == 0 or text[i - 1] in " \t\n;"):
            while i < len(text) and text[i] != "\n":
                i += 1
            continue
        elif c == "'":
            close = text.find("'", i + 1)
            close = len(text) - 1 if close < 0 else close
            out.append("''" + "\n" * text.count("\n", i, close))
            i = close
        elif c == '"':
            stack.append("dq")
            out.append('"')
        elif c == "(":
            stack.append("paren")
            out.append(c)
        elif c == ")" and top in ("sub", "paren"):
            stack.pop()
            out.append(c)
        else:
            out.append(c)
        i += 1
    return "".join(out)


def shell_words(text):
    """The first word of each command of a shell script."""
    found = []
    functions = set(re.findall(r"^\s*(?:function\s+)?([A-Za-z_][A-Za-z0-9_-]*)\s*\(\)", text, re.M))
    heredoc = None
    in_array = False
    for line in text.replace("\\\n", " ").splitlines():
        if heredoc is not None:
            if line.strip() == heredoc:
                heredoc = None
            continue
        m = re.search(r"<<-?\s*['\"]?([A-Za-z_]+)['\"]?", line)
        if m:
            heredoc = m.group(1)
        # A list assigned over many lines (name=( ... )) holds words, not commands.
        if in_array:
            in_array = not re.match(r"^\s*\)", line)
            continue
        if re.match(r"^\s*[A-Za-z_][A-Za-z0-9_]*=\([^)]*$", line):
            in_array = True
            continue
        # Each command starts the line or follows ; | & ( $( ` { or a case pattern's ).
        for piece in re.split(r"\|\||&&|[;|&(`{]|\$\(|^\s*[^()\s]+\)", line):
            words = piece.split()
            while words and words[0] in PREFIXES:
                words = words[1:]
            for word in programs_of([w.strip('"') for w in words]):
                if WORD.match(word) and word not in SHELL_BUILTINS and word not in functions:
                    found.append(word)
    return found


ARGV_NAME = re.compile(r"cmd|argv|args|command|base", re.I)


class PyFinder(ast.NodeVisitor):
    """A list or tuple is an argv where it is a call's first argument (alone
    or the left of a +) or goes into a variable named as one."""
    CALLS = {"run", "Popen", "check_output", "check_call", "call", "system", "getoutput", "getstatusoutput"}

    def __init__(self):
        self.found = []

    def _argv(self, node):
        while isinstance(node, ast.BinOp):
            node = node.left
        if isinstance(node, (ast.List, ast.Tuple)) and node.elts:
            words = []
            for elt in node.elts:
                # anything but a string stands as a word of its own (a namespace's name, a path)
                words.append(elt.value if isinstance(elt, ast.Constant) and isinstance(elt.value, str) else "?")
            if words and (WORD.match(words[0]) or words[0].startswith("/")):
                self.found += programs_of(words)

    def visit_Assign(self, node):
        for target in node.targets:
            if isinstance(target, ast.Name) and (ARGV_NAME.search(target.id) or target.id.isupper()):
                self._argv(node.value)
        self.generic_visit(node)

    def visit_Call(self, node):
        name = node.func.attr if isinstance(node.func, ast.Attribute) else getattr(node.func, "id", "")
        arg = node.args[0] if node.args else None
        if arg is not None:
            self._argv(arg)
        if isinstance(arg, ast.Constant) and isinstance(arg.value, str):
            if name == "which":
                self.found.append(arg.value)
            elif name in self.CALLS:
                word = first_word(arg.value)
                if word:
                    self.found.append(word)
        self.generic_visit(node)


def python_words(text):
    finder = PyFinder()
    finder.visit(ast.parse(text))
    return finder.found


# A braced list is an argv where it goes to a launcher or into a variable
# named as one; elsewhere braced strings are mostly data.
CPP_ARGV = re.compile(r"\b(?!plat_shell_(?:run|script)\b)(?:\w*(?:run|start|spawn|child|Child|exec|allow|dump)\w*\s*\(|"
                      r"\w*(?:argv|args|cmd|base)\w*\s*=?)\s*\{(?=\s*\")((?:\"[^\"]*\"|[^\";{}])*?)\}\s*[;),]")


def cpp_words(text):
    found = []
    for body in CPP_ARGV.findall(text):
        # String literals as they are, anything else as a word of its own.
        words = [m.group(1) if m.group(1) is not None else "?"
                 for m in re.finditer(r'\s*(?:"([^"]*)"|[^,]+)\s*,?', body)]
        if words and " " in words[0]:
            found += [first_word(w) for w in words if w != "?"]  # a list of shell commands
        else:
            found += programs_of(words)
    found += [first_word(s) for s in re.findall(r"run_command\(\s*(?:std::string\()?\"([^\"]*)\"", text)]
    found += re.findall(r"\"tool:([A-Za-z0-9_.+-]+)\"", text)
    found += re.findall(r"\bexec[lv]p?e?\(\s*\"([^\"]+)\"", text)
    return [w for w in found if w]


def script_head(path, suffix):
    """The first line of a script without an extension ("" when it has
    another extension or cannot be read); b"#!" for one named `suffix`."""
    if path.endswith(suffix):
        return b"#!"
    if os.path.splitext(path)[1]:
        return b""
    try:
        with open(path, "rb") as f:
            return f.readline()
    except OSError:
        return b""


def is_shell(path):
    head = script_head(path, ".sh")
    return head == b"#!" or (head.startswith(b"#!") and (b"bash" in head or b"/sh" in head))


def is_python(path):
    head = script_head(path, ".py")
    return head == b"#!" or b"python" in head


def sources(root):
    for top in ("scripts", "tests", "tools", "bench", "fuzz", ".ci"):
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = [d for d in dirs if d not in SKIP_DIRS]
            for name in files:
                yield os.path.join(folder, name)


def started_programs(root, listed):
    """{program: first file that starts it}."""
    seen = {}
    for path in sorted(sources(root)):
        try:
            text = open(path, encoding="utf-8").read()
        except (OSError, UnicodeDecodeError):
            continue
        if is_shell(path):
            words = shell_words(shell_code(text))
        elif is_python(path):
            try:
                words = python_words(text)
            except SyntaxError:
                continue
        elif path.endswith((".cpp", ".h", ".cc")):
            words = cpp_words(text)
        else:
            continue
        for word in words:
            name = os.path.basename(word) if word.startswith("/usr/") or word.startswith("/bin/") else word
            if "/" in name:
                continue  # a file of the project or of the run
            if name in listed or shutil.which(name):
                seen.setdefault(name, os.path.relpath(path, root))
    return seen


def base_packages(packages):
    """Of the given packages, those every Debian root holds (Essential: yes
    or Priority: required), from dpkg's records."""
    if not packages:
        return set()
    out = subprocess.run(["dpkg-query", "-W", "-f=${Package} ${Essential} ${Priority}\\n"] + sorted(packages),
                         capture_output=True, text=True).stdout
    base = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3 and (parts[1] == "yes" or parts[2] == "required"):
            base.add(parts[0].split(":", 1)[0])
    return base


def check(root):
    listed = read_list(os.path.join(root, "scripts", "programs"))
    deps = deps_packages(os.path.join(root, "scripts", "deps"))
    problems = []
    for program, path in sorted(started_programs(root, listed).items()):
        if program not in listed:
            problems.append("%s starts %s, which scripts/programs does not list (add 'program package')"
                            % (path, program))
    outside = {pkg for pkg in listed.values() if pkg not in deps}
    base = base_packages(outside)
    for program, package in sorted(listed.items()):
        if package != "-" and package not in deps and package not in base:
            problems.append("scripts/programs: %s comes from %s, which scripts/deps does not install" %
                            (program, package))
    return problems


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    problems = check(root)
    for line in problems:
        print("check_programs: " + line)
    if problems:
        return 1
    print("check_programs: every program started has its package in scripts/deps")
    return 0


if __name__ == "__main__":
    sys.exit(main())
