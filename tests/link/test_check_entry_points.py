#!/usr/bin/python3
"""The entry-point check on the built device program, with lists of its own:
an entry point the program reaches passes and one it drops fails; an offered
call passes only while the libraries define it and the program does not.

Usage: test_check_entry_points.py PROGRAM LIBRARY...
"""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_entry_points.py")
PROGRAM = None
LIBRARIES = []

# Started by the device program at start-up.
REACHED = "ravu_ipc_tranfser_init"
# Offered by the transfer module and called by nothing in the program.
UNREACHED = "ravu_ipc_p2p_stream_close"


def run_check(listing, libraries):
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write(listing)
        path = f.name
    try:
        return subprocess.run([sys.executable, CHECK, PROGRAM, path] + libraries, capture_output=True,
                              text=True)
    finally:
        os.unlink(path)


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
        ]
        for case, listing, with_libraries, passes, text in cases:
            with self.subTest(case):
                r = run_check(listing, LIBRARIES if with_libraries else [])
                self.assertEqual(r.returncode == 0, passes, r.stdout + r.stderr)
                self.assertIn(text, r.stdout + r.stderr)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    PROGRAM, LIBRARIES = sys.argv[1], sys.argv[2:]
    unittest.main(argv=sys.argv[:1])
