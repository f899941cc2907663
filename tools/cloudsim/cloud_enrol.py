"""Activation flow of the local cloud: a plugin of cloudsrv.py loaded after
the "api" plugin (--plugin api --plugin enrol), overriding its handlers of
the address lookup and the activation through the api plugin's registry.

State (fixture key "enrol", /ctl/state/enrol):
  token, region     the binding token the phone app handed over (checked
                    against "other" of "ravu.device.config.get" 4.1)
  stat              "registered" (factory) or "activated"
  drop              a member left out of the next activation results
  activations       uuids activated so far
The api plugin's state gives identity, issued (devId, secKey, localKey,
schemaId, schema) and urls (the six addresses, stdTimeZone, dstIntervals).

Once activated, requests keyed with the auth key are refused except the
lookup and a repeated activation (after a power cut the device activates
again); requests keyed with secKey and carrying devId are accepted.

The state lives in DIR/enrol_state.json, so a restarted device process
meets the same cloud; a reset of the server removes it. At start the
broker's password entry of the issued devId, hex(md5(secKey))[8:24], is
written to DIR/broker_users.txt as "devId password", for the broker started
after it.

Standard library only; nothing is shared with the device code.
"""
import hashlib
import json
import os

_srv = None
_api = None


def _st():
    return _srv.state("enrol")


def _state_path():
    return os.path.join(_srv.dir, "enrol_state.json")


def _save():
    st = _st()
    tmp = _state_path() + ".tmp"
    with open(tmp, "w") as f:
        json.dump({"stat": st.get("stat", "registered"), "activations": st.get("activations", [])}, f)
    os.rename(tmp, _state_path())


def _forget():
    try:
        os.remove(_state_path())
    except FileNotFoundError:
        pass


def broker_password(sec_key):
    return hashlib.md5(sec_key.encode()).hexdigest()[8:24]


def _write_broker_entry():
    issued = _srv.state("api").get("issued", {})
    if not issued.get("devId") or not issued.get("secKey"):
        return
    with open(os.path.join(_srv.dir, "broker_users.txt"), "w") as f:
        f.write("%s %s\n" % (issued["devId"], broker_password(issued["secKey"])))


def _urls(ctx):
    u = ctx["state"].get("urls", {})
    return {k: u[k] for k in ("httpUrl", "httpsUrl", "httpsPSKUrl", "mqttsUrl", "mqttUrl", "mediaMqttUrl",
                              "stdTimeZone", "dstIntervals") if k in u}


def _config_get(ctx):
    st = _st()
    try:
        other = json.loads(ctx["params"].get("other", ""))
    except ValueError:
        return ("PARAM_ILLEGAL", "other is not JSON")
    if not isinstance(other, dict) or set(other) != {"token", "region"}:
        return ("PARAM_ILLEGAL", "other must hold token and region")
    if other["token"] != st.get("token") or other["region"] != st.get("region"):
        return ("TOKEN_INVALID", "unknown binding token")
    return _urls(ctx)


def _active(ctx):
    st = _st()
    identity = ctx["state"].get("identity", {})
    if ctx["params"].get("uuid") != identity.get("uuid"):
        return ("DEV_ID_ILLEGAL", "unknown device")
    i = ctx["state"].get("issued", {})
    result = {"devId": i.get("devId"), "secKey": i.get("secKey"), "localKey": i.get("localKey"),
              "schemaId": i.get("schemaId", "s1"), "schema": i.get("schema", "[]"),
              "skillResult": {"p2pId": i.get("p2pId", "p2p-1")}}
    drop = st.get("drop")
    if drop:
        result.pop(drop, None)
        return result
    st["stat"] = "activated"
    st.setdefault("activations", []).append(identity.get("uuid"))
    _save()
    _announce(ctx)
    return result


ANNOUNCED_FILE = "announced_pv"


def _announce(ctx):
    """The MQTT codec version the activation announced ("protocolVer"), for the
    MQTT cloud double and the page's server (mqtt_cloud.py --announced)."""
    body = ctx.get("body")
    pv = body.get("protocolVer") if isinstance(body, dict) else None
    if isinstance(pv, str) and pv in ("2.1", "2.2"):
        path = os.path.join(_srv.dir, ANNOUNCED_FILE)
        with open(path + ".tmp", "w") as f:
            f.write(pv + "\n")
        os.replace(path + ".tmp", path)


# Reachable under the auth key after activation.
_AUTH_KEY_APIS = ("ravu.device.config.get", "ravu.device.active")


def _wrap_check(check):
    def checked(req, st):
        ok, notes, key, params, body = check(req, st)
        if ok and notes.get("key") == "authKey" and _st().get("stat") == "activated" \
                and params.get("a") not in _AUTH_KEY_APIS:
            notes["checks"]["activated_key"] = False
            notes["ok"] = ok = False
        return ok, notes, key, params, body
    return checked


def register(srv):
    global _srv, _api
    _srv = srv
    _api = srv.plugin("api")
    st = _st()
    st.setdefault("stat", "registered")
    if os.path.exists(_state_path()):
        with open(_state_path()) as f:
            st.update(json.load(f))
    _write_broker_entry()
    _srv.on_reset(_forget)
    _api.api("ravu.device.config.get", "4.1", _config_get)
    _api.api("ravu.device.active", "4.1", _active)
    _api._check_request = _wrap_check(_api._check_request)
