"""The soak's wrong-certificate fault: the broker (mosquitto, TLS) and the API
double (HTTPS) both restarted on a certificate of the test PKI that differs
from their own in one thing only, for a while, then on their own again:

  lapsed  signed by the test CA for the cloud's names, its validity ended
          yesterday (expired)
  future  the same, valid only from five years on (not yet valid)
  rogue   valid and for the cloud's names, signed by a CA the device does
          not trust (untrusted)

in turn. Meanwhile the device must refuse each connection on its own check
(its log names the certificate's fault: mbedtls's verification flag for it)
with one such line per attempt (as many as the broker saw connections from
it), send nothing over it (no MQTT CONNECT in mosquitto's log, no request in
the API double's journal), not spin (fault_bounds; at most one attempt on the
broker a second and one more: its back-off waits at least 1 s), not restart,
keep its store and enrolment; and be connected and subscribed again within
10 s plus its back-off for the failures counted once the right certificate
is back, with pictures reaching the API double's storage again.
"""
import os
import re
import subprocess
import sys
import time

from journeys import activations
from run_harness import WAIT, JourneyFailed

# (the PKI's file stem, its fault, what openssl says of it, the flag of
# mbedtls's verification that names it on the device, the TLS alert the
# device sends for it as mosquitto's log names it).
BAD_CERTS = (
    ("lapsed", "an expired", "certificate has expired", 0x01, "alert certificate expired"),
    ("future", "a not-yet-valid", "certificate is not yet valid", 0x200, "alert certificate unknown"),
    ("rogue", "an untrusted", "unable to get local issuer certificate", 0x08, "alert unknown ca"),
)
BADCERT_SHORTEST = 10.0
# The device's line for a refused certificate (src/cloud/tls): the host and
# mbedtls's verification flags.
REFUSAL_RE = re.compile(r"certificate of (\S+) refused: mbedtls_ssl_get_verify_result flag ([0-9a-f]+)")
# A call's picture reaches the API double's storage again within this long.
PICTURE_BACK = 180.0
# The API double's TLS port (scripts/run).
HTTPS_PORT = 443
# A door call during the fault every this many seconds: each picture is an
# HTTPS request of the device to the API double.
CALL_EVERY = 8.0


def lengths(n, longest):
    """The faults' lengths spread evenly from the shortest to the longest."""
    longest = max(BADCERT_SHORTEST, longest)
    return [longest - (longest - BADCERT_SHORTEST) * i / max(1, n - 1) for i in range(n)]


def pki_dir(conf_text):
    return os.path.dirname(re.search(r"^certfile (.*)$", conf_text, re.M).group(1))


def certificate_fault(pki, stem):
    """What openssl says of the certificate against the test CA; the right
    one (rsa) must pass, so only the named fault differs."""
    out = {}
    for name in ("rsa", stem):
        r = subprocess.run(["openssl", "verify", "-CAfile", os.path.join(pki, "ca.pem"),
                            os.path.join(pki, name + ".pem")], capture_output=True, text=True, timeout=60)
        out[name] = (r.returncode, (r.stdout + r.stderr).strip())
    return out


def soak_module(soak):
    """The soak's own module (its readers and bounds), run as a program or
    imported."""
    return sys.modules[type(soak).__module__]


def restart_api_double(soak, argv, cwd):
    """The API double stopped and started again on argv."""
    soak.stop_api_double()
    soak.start_api_double(argv, cwd)


def door_calls(soak, end):
    """Door calls until end, each with its snapshot: the device sends the
    picture to the API double (over HTTPS, refused now); MQTT is down, so
    nothing is waited for but the simulator's orders."""
    run = soak.run
    while time.monotonic() < end:
        run.doorsim_mark()
        run.doorsim("call 0")
        try:
            run.doorsim_expect(5, a=0, c="seq")
            run.doorsim("snapshot")
            run.doorsim_expect(25, c="seq")
        except JourneyFailed as exc:
            soak.tallies["badcert"].violation("a door call during the fault: %s" % exc)
            return
        time.sleep(max(0.0, min(CALL_EVERY, end - time.monotonic())))


