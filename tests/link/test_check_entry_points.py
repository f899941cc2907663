#!/usr/bin/python3
"""The entry-point check on the built device program, with lists of its own:
an entry point the program reaches passes and one it drops fails; an offered
call passes only while the libraries define it and the program does not; a
public start-up call in the sources without a line fails. And the rule that
finds those calls in source text.

Usage: test_check_entry_points.py PROGRAM LIBRARY...
"""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from public_entries import definitions, public_entries, start_up_name  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_entry_points.py")
PROGRAM = None
LIBRARIES = []

# Started by the device program at start-up.
REACHED = "ravu_ipc_tranfser_init"
# Offered by the transfer module and called by nothing in the program.
UNREACHED = "ravu_ipc_p2p_stream_close"


def run_check(listing, libraries, sources=None):
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write(listing)
        path = f.name
    try:
        options = ["--sources", sources] if sources else []
        return subprocess.run([sys.executable, CHECK] + options + [PROGRAM, path] + libraries,
                              capture_output=True, text=True)
    finally:
        os.unlink(path)


def public_names(source):
    return [name for name, _, private in definitions(source) if not private and start_up_name(name)]


class CheckEntryPoints(unittest.TestCase):
    def test_cases(self):
        # (case, list, with the libraries, passes, text the output must hold)
        cases = [
            ("reached and listed", f"[g]\n{REACHED} | start-up\n", True, True, "all 1 entry points"),
            ("dropped but listed as reached", f"[g]\n{REACHED} | start-up\n{UNREACHED} | x\n", True, False,
             f"not linked: [g] {UNREACHED}"),
            ("offered and not reached", f"[g]\n{REACHED} | s\n[offered, not reached]\n{UNREACHED} | x\n",
             True, True, "1 offered calls"),
            ("offered but reached", f"[g]\n{REACHED} | s\n[offered, not reached]\n{REACHED} | x\n", True,
             False, f"reached: {REACHED}"),
            ("offered by no library", f"[g]\n{REACHED} | s\n[offered, not reached]\nno_such_call_w | x\n",
             True, False, "not offered: no_such_call_w"),
            ("offered without the libraries", f"[g]\n{REACHED} | s\n[offered, not reached]\n{UNREACHED} | x\n",
             False, False, "need the product libraries"),
            ("a line without its reason", f"[g]\n{REACHED}\n", True, False, "needs 'name | reason'"),
            ("only offered entries", f"[offered, not reached]\n{UNREACHED} | x\n", True, False, "no entries"),
            ("dropped, but its caller is in", f"[g]\n{UNREACHED} | x | via {REACHED}\n", True, True,
             "all 1 entry points"),
            ("dropped, and its caller too", f"[g]\n{REACHED} | s\n{UNREACHED} | x | via {UNREACHED}\n", True,
             False, f"not linked: [g] {UNREACHED}: x (nor its caller {UNREACHED})"),
            ("a caller without the libraries", f"[g]\n{UNREACHED} | x | via {REACHED}\n", False, False,
             "need the product libraries"),
            ("a third field that is no caller", f"[g]\n{REACHED} | s | t\n", True, False, "'via caller'"),
            ("a caller in the offered group", f"[g]\n{REACHED} | s\n[offered, not reached]\n{UNREACHED} | x | "
             f"via {REACHED}\n", True, False, "'via caller'"),
        ]
        for case, listing, with_libraries, passes, text in cases:
            with self.subTest(case):
                r = run_check(listing, LIBRARIES if with_libraries else [])
                self.assertEqual(r.returncode == 0, passes, r.stdout + r.stderr)
                self.assertIn(text, r.stdout + r.stderr)

    def test_every_start_up_call_in_the_sources_is_listed(self):
        listing = f"[g]\n{REACHED} | start-up\n[offered, not reached]\n{UNREACHED} | x\n"
        with tempfile.TemporaryDirectory() as src:
            os.makedirs(os.path.join(src, "svc"))
            with open(os.path.join(src, "svc", "a.cpp"), "w", encoding="utf-8") as f:
                f.write(f"int {REACHED}(int n)\n{{\n    return n;\n}}\nvoid {UNREACHED}() {{}}\n")
            r = run_check(listing, LIBRARIES, src)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            with open(os.path.join(src, "svc", "b.cpp"), "w", encoding="utf-8") as f:
                f.write("static int helper_init() { return 0; }\n\nint door_probe_start(void)\n{\n"
                        "    return helper_init();\n}\n")
            r = run_check(listing, LIBRARIES, src)
            self.assertNotEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn(f"unlisted: door_probe_start ({os.path.join('svc', 'b.cpp')}:3)", r.stdout)
            self.assertNotIn("helper_init", r.stdout)
            self.assertIn("1 public start-up calls are in no group", r.stderr)


