"""A journey as root where the kernel grants no user namespace: inside a
chroot (a recursive bind mount of the whole file system, in a mount namespace
of its own, so the host's mounts stay as they are) the kernel refuses a new
user namespace even to root, as in a chroot a person may run scripts/run
from. The run then uses plain network, mount and IPC namespaces and the
harness enters them without --user.

Standard library only.
"""
import os
import subprocess
import sys
import tempfile

from run_harness import check

MARK = "RAVU_E2E_CHROOTED"
# What scripts/run says when it goes without a user namespace.
FALLBACK = "as root the run uses plain network, mount and IPC namespaces"


def inside():
    return os.environ.get(MARK) == "1"


def in_chroot(argv, **kw):
    """Runs argv as root in a chroot of "/"; the finished process."""
    top = tempfile.mkdtemp(prefix="ravu-chroot-")
    try:
        # The mount namespace goes with the process: nothing to unmount after.
        script = 'mount --rbind / "$0" && exec chroot "$0" "$@"'
        return subprocess.run(["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script, top]
                              + argv, **kw)
    finally:
        os.rmdir(top)


def reexec(argv):
    """Runs this program again with argv inside a chroot of "/"; its status.
    Fails (never skips) where that cannot be done here."""
    if os.geteuid() != 0:
        print("journey FAILED: the chroot journey needs root (it runs scripts/run as root in a chroot)", flush=True)
        return 1
    return in_chroot([sys.executable] + argv, env=dict(os.environ, **{MARK: "1"})).returncode


def check_no_user_namespace():
    """Inside: a new user namespace is refused, as the journey needs."""
    r = subprocess.run(["unshare", "--user", "true"], capture_output=True, text=True)
    check(r.returncode != 0, "the chroot still grants user namespaces: the journey would prove nothing")
    print("in the chroot: %s" % r.stderr.strip(), flush=True)


def check_plain_namespaces(run):
    """The run went without a user namespace, and said so."""
    from run_link import own_user_namespace

    check(any(FALLBACK in line for line in run.output()), "scripts/run did not say it goes without a user namespace")
    check(not own_user_namespace(run.main_pid()), "the run has a user namespace of its own")
