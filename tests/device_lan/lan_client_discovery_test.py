#!/usr/bin/python3
"""The phone-side client's choice of version from discovery: an announcement
of "4.0" whose signature fails is ignored, and no announcement weaker than
the phone's setting is followed. Rows of announcements in the order heard."""
import hashlib
import hmac
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "appsim"))
import lan_client as lc  # noqa: E402

KEY = bytes(range(16))


def announce(version, key=KEY, tamper=False):
    text = json.dumps({"ip": "192.0.2.20", "gwId": "own1", "version": version, "n": 7}, separators=(",", ":"))
    if key is not None:
        sig = hmac.new(key, text.encode(), hashlib.sha256).hexdigest()[:32]
        text = text[:-1] + ',"sig":"%s"}' % sig
    if tamper:
        text = text.replace("192.0.2.20", "192.0.2.66")
    msg = json.loads(text)
    msg["_signed"] = lc.discovery_signed(KEY, text)
    return msg


class Heard(lc.Discovery):
    def __init__(self, msgs):
        self.msgs = list(msgs)

    def message(self, timeout):
        return self.msgs.pop(0) if self.msgs else None


ROWS = [
    ("signed 4.0 followed", "4.0", [announce("4.0")], "4.0"),
    ("4.0 under another key ignored", "4.0", [announce("4.0", key=bytes(16))], None),
    ("4.0 unsigned ignored", "4.0", [announce("4.0", key=None)], None),
    ("4.0 with its address changed ignored", "4.0", [announce("4.0", tamper=True)], None),
    ("a spoofed 3.3 below the setting ignored", "4.0", [announce("3.3", key=None), announce("4.0")], "4.0"),
    ("a spoofed 3.1 below the setting ignored", "4.0", [announce("3.1", key=None)], None),
    ("3.3 allowed by the setting", "3.3", [announce("3.3", key=None)], "3.3"),
    ("a forged 4.0 then the device's 3.1 under setting 3.1", "3.1",
     [announce("4.0", key=bytes(16)), announce("3.1", key=None)], "3.1"),
]

failed = 0
for name, least, heard, want in ROWS:
    got = Heard(heard).version(least, 1.0)
    ok = got == want
    failed += 0 if ok else 1
    print(("ok %s" % name) if ok else ("FAIL %s: %r, not %r" % (name, got, want)), flush=True)
ok = lc.discovery_signed(KEY, '{"a":1,"sig":"' + "0" * 32 + '"}') is False
print("ok a zero signature" if ok else "FAIL a zero signature", flush=True)
sys.exit(1 if failed or not ok else 0)
