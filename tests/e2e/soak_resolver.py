#!/usr/bin/python3
"""The soak's resolver fault: the cloud's names dead or lying for a while.

The run is `scripts/run --dns`: the device resolves through the system's
resolver, which reads the run's hosts file (net/hosts, bind mounted on
/etc/hosts) and asks the name server at the cloud's address for what it
does not hold. The fault rewrites the hosts file in place (same length, so a
look-up never reads it half written):

  dead   the cloud's lines commented out, and a name server on the cloud's
         address, port 53, that takes every query and answers none (the
         system's resolver waits for each, as for a dead server)
  lying  the cloud's names on another address of the cloud's side, where a
         listener takes connections on the cloud's ports, records what comes
         and answers nothing

While the names fail the broker is restarted (the device's MQTT client
clears its whole name cache when its link breaks, and connects again to the
address it had) and a call is made (its picture's upload must resolve the
storage names afresh). Run as a program, this file is that name server and
listener: `soak_resolver.py listen --log FILE [--udp IP:PORT] [--tcp IP:PORT]...`,
a JSON line per query or received chunk.
"""
import argparse
import json
import os
import select
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from journeys import activations  # noqa: E402
from run_harness import WAIT, JourneyFailed, wait_until  # noqa: E402

CLOUD_IP = "192.0.2.1"
# The lie: an address of the cloud's side where nobody serves the cloud; as
# long as the cloud's own, so the hosts file keeps its length.
LIE_IP = "192.0.2.9"
# The cloud's ports the device may open: HTTP, HTTPS, MQTT, MQTT over TLS.
LIE_PORTS = (80, 443, 1883, 8883)
MODES = ("dead", "lying")
# A look-up under way when the names return ends within the system
# resolver's wait (5 s, twice); a TLS handshake with the liar within the
# clients' handshake time-out (10 s), or at once when the liar goes.
IN_FLIGHT = 10.0
# The device asks at most once a second (its MQTT client pauses a second
# after a failed look-up or connection), and one more; the system's resolver
# sends each question twice when no answer comes.
QUERIES_PER_LOOKUP = 2


