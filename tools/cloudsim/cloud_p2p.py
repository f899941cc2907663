#!/usr/bin/python3
"""The P2P configuration and password calls of the API double, as a plugin of
cloudsrv.py ("--plugin api --plugin p2p", api first). Standard library only;
nothing is shared with the device code.

State (fixture key "p2p", /ctl/state/p2p):
  "config"       the answer of "ravu.device.ipc.p2p.config.get" 2.0 (default:
                 type 4 with a full set of members)
  "config_fail"  that many configuration calls fail first
  "passwd_fail"  that many "ravu.device.ipc.password.update" 1.0 calls fail first
  "passwords"    every password the cloud accepted, in order (the journal the
                 phone app's view is taken from); kept in DIR/p2p_state.json and
                 read back at start, as the device keeps its password over a
                 restart of the cloud and asks for no new one; a reset of the
                 server removes it
  "config_calls", "passwd_calls"  counts of calls
"""

import json
import os
import sys

DEFAULT_CONFIG = {
    "type": 4,
    "p2pId": "p2pid-0001,license-7",
    "initStr": "INITSTR0123456789abcdef",
    "crcKey": "crc0123",
    "p2pKey": "p2pkey0123456789",
    "wakeupServerKey": "wakeKey0123",
    "wakeupServerList": ["wake1.test", "wake2.test", "wake3.test"],
}


def register(srv):
    saved = os.path.join(srv.dir, "p2p_state.json")

    def state():
        return srv.state("p2p")

    def save(st):
        tmp = saved + ".tmp"
        with open(os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            json.dump({"passwords": st.get("passwords", [])}, f)
        os.rename(tmp, saved)

    def take_failure(st, key):
        left = int(st.get(key, 0))
        if left > 0:
            st[key] = left - 1
            return True
        return False

    def config(_ctx):
        st = state()
        st["config_calls"] = st.get("config_calls", 0) + 1
        if take_failure(st, "config_fail"):
            return ("P2P_CONFIG_UNAVAILABLE", "scripted failure")
        return st.get("config", DEFAULT_CONFIG)

    def password(ctx):
        st = state()
        st["passwd_calls"] = st.get("passwd_calls", 0) + 1
        if take_failure(st, "passwd_fail"):
            return ("PASSWORD_UPDATE_FAILED", "scripted failure")
        body = ctx.get("body") or {}
        with srv.lock:
            st.setdefault("passwords", []).append(body.get("password"))
            save(st)
        return True

    def forget():
        try:
            os.remove(saved)
        except FileNotFoundError:
            pass

    srv.on_reset(forget)
    if os.path.exists(saved):
        try:
            with open(saved) as f:
                kept = json.load(f)
            state()["passwords"] = [p for p in kept["passwords"] if isinstance(p, str)]
        except (OSError, ValueError, KeyError, TypeError) as exc:
            print("cloud_p2p: %s unreadable (%s); no password is known" % (saved, exc), file=sys.stderr, flush=True)

    api = srv.plugin("api")
    api.api("ravu.device.ipc.p2p.config.get", "2.0", config)
    api.api("ravu.device.ipc.password.update", "1.0", password)
