#!/usr/bin/python3
"""What scripts/run does where the kernel refuses it a user namespace,
without starting a device (the program given does not exist, so a run that
got past its namespaces stops right after them): root goes on in plain
network, mount and IPC namespaces and says why; anyone else, and root that
is refused those too, stops with status 1 and a message naming the refused
step in the system's own words. Needs root (a chroot, setpriv, a user
namespace with none left in it); fails without.
"""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chroot_root import FALLBACK, in_chroot  # noqa: E402

RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "run")
ARGS = ["--quiet", "--work", "/nonexistent/work", "--bin", "/nonexistent/ravu_intercom"]
GOT_PAST = "no device program at '/nonexistent/ravu_intercom'"
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
NO_SYS_ADMIN = ["setpriv", "--inh-caps=-sys_admin", "--bounding-set=-sys_admin"]
# Root of a user namespace whose limit of further user namespaces is 0, as in a container.
NONE_LEFT = ["unshare", "--user", "--map-root-user", "sh", "-c",
             'echo 0 >/proc/sys/user/max_user_namespaces && exec "$0" "$@"']


class RunNamespaces(unittest.TestCase):
    def test_refused_user_namespace(self):
        self.assertEqual(0, os.geteuid(), "this test needs root (a chroot and setpriv)")
        chroot_refusal = "unshare --user: unshare failed: Operation not permitted"
        rows = [
            # (case, argv, in a chroot, status, texts of standard error in order)
            ("root in a chroot", [RUN], True, 1, [chroot_refusal, "a chroot", FALLBACK, GOT_PAST]),
            ("root with none left", NONE_LEFT + [RUN], False, 1,
             ["unshare --user: unshare failed: No space left on device; user.max_user_namespaces is 0", FALLBACK,
              GOT_PAST]),
            ("nobody in a chroot", NOBODY + [RUN], True, 1,
             ["the run needs a user namespace and the kernel refuses it: " + chroot_refusal, "Run it as root"]),
            ("root without CAP_SYS_ADMIN in a chroot", NO_SYS_ADMIN + [RUN], True, 1,
             [chroot_refusal, "they are refused: unshare --net: unshare failed: Operation not permitted"
              " (no CAP_SYS_ADMIN here)"]),
        ]
        for case, argv, chrooted, status, texts in rows:
            with self.subTest(case):
                kw = dict(capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
                r = in_chroot(argv + ARGS, **kw) if chrooted else subprocess.run(argv + ARGS, **kw)
                self.assertEqual(status, r.returncode, r.stderr)
                if case.startswith("root"):
                    self.assertNotIn("unprivileged_userns_clone", r.stderr)
                at = 0
                for text in texts:
                    found = r.stderr.find(text, at)
                    self.assertGreaterEqual(found, 0, "%r after %d in %r" % (text, at, r.stderr))
                    at = found + len(text)
                if GOT_PAST not in texts:
                    self.assertNotIn(FALLBACK, r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=1)