def bad_certificate(soak):
    S = soak_module(soak)
    t, seconds = soak.injected("badcert", soak.badcert_lengths)
    stem, fault, openssl_says, flag, alert = BAD_CERTS[(t.injected - 1) % len(BAD_CERTS)]
    run = soak.run
    client = run.device_id()
    conf = run.path("broker/mosquitto.conf")
    with open(conf) as f:
        text = f.read()
    pki = pki_dir(text)
    # The certificate's one fault, as openssl (not the device) reads it.
    verdict = certificate_fault(pki, stem)
    if verdict["rsa"][0] != 0 or verdict[stem][0] == 0 or openssl_says not in verdict[stem][1]:
        t.violation("the PKI's %s certificate is not %s one and nothing else (openssl: %r)" % (stem, fault, verdict))
        return
    bad_conf = run.path("broker/mosquitto-%s.conf" % stem)
    with open(bad_conf, "w") as f:
        f.write(re.sub(r"^(certfile|keyfile) (.*)/rsa\.(pem|key)$", r"\1 \2/%s.\3" % stem, text, flags=re.M))
    _pid, argv, cwd = soak.api_double()
    before, why = S.kv_records(run.path("device-root"))
    if before is None:
        t.violation("the store did not read before the fault: %s" % why)
        before = {}
    reboots = sum(1 for line in run.output() if line.startswith("device "))
    device_from = len(run.device_log.lines())
    print("           the cloud presents %s certificate (%s) for %.0f s" % (fault, stem, seconds), flush=True)
    soak.stop_broker()
    soak.broker_log.skip_to_end()
    load = soak.device_load()
    began = time.monotonic()
    soak.start_broker(bad_conf)
    restart_api_double(soak, argv + ["--cert", stem], cwd)
    door_calls(soak, began + seconds)
    time.sleep(max(0.0, began + seconds - time.monotonic()))
    held = time.monotonic() - began
    soak.fault_bounds(t, "badcert", load, held, "%.0f s of %s certificate" % (seconds, fault))
    # What reached the peers meanwhile: TCP connections from the device, and
    # nothing over them (the double's journal is its own since its start).
    fault_lines = soak.broker_log.lines()[soak.broker_log.pos:]
    # mosquitto logs an attempt that fails in the handshake either as a new
    # connection and the OpenSSL error after it, or as one line of its own.
    attempts = sum(1 for l in fault_lines if ("New connection from %s:" % S.DEVICE_IP) in l or
                   ("Client connection from %s failed" % S.DEVICE_IP) in l)
    # Each ended by the device's own alert for the fault (mbedtls's check).
    errors = [l for l in fault_lines if "OpenSSL Error" in l or ("Client connection from %s failed" % S.DEVICE_IP) in l]
    other = [l for l in errors if alert not in l and "unexpected eof" not in l]
    if other:
        t.violation("the broker saw another end of a handshake than the device's %s: %s" % (alert, other[0].strip()))
    sent = [l for l in fault_lines if ("New client connected from %s:" % S.DEVICE_IP) in l or
            (" as %s " % client) in l or ("CONNACK to %s " % S.DEVICE_IP) in l]
    if sent:
        t.violation("the device logged in to a broker with %s certificate: %s" % (fault, sent[0].strip()))
    requests = run.journal()
    if requests:
        t.violation("%d requests reached the API double with %s certificate (the first %s %s)" % (
            len(requests), fault, requests[0]["method"], requests[0]["target"]))
    # The device's own refusals, one line each, naming the certificate's fault.
    refusals = {"broker": 0, "api": 0}
    for line in run.device_log.lines()[device_from:]:
        m = REFUSAL_RE.search(line)
        if not m:
            continue
        host = "broker" if m.group(1).startswith("broker.") else "api"
        refusals[host] += 1
        if not int(m.group(2), 16) & flag:
            t.violation("the device refused %s certificate for another fault: %s" % (fault, line.strip()))
    soak.badcert_seen.append((stem, held, attempts, refusals["broker"], refusals["api"]))
    if refusals["broker"] == 0:
        t.violation("no refusal of the broker's certificate, %s one, in the device's log" % fault)
    # The last attempt may be cut by the restart before the device saw the
    # certificate: one more connection than refusals at most.
    if not attempts - 1 <= refusals["broker"] <= attempts:
        t.violation("%d refusals logged by the device for %d connections to the broker" % (
            refusals["broker"], attempts))
    if attempts > held + 1:
        t.violation("%d connections to the broker in %.0f s (at most one a second and one more)" % (attempts, held))
    # The right certificate again, on each peer's own configuration.
    soak.stop_broker()
    # As after refused logins: the wait after n failures is below n + 6 s
    # (a second's pause before it), one more failure while the broker restarts.
    allowed = S.BROKER_BACK + (refusals["broker"] + 2) + 6
    soak.broker_log.skip_to_end()
    soak.start_broker(conf)
    back = time.monotonic()
    restart_api_double(soak, argv, cwd)
    try:
        soak.broker_log.wait(lambda l: "New client connected" in l and (" as %s " % client) in l, allowed + WAIT,
                             "the device's connection after %s certificate" % fault)
        soak.broker_log.wait(lambda l: ("Received SUBSCRIBE from %s" % client) in l, WAIT,
                             "the device's subscription after %s certificate" % fault)
        recovery = time.monotonic() - back
        t.recovery.append(recovery)
        if recovery > allowed:
            t.violation("the device was back %.1f s after the right certificate (allowed %.0f s: %d refusals)" % (
                recovery, allowed, refusals["broker"]))
        S.wait_until(soak.cloud_subscribed, WAIT, "the cloud's subscription")
        soak.unlock()
        # Pictures reach the API double again (its HTTPS with the right one).
        def stored():
            soak.call()
            return bool(run.cloud_ctl("/ctl/storage/objects"))
        # A call each look: no pause between.
        S.wait_until(stored, max(0.0, back + PICTURE_BACK - time.monotonic()),
                     lambda: "no picture stored within %.0f s of the right certificate" % PICTURE_BACK, every=0)
        soak.badcert_api_back.append(time.monotonic() - back)
    except JourneyFailed as exc:
        t.violation("after %s certificate for %.0f s: %s" % (fault, seconds, exc))
    if sum(1 for line in run.output() if line.startswith("device ")) != reboots:
        t.violation("the device restarted while the cloud presented %s certificate" % fault)
    # The double's journal is new since its restart: no activation in it.
    if activations(run) > 0:
        t.violation("the device enrolled again after %s certificate" % fault)
    soak.activations = activations(run)
    soak.check_store(t, before)


def table_line(soak):
    """The table's line under the scenarios: per certificate the faults, the
    device's connections to the broker and its refusals of each peer, and
    how long after the right certificate a picture was stored again."""
    parts = []
    for stem, fault, _says, _flag, _alert in BAD_CERTS:
        seen = [s for s in soak.badcert_seen if s[0] == stem]
        if seen:
            parts.append("%s %d (%.0f s: %d connections, refused %d broker, %d API)" % (
                fault.split()[-1], len(seen), sum(s[1] for s in seen), sum(s[2] for s in seen),
                sum(s[3] for s in seen), sum(s[4] for s in seen)))
    back = soak.badcert_api_back
    return "wrong certificates: %s; a picture stored again %s after the right one" % (
        ", ".join(parts), "%.0f to %.0f s" % (min(back), max(back)) if back else "never")
