#!/usr/bin/python3
"""Finds the public start-up calls defined in a source tree.

A public start-up call is a function with external linkage whose name's last
word is "init" or "start" ("_init", "_Start", "Init" after a lower-case
letter or digit...). It is defined at file scope, in a named namespace or in
an extern "C" block, and is neither static, inline, constexpr, a member of a
class, nor inside an unnamed namespace: those have no life outside their own
unit or type, so no program can fail to reach them as a service.

The source is read as tokens (comments, literals and preprocessor lines
dropped), so a commented-out or quoted definition is not counted and a
definition split over lines is.

Usage: public_entries.py DIRECTORY   (prints "name path:line" per call)
"""
import os
import re
import sys

SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp")
ENTRY_NAME = re.compile(r"(?:_(?i:init|start)|(?<=[a-z0-9])(?<!Un)(?<!De)(?:Init|Start))$")
TOKEN = re.compile(
    r"""(?P<skip>//[^\n]*|/\*.*?\*/|^[ \t]*\#(?:\\\n|[^\n])*)"""
    r"""|(?P<str>R"(?P<delim>[^(\s]*)\(.*?\)(?P=delim)"|"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*')"""
    r"""|(?P<word>[A-Za-z_]\w*)|(?P<num>\d[\w.']*)|(?P<punct>::|->|\S)""",
    re.S | re.M)
# Words that make a file-scope definition private to its unit or not a
# function of its own in the objects.
PRIVATE = {"static", "inline", "constexpr", "consteval"}
TYPE_KEYS = {"class", "struct", "union", "enum"}
# Words followed by parentheses that are not a function's name.
NOT_NAMES = {"__attribute__", "__declspec", "alignas", "decltype", "noexcept", "throw", "requires", "asm",
             "__asm__"}


def tokens(text):
    """(kind, text, line) per token; strings are kept as one placeholder."""
    line, pos = 1, 0
    for m in TOKEN.finditer(text):
        line += text.count("\n", pos, m.start())
        pos = m.start()
        kind = m.lastgroup if m.lastgroup != "delim" else "str"
        if kind != "skip":
            yield kind, m.group(0) if kind != "str" else '""', line


def matching(toks, i, opening, closing):
    """Index just past the bracket that closes toks[i]."""
    depth = 0
    for j in range(i, len(toks)):
        if toks[j][1] == opening:
            depth += 1
        elif toks[j][1] == closing:
            depth -= 1
            if depth == 0:
                return j + 1
    return len(toks)


def definitions(text):
    """(name with its namespaces, line, private) of each function defined
    outside any type or body."""
    toks = list(tokens(text))
    found = []
    # Scopes that keep us at file level: ("ns", its name, "" when unnamed) or
    # ("extern", "").
    scopes = []
    start = 0  # first token of the current declaration
    i = 0
    while i < len(toks):
        kind, tok, _ = toks[i]
        if tok in (";",):
            start, i = i + 1, i + 1
            continue
        if tok == "}":
            if scopes:
                scopes.pop()
            start, i = i + 1, i + 1
            continue
        if tok == "{":
            head = [t[1] for t in toks[start:i]]
            if head[:1] == ["namespace"] or head[:2] == ["inline", "namespace"]:
                words = [w for w in head if w not in ("inline", "namespace")]
                scopes.append(("ns", "".join(words)))
                start, i = i + 1, i + 1
                continue
            if head == ["extern", '""']:
                scopes.append(("extern", ""))
                start, i = i + 1, i + 1
                continue
            # Anything else at file level (a type, an initialiser, a body) is
            # skipped whole; a function body was judged at its parameter list.
            i = matching(toks, i, "{", "}")
            # A type or a braced variable ends at its ";"; a body ends here.
            if not (TYPE_KEYS & set(head)) and "=" not in head:
                start = i
            continue
        if tok == "(" and i > start and toks[i - 1][0] == "word":
            name_at = i - 1
            name = toks[name_at][1]
            close = matching(toks, i, "(", ")")
            if name in NOT_NAMES:
                i = close
                continue
            # After the parameters: qualifiers, attributes, a trailing return,
            # then "{" for a definition (or ";", "=", "," for anything else).
            # A name with its own parameters there was a macro's: the
            # definition is the later one.
            j, later = close, None
            while j < len(toks) and toks[j][1] not in ("{", ";", "=", ",", ")", "}", ":"):
                if toks[j][0] == "word" and j + 1 < len(toks) and toks[j + 1][1] == "(" and \
                        toks[j][1] not in NOT_NAMES:
                    later = j + 1
                    break
                j = matching(toks, j, "(", ")") if toks[j][1] == "(" else j + 1
            if later is not None:
                i = later
                continue
            is_body = j < len(toks) and toks[j][1] == "{"
            head = [t[1] for t in toks[start:name_at]]
            qualified = head[-1:] == ["::"]
            if is_body and not qualified and "operator" not in head and "=" not in head:
                spaces = [ns for kind_, ns in scopes if kind_ == "ns"]
                private = bool(PRIVATE & set(head)) or "" in spaces or "template" in head
                found.append(("::".join(spaces + [name]), toks[name_at][2], private))
                i = matching(toks, j, "{", "}")
                start = i
                continue
            i = close
            continue
        i += 1
    return found


def start_up_name(name):
    """Whether the name's last word is "init" or "start"."""
    return ENTRY_NAME.search(name) is not None


def public_entries(root):
    """{name: "path:line"} of every public start-up call under root."""
    entries = {}
    for folder, _, files in sorted(os.walk(root)):
        for file in sorted(files):
            if not file.endswith(SUFFIXES):
                continue
            path = os.path.join(folder, file)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for name, line, private in definitions(text):
                if not private and start_up_name(name):
                    entries.setdefault(name, f"{os.path.relpath(path, root)}:{line}")
    return entries


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    for name, where in sorted(public_entries(sys.argv[1]).items()):
        print(name, where)