class PublicStartUpCalls(unittest.TestCase):
    def test_which_definitions_count(self):
        # (case, source, the public start-up calls it defines)
        cases = [
            ("a definition", "OPERATE_RET svc_init(VOID_T)\n{\n    return 0;\n}\n", ["svc_init"]),
            ("split over lines", "OPERATE_RET\nsvc_start(INT_T a,\n          INT_T b)\n{\n}\n", ["svc_start"]),
            ("any case of the last word", "int SAMPLE_X_Start(void) {}\nint Video_Init() {}\n",
             ["SAMPLE_X_Start", "Video_Init"]),
            ("a last word run on", "int PeripheralInit(void) {}\nint NetDetStart() {}\n",
             ["PeripheralInit", "NetDetStart"]),
            ("other last words", "int svc_uninit() {}\nint svc_deinit() {}\nint Video_UnInit() {}\n"
             "int svc_initial() {}\nint restart_count() {}\n", []),
            ("static", "static int svc_init(void) { return 0; }\n", []),
            ("inline or constexpr", "inline int a_init() { return 0; }\nconstexpr int b_init() { return 0; }\n",
             []),
            ("a template", "template <class T> int svc_init(T) { return 0; }\n", []),
            ("an unnamed namespace", "namespace {\nint svc_init() { return 0; }\n}\n", []),
            ("a named namespace", "namespace ice\n{\nint check_start(Check* c)\n{\n}\n}\n",
             ["ice::check_start"]),
            ("extern C", 'extern "C" {\nint svc_start(void) { return 0; }\n}\n', ["svc_start"]),
            ("a member", "struct S {\n    int svc_init() { return 0; }\n};\nint S::svc_start() { return 1; }\n",
             []),
            ("a declaration", "int svc_init(void);\nextern int svc_start(int);\n", []),
            ("a comment or a text", '// int a_init() {}\n/* int b_init() {} */\nconst char* t = "int c_init() {";\n',
             []),
            ("a macro line", "#define SVC_INIT() int svc_init() { return 0; }\n", []),
            ("a call at file scope", "int started = svc_start();\nauto f = [] { return svc_init(); };\n", []),
            ("inside a body", "int outer() {\n    if (x) { return svc_init(); }\n}\nint b_start() {}\n",
             ["b_start"]),
            ("after a macro call", "RAVU_SEAM(probe)\nint svc_init(void) { return 0; }\n", ["svc_init"]),
            ("with attributes", "__attribute__((weak)) int a_init(void) { return 0; }\n"
             "int b_start(void) noexcept(true) { return 0; }\n", ["a_init", "b_start"]),
        ]
        for case, source, names in cases:
            with self.subTest(case):
                self.assertEqual(public_names(source), names)

    def test_the_tree_is_read_with_its_files(self):
        with tempfile.TemporaryDirectory() as src:
            os.makedirs(os.path.join(src, "a", "b"))
            for path, text in (("a/b/x.cpp", "int x_start(void)\n{\n}\n"), ("a/y.h", "int y_init(void);\n"),
                               ("a/z.txt", "int z_init(void) {}\n")):
                with open(os.path.join(src, path), "w", encoding="utf-8") as f:
                    f.write(text)
            self.assertEqual(public_entries(src), {"x_start": os.path.join("a", "b", "x.cpp") + ":1"})


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    PROGRAM, LIBRARIES = sys.argv[1], sys.argv[2:]
    unittest.main(argv=sys.argv[:1])