def listen(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    ap.add_argument("--udp", action="append", default=[])
    ap.add_argument("--tcp", action="append", default=[])
    args = ap.parse_args(argv)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    socks = {}
    for kind, addrs in (("udp", args.udp), ("tcp", args.tcp)):
        for a in addrs:
            ip, port = a.rsplit(":", 1)
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if kind == "udp" else socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((ip, int(port)))
            if kind == "tcp":
                s.listen(16)
            socks[s] = (kind, int(port), None)
    with open(args.log, "a") as log:
        def note(**kw):
            log.write(json.dumps(dict(t=round(time.time(), 3), **kw)) + "\n")
            log.flush()
        note(ready=True)
        while True:
            ready, _, _ = select.select(list(socks), [], [])
            for s in ready:
                kind, port, peer = socks[s]
                if kind == "udp":
                    data, peer = s.recvfrom(4096)
                    note(udp=port, peer=peer[0], qname=qname(data))
                elif peer is None:
                    conn, peer = s.accept()
                    socks[conn] = ("conn", port, peer[0])
                    note(tcp=port, peer=peer[0], accepted=True)
                else:
                    data = s.recv(65536)
                    if not data:
                        del socks[s]
                        s.close()
                        note(tcp=port, peer=peer, closed=True)
                    else:
                        note(tcp=port, peer=peer, hex=data.hex())


def qname(data):
    """The question's name of a DNS query, or '?'."""
    labels, i = [], 12
    while i < len(data) and data[i]:
        n = data[i]
        labels.append(data[i + 1:i + 1 + n].decode("ascii", "replace"))
        i += 1 + n
    return ".".join(labels) or "?"


def read_log(path):
    out = []
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                try:
                    out.append(json.loads(line))
                except ValueError:
                    pass
    return out


def rewrite(path, text):
    """The hosts file rewritten in place at the same length: it is bind
    mounted, so its inode stays, and a look-up never reads it cut short."""
    fd = os.open(path, os.O_WRONLY)
    try:
        data = text.encode()
        assert os.fstat(fd).st_size == len(data), "the hosts file must keep its length"
        os.pwrite(fd, data, 0)
    finally:
        os.close(fd)


def names_for(mode, text):
    """The run's hosts file as the fault has it: the cloud's lines gone
    (commented out) or on the lie's address."""
    out = []
    for line in text.splitlines(True):
        if line.startswith(CLOUD_IP + " "):
            line = "#" + line[1:] if mode == "dead" else LIE_IP + line[len(CLOUD_IP):]
        out.append(line)
    return "".join(out)


def secrets(run):
    """What the device must send to nobody but the cloud it verified: its
    broker password, its authorisation key and its local key."""
    with open(run.path("cloud/broker_users.txt")) as f:
        out = [f.read().split()[1]]
    with open(run.path("identity")) as f:
        out.append(f.read().split()[1])
    out.append(run.local_key())
    return [s.encode() for s in out if s]


def soak_module(soak):
    """The soak's own judges, from the module that holds them (its __main__
    when run as scripts/soak)."""
    return sys.modules[type(soak).__module__]


def resolver_fault(soak):
    """The cloud's names dead or lying (in turn) for 10 s to the longest;
    meanwhile the broker restarted and a call made. The device does not
    spin (CPU share, log lines per second; its look-ups or connections to
    the lie at most one a second and one more), does not restart, keeps
    its store and enrolment; its MQTT link comes back within 10 s of the
    broker plus its back-off (it connects to the address it had); nothing
    it sends to the lie holds a secret (TLS refuses the liar before any is
    sent; with --plain-mqtt the MQTT login has no such guard and is not
    judged); once the names return, a call's picture is stored within
    10 s plus a look-up or handshake under way (10 s)."""
    judges = soak_module(soak)
    BROKER_BACK, kv_records, wait_until = judges.BROKER_BACK, judges.kv_records, judges.wait_until
    t, seconds = soak.injected("resolver", soak.resolver_lengths)
    mode = MODES[(t.injected - 1) % len(MODES)]
    run = soak.run
    client = run.device_id()
    hosts = run.path("net/hosts")
    with open(hosts) as f:
        text = f.read()
    before, why = kv_records(run.path("device-root"))
    if before is None:
        t.violation("the store did not read before the fault: %s" % why)
        before = {}
    reboots = sum(1 for line in run.output() if line.startswith("device "))
    stored = len(run.cloud_ctl("/ctl/storage/objects"))
    log = run.path("logs/resolver-%d.jsonl" % t.injected)
    if mode == "dead":
        argv = ["--udp", "%s:53" % CLOUD_IP]
    else:
        have = run.inside(["ip", "-4", "addr", "show", "dev", "cloud0"], timeout=60).stdout.decode()
        if (" %s/" % LIE_IP) not in have:
            r = run.inside(["ip", "addr", "add", "%s/32" % LIE_IP, "dev", "cloud0"], timeout=60)
            if r.returncode != 0:
                raise JourneyFailed("ip addr add %s: %s" % (LIE_IP, r.stderr.decode(errors="replace").strip()))
        argv = [a for p in LIE_PORTS for a in ("--tcp", "%s:%d" % (LIE_IP, p))]
    listener = subprocess.Popen(run.inside_argv([sys.executable, os.path.abspath(__file__), "listen", "--log", log]
                                                + argv), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=open(run.path("logs/resolver.err"), "ab"), start_new_session=True)
    soak.peer_procs.append(listener)
    print("           the cloud's names %s for %.0f s" % (mode, seconds), flush=True)
    try:
        wait_until(lambda: any(e.get("ready") for e in read_log(log)) or listener.poll() is not None, WAIT,
                   "the %s resolver's start" % mode)
        if listener.poll() is not None:
            raise JourneyFailed("the %s resolver ended at its start (logs/resolver.err)" % mode)
        rewrite(hosts, names_for(mode, text))
        load = soak.device_load()
        began = time.monotonic()
        # The link broken: the device's MQTT client clears its name cache
        # and connects again to the address it had.
        soak.broker_log.skip_to_end()
        soak.stop_broker()
        soak.start_broker(run.path("broker/mosquitto.conf"))
        back = time.monotonic()
        allowed = BROKER_BACK + 2 + 6  # the lost connection and one refused attempt: the wait is below n + 6 s
        try:
            soak.broker_log.wait(lambda l: "New client connected" in l and (" as %s " % client) in l,
                                 allowed + WAIT, "the device's connection while the names %s" % mode)
            soak.broker_log.wait(lambda l: ("Received SUBSCRIBE from %s" % client) in l, WAIT,
                                 "the device's subscription while the names %s" % mode)
            linked = time.monotonic() - back
            if linked > allowed:
                t.violation("MQTT back %.1f s after the broker while the names %s (allowed %.0f s)" % (
                    linked, mode, allowed))
            wait_until(soak.cloud_subscribed, WAIT, "the cloud's subscription")
            # A call: the door station's orders and the cloud's report go on;
            # its picture's upload needs the storage names.
            soak.call()
        except JourneyFailed as exc:
            t.violation("while the names %s: %s" % (mode, exc))
        time.sleep(max(0.0, began + seconds - time.monotonic()))
        held = time.monotonic() - began
        soak.fault_bounds(t, "resolver", load, held, "%.0f s of %s names" % (seconds, mode))
    except BaseException:
        listener.terminate()
        listener.wait()
        raise
    finally:
        rewrite(hosts, text)
    returned, returned_at = time.monotonic(), time.time()
    # Pictures count from the names' return: the one of the call made while
    # they failed may still be stored late, by its own retry.
    during = len(run.cloud_ctl("/ctl/storage/objects")) - stored
    stored += during
    print("           names back; %d pictures stored while they were %s" % (during, mode), flush=True)
    # The dead server and the liar stay: what the device asked them before
    # the names returned waits there until its own time-out, as in the field.
    try:
        recover(soak, t, mode, seconds, held, log, returned, returned_at, stored)
    finally:
        listener.terminate()
        listener.wait()
    if sum(1 for line in run.output() if line.startswith("device ")) != reboots:
        t.violation("the device restarted while the names were %s" % mode)
    if activations(run) > soak.activations:
        t.violation("the device enrolled again after the names were %s" % mode)
        soak.activations = activations(run)
    soak.check_store(t, before)


def recover(soak, t, mode, seconds, held, log, returned, returned_at, stored):
    """The attempts while the names failed, what went to the lie, and the
    time from the names' return to a stored picture."""
    run = soak.run
    seen = [e for e in read_log(log) if e["t"] <= returned_at]
    if mode == "dead":
        asked = sum(1 for e in seen if "qname" in e)
        attempts, bound = asked, QUERIES_PER_LOOKUP * (held + 1)
    else:
        asked = sum(1 for e in seen if e.get("accepted"))
        attempts, bound = asked, held + 1
    soak.resolver_attempts.append((mode, held, attempts))
    if attempts > bound:
        t.violation("%d %s in %.0f s of %s names (bound %.0f)" % (
            attempts, "questions" if mode == "dead" else "connections to the lie", held, mode, bound))
    if mode == "lying":
        sent = b"".join(bytes.fromhex(e["hex"]) for e in seen if "hex" in e and
                        not (soak.args.hostile and e.get("tcp") == 1883))
        for s in secrets(run):
            if s in sent or s.hex().encode() in sent:
                t.violation("a secret of the device went to the lying address")
        for port in sorted({e["tcp"] for e in seen if "hex" in e and e["tcp"] in (80, 1883)}):
            if not (soak.args.hostile and port == 1883):
                t.violation("the device sent to the lie in the clear (port %d)" % port)
    # The names back: calls until a picture is stored again.
    allowed = soak_module(soak).BROKER_BACK + IN_FLIGHT
    try:
        def stored_again():
            soak.call()
            return len(run.cloud_ctl("/ctl/storage/objects")) > stored
        # A call each look: no pause between.
        wait_until(stored_again, max(0.0, returned + allowed + WAIT - time.monotonic()),
                   lambda: "no picture stored within %.0f s of the names' return" % (allowed + WAIT), every=0)
        recovery = time.monotonic() - returned
        t.recovery.append(recovery)
        if recovery > allowed:
            t.violation("a picture stored %.1f s after the names returned (allowed %.0f s)" % (recovery, allowed))
        soak.unlock()
    except JourneyFailed as exc:
        t.violation("after %.0f s of %s names: %s" % (seconds, mode, exc))


if __name__ == "__main__":
    if sys.argv[1:2] == ["listen"]:
        listen(sys.argv[2:])
    else:
        sys.exit("usage: soak_resolver.py listen --log FILE [--udp IP:PORT] [--tcp IP:PORT]...")
