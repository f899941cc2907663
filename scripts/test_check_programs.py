#!/usr/bin/env python3
"""scripts/check_programs.py against small trees of its own: a program
started from a shell script, a Python tool or a C++ test without its line in
scripts/programs fails the check, so does a line whose package scripts/deps
does not install; with both the check passes. Programs started behind a
wrapper (env, timeout, ip netns exec) count, data lists do not."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_programs.py")

DEPS = textwrap.dedent("""\
    #!/usr/bin/env bash
    packages=(
      cmake python3 iproute2
      ffmpeg  # readers
    )
    arm_packages=(
      qemu-user
    )
    """)
BASE_LIST = ("cmake cmake\npython3 python3\nffprobe ffmpeg\nbash bash\ncat coreutils\nenv coreutils\n"
             "timeout coreutils\nip iproute2\n")


class CheckPrograms(unittest.TestCase):
    def check(self, files, programs=BASE_LIST):
        with tempfile.TemporaryDirectory() as top:
            tree = dict(files)
            tree["scripts/deps"] = DEPS
            tree["scripts/programs"] = programs
            for rel, text in tree.items():
                path = os.path.join(top, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write(text)
            r = subprocess.run([sys.executable, CHECK, top], capture_output=True, text=True)
            return r.returncode, r.stdout

    def test_each_way_of_starting_a_program_needs_its_line(self):
        # (what, file, its text): each starts tshark, which BASE_LIST lacks.
        rows = [
            ("shell command", "scripts/cap", "#!/usr/bin/env bash\nset -e\ncmake --version\ntshark -r x.pcap\n"),
            ("shell behind a wrapper", "tools/x.sh", "timeout 5 env A=1 tshark -v | cat\n"),
            ("shell in $(...)", "scripts/cap", "#!/bin/bash\nv=\"$(tshark -v)\"\n"),
            ("python argv", "tools/cap.py", "import subprocess\nsubprocess.run(['tshark', '-r', p])\n"),
            ("python argv variable", "tests/x/cap.py", "cmd = ['ip', 'netns', 'exec', ns, 'tshark']\n"),
            ("python which", "tools/w.py", "import shutil\nshutil.which('tshark')\n"),
            ("C++ run_command", "tests/a/a_test.cpp", 'run_command("tshark -r " + f);\n'),
            ("C++ argv", "tests/a/b_test.cpp", 'std::vector<std::string> argv = {"timeout", "9", "tshark"};\n'),
            ("C++ tool need", "tests/a/c_test.cpp", 'need("tool:tshark");\n'),
        ]
        for what, rel, text in rows:
            with self.subTest(what):
                rc, out = self.check({rel: text})
                self.assertEqual(rc, 1, out)
                self.assertIn("starts tshark", out)
                rc, out = self.check({rel: text}, BASE_LIST + "tshark tshark\n")
                self.assertEqual(rc, 1, out)  # listed, but scripts/deps does not install it
                self.assertIn("tshark comes from tshark, which scripts/deps does not install", out)
                deps_tree = {rel: text}
                rc, out = self.check(deps_tree, BASE_LIST + "tshark ffmpeg\n")
                self.assertEqual(rc, 0, out)

    def test_words_that_are_not_commands_pass(self):
        rc, out = self.check({
            "tools/data.py": "MODES = {'x': 1}\nrows = [('tshark', 1)]\n# tshark in a comment\n",
            "scripts/s": "#!/bin/bash\necho \"run tshark later\" # tshark\nlist=(\n  tshark\n)\n",
            "tests/a/d_test.cpp": 'const char* rows[] = {"tshark"};\n// tshark -r\n',
        })
        self.assertEqual(rc, 0, out)

    def test_arm_packages_and_base_packages_count_as_installed(self):
        rc, out = self.check({"scripts/q": "#!/bin/bash\nqemu-arm -L / prog\n"},
                             BASE_LIST + "qemu-arm qemu-user\n")
        self.assertEqual(rc, 0, out)
        rc, out = self.check({"scripts/q": "#!/bin/bash\nbash -c true\n"})
        self.assertEqual(rc, 0, out)  # bash: Essential on every Debian


if __name__ == "__main__":
    unittest.main()
