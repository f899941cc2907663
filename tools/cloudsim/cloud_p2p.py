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
                 phone app's view is taken from)
  "config_calls", "passwd_calls"  counts of calls
"""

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
    def state():
        return srv.state("p2p")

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
        st.setdefault("passwords", []).append(body.get("password"))
        return True

    api = srv.plugin("api")
    api.api("ravu.device.ipc.p2p.config.get", "2.0", config)
    api.api("ravu.device.ipc.password.update", "1.0", password)
