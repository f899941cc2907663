#!/usr/bin/python3
"""The cloud's signed, AES-encrypted HTTP API ("/d.json"), as a plugin of
cloudsrv.py ("--plugin api"). Standard library and python3-cryptography;
nothing is shared with the device code.

Every POST /d.json (both listeners) is checked and the results are noted in
its journal entry under "api":
  - the raw query: keys in strictly ascending byte order, "sign" last, no
    duplicates, et=1, "a" and "t" present;
  - the key: "uuid" -> the identity's authKey, "devId" -> the issued secKey;
  - sign = MD5 of each "k=v||" plus the whole key, 32 lower-case hex digits;
  - the body: "data=" + upper-case hex of AES-128-ECB (first 16 bytes of the
    key, zero-padded), whole blocks, strict PKCS#7, a UTF-8 JSON object whose
    last member is "t" equal to the URL's "t".
A failed check is answered success:false, errorCode "signature error".

Answers: the plain object {"success", "result" | "errorCode"/"errorMsg", "t"};
encrypted: {"result": Base64(AES-ECB(key16, PKCS#7(plain))), "t",
"sign": MD5("result=" + text + "||t=" + T + "||" + key) hex digits 8..23};
plain form {"e": false, ...}.

State (fixture key "api", /ctl/state/api): identity {uuid, authKey,
productKey}; issued {devId, secKey, localKey, schemaId, schema, p2pId}; urls
{httpUrl, httpsUrl, httpsPSKUrl, mqttsUrl, mqttUrl, mediaMqttUrl, stdTimeZone,
dstIntervals}; results {"<api> <version>": result} overriding the handlers;
clock {"mode": "real"|"fixed"|"offset", "value": N}.

Control: /ctl/api/counts (per "<api> <version>"), /ctl/api/fault
{"api" (absent: any), "times" (default 1, 0 = until reset), "kind", ...}:
kinds error (errorCode, errorMsg), plain, sign_bad, sign_full32,
sign_near (near: a near_miss.py kind), no_t, no_sign, no_result, wrong_key,
not_json, bad_b64, bad_blocks, success_no_result, t (value); any fault may also carry "framing",
"chunk_sizes", "faults" (the server's transport faults), "headers" (more
answer header fields) and "pad_to" (the answer body padded to that many bytes
with a "pad" member).

Handlers: srv.plugin("api").api(name, version, fn); fn(ctx) returns a result
or (errorCode, errorMsg); ctx has params, keyed ("uuid"/"devId"), body, state.

Vectors: cloud_api.py vector --api A [--ver V] (--uuid U|--devid D)
[--other O] --t T --key K [--body JSON] prints the query and the "data=" text.
"""

import argparse
import base64
import hashlib
import json
import re
import sys
import time
from collections import OrderedDict

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from near_miss import near_miss

HANDLERS = {}
_srv = None


# ---- the cloud's crypto ----
def key16(key):
    raw = key.encode()[:16]
    return raw + b"\0" * (16 - len(raw))


def aes_ecb(key, data, encrypt):
    c = Cipher(algorithms.AES(key16(key)), modes.ECB())
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def pkcs7(data):
    n = 16 - len(data) % 16
    return data + bytes([n]) * n


def unpkcs7(data):
    if not data or len(data) % 16:
        raise ValueError("not whole blocks")
    n = data[-1]
    if n < 1 or n > 16 or data[-n:] != bytes([n]) * n:
        raise ValueError("bad padding")
    return data[:-n]


def request_sign(pairs, key):
    text = "".join("%s=%s||" % (k, v) for k, v in pairs) + key
    return hashlib.md5(text.encode()).hexdigest()


def answer_sign(result_text, t, key):
    text = "result=%s||t=%d||%s" % (result_text, t, key)
    return hashlib.md5(text.encode()).hexdigest()[8:24]


def request_parts(api_name, ver, uuid, devid, other, t, key, body):
    """The query and the "data=" text the device must send."""
    pairs = [["a", api_name]]
    if devid is not None:
        pairs.append(["devId", devid])
    pairs.append(["et", "1"])
    if other is not None:
        pairs.append(["other", other])
    pairs.append(["t", str(t)])
    if uuid is not None:
        pairs.append(["uuid", uuid])
    if ver is not None:
        pairs.append(["v", ver])
    pairs.sort(key=lambda p: p[0].encode())
    query = "".join("%s=%s&" % (k, v) for k, v in pairs) + "sign=" + request_sign(pairs, key)
    if body is None or re.fullmatch(r"\{\s*\}", body):
        plain = '{"t":%d}' % t
    else:
        plain = body[:-1] + ',"t":%d}' % t
    data = "data=" + aes_ecb(key, pkcs7(plain.encode()), True).hex().upper()
    return query, data, plain


# ---- the plugin ----
def api(name, version, fn):
    """A handler for one API and version (None: called without one)."""
    HANDLERS[(name, version or "")] = fn


def _state():
    return _srv.state("api")


def _now(st):
    clock = st.get("clock", {})
    mode = clock.get("mode", "real")
    if mode == "fixed":
        return int(clock.get("value", 0))
    return int(time.time()) + (int(clock.get("value", 0)) if mode == "offset" else 0)


def _check_request(req, st):
    """(ok, notes, key, params, body) of one request."""
    notes = {"checks": {}}
    checks = notes["checks"]
    pairs = req.query
    keys = [k for k, _ in pairs]
    params = dict(pairs)
    notes["a"] = params.get("a")
    notes["v"] = params.get("v")
    order_ok = bool(keys) and keys[-1] == "sign" and len(set(keys)) == len(keys)
    order_ok = order_ok and all(a.encode() < b.encode() for a, b in zip(keys[:-1], keys[1:-1]))
    checks["order"] = order_ok
    checks["params"] = params.get("et") == "1" and "a" in params and "t" in params
    identity = st.get("identity", {})
    issued = st.get("issued", {})
    key = None
    if "uuid" in params and "devId" not in params:
        if params["uuid"] == identity.get("uuid"):
            key, notes["key"] = identity.get("authKey"), "authKey"
    elif "devId" in params and "uuid" not in params:
        if params["devId"] == issued.get("devId"):
            key, notes["key"] = issued.get("secKey"), "secKey"
    checks["key"] = key is not None
    signed = [[k, v] for k, v in pairs if k != "sign"]
    checks["sign"] = key is not None and params.get("sign") == request_sign(signed, key)
    body = None
    checks["body"] = False
    raw = req.body.decode("latin-1")
    if key is not None and raw.startswith("data="):
        hexed = raw[5:]
        if re.fullmatch(r"(?:[0-9A-F]{32})+", hexed):
            try:
                plain = unpkcs7(aes_ecb(key, bytes.fromhex(hexed), False)).decode("utf-8")
                body = json.loads(plain, object_pairs_hook=lambda p: OrderedDict(p))
                notes["body_text"] = plain
                last = list(body.items())[-1] if isinstance(body, dict) and body else None
                checks["body"] = last is not None and last[0] == "t" and str(last[1]) == params.get("t")
            except (ValueError, UnicodeDecodeError) as e:
                notes["body_error"] = str(e)
    if body is not None:
        notes["body"] = body
    ok = all(checks.values())
    notes["ok"] = ok
    return ok, notes, key, params, body


def _take_fault(st, name):
    for fault in st.get("faults", []):
        if fault.get("api") not in (None, name):
            continue
        times = int(fault.get("times", 1))
        if times and fault.get("used", 0) >= times:
            continue
        fault["used"] = fault.get("used", 0) + 1
        return fault
    return None


def _answer(plain, key, t, fault):
    kind = (fault or {}).get("kind")
    if kind == "plain" or key is None:
        env = OrderedDict([("e", False)])
        env.update(plain)
    else:
        text = json.dumps(plain, separators=(",", ":"))
        ct_key = "wrong-key-000000" if kind == "wrong_key" else key
        if kind == "not_json":
            text = "this is not json"
        ct = aes_ecb(ct_key, pkcs7(text.encode()), True)
        if kind == "bad_blocks":
            ct = ct[:-3]
        result = base64.b64encode(ct).decode()
        if kind == "bad_b64":
            result = "!!" + result[2:]
        sign = answer_sign(result, t, ct_key)
        if kind == "sign_bad":
            sign = ("0" if sign[0] != "0" else "1") + sign[1:]
        if kind == "sign_near":
            sign = near_miss(sign, fault["near"])
        if kind == "sign_full32":
            sign = hashlib.md5(("result=%s||t=%d||%s" % (result, t, key)).encode()).hexdigest()
        env = OrderedDict([("result", result), ("t", t), ("sign", sign)])
        for member in ("t", "sign", "result"):
            if kind == "no_" + member:
                del env[member]
    answer = {"status": 200, "headers": [["Content-Type", "application/json;charset=UTF-8"]]}
    body = json.dumps(env, separators=(",", ":"))
    pad_to = int((fault or {}).get("pad_to", 0))
    if pad_to:
        env["pad"] = ""
        fill = pad_to - len(json.dumps(env, separators=(",", ":")))
        env["pad"] = "x" * max(fill, 0)
        body = json.dumps(env, separators=(",", ":"))
    answer["body_text"] = body
    for field in ("framing", "chunk_sizes", "faults"):
        if fault and field in fault:
            answer[field] = fault[field]
    if fault and "headers" in fault:
        answer["headers"] += [list(h) for h in fault["headers"]]
    return answer


def _route(req):
    st = _state()
    with _srv.lock:
        ok, notes, key, params, body = _check_request(req, st)
        name = params.get("a", "")
        ver = params.get("v")
        counter = "%s %s" % (name, ver or "")
        counts = st.setdefault("counts", {})
        counts[counter] = counts.get(counter, 0) + 1
        fault = _take_fault(st, name)
        t = _now(st)
        if fault and fault.get("kind") == "t":
            t = int(fault.get("value", t))
        if not ok:
            plain = OrderedDict([("success", False), ("errorCode", "signature error"),
                                 ("errorMsg", "request check failed"), ("t", t)])
        elif fault and fault.get("kind") == "error":
            plain = OrderedDict([("success", False), ("errorCode", fault.get("errorCode", "UNKNOWN"))])
            if "errorMsg" in fault:
                plain["errorMsg"] = fault["errorMsg"]
            plain["t"] = t
        else:
            results = st.get("results", {})
            if counter in results:
                out = results[counter]
            else:
                fn = HANDLERS.get((name, ver or ""))
                ctx = {"params": params, "keyed": notes.get("key"), "body": body, "state": st, "req": req}
                out = fn(ctx) if fn else ("API_OR_API_VERSION_WRONG", "no such api")
            if isinstance(out, tuple):
                plain = OrderedDict([("success", False), ("errorCode", out[0]), ("errorMsg", out[1]), ("t", t)])
            elif fault and fault.get("kind") == "success_no_result":
                plain = OrderedDict([("success", True), ("t", t)])
            else:
                plain = OrderedDict([("success", True), ("result", out), ("t", t)])
        notes["answer"] = plain
    _srv.note(req, {"api": notes})
    return _answer(plain, key, t, fault)


def _default_handlers():
    def urls(ctx):
        u = ctx["state"].get("urls", {})
        return {k: u[k] for k in ("httpUrl", "httpsUrl", "httpsPSKUrl", "mqttsUrl", "mqttUrl", "mediaMqttUrl",
                                  "stdTimeZone", "dstIntervals") if k in u}

    def active(ctx):
        i = ctx["state"].get("issued", {})
        return {"devId": i.get("devId"), "secKey": i.get("secKey"), "localKey": i.get("localKey"),
                "schemaId": i.get("schemaId", "s1"), "schema": i.get("schema", "[]"),
                "skillResult": {"p2pId": i.get("p2pId", "p2p-1")}}

    def ok(_ctx):
        return True

    # A cloud that holds no schedule answers the count as the real one does
    # (the "jobs" plugin answers from its state instead).
    api("ravu.device.timer.count", "4.0", lambda _ctx: {"lastFetchTime": 0, "count": 0})
    api("ravu.device.timer.get", "4.0", lambda _ctx: {"timers": []})
    api("ravu.device.config.get", "4.1", urls)
    api("ravu.device.region.config.get", "1.0", urls)
    api("ravu.device.active", "4.1", active)
    for name, ver in (
            ("ravu.device.reset", "4.0"),
            ("ravu.device.upgrade.get", "4.2"), ("ravu.device.upgrade.status.update", "4.1"),
            ("ravu.device.versions.update", "4.1"), ("ravu.device.dynamic.config.get", "1.0"),
            ("ravu.device.dynamic.config.ack", "1.0"), ("vorn.online.debug.log", None),
            ("ravu.device.upgrade.silent.get", "4.2"), ("ravu.device.skill.update", "1.0"),
            ("ravu.device.storage.config.get", "1.0"), ("ravu.device.storage.config.get", "2.0"),
            ("ravu.device.storage.config.get", "3.0"), ("ravu.device.timer.log.upload", "1.0"),
            ("ravu.device.construction.config.upload", "1.0"), ("ravu.device.delete.status.get", "1.0"),
            ("ravu.device.property.save", "1.0"), ("ravu.device.domain.certificate.get", "1.0"),
            ("ravu.device.ipc.storage.secret.get", "1.0"), ("ravu.device.token.create", "1.0"),
            ("ravu.device.restriction.config.get", "1.0"), ("ravu.device.ipc.storage.config.get", "1.0"),
            ("ravu.device.ipc.p2p.config.get", "2.0"), ("ravu.device.ipc.password.update", "1.0"),
            ("ravu.device.ipc.media.storage.notify.upload.start", "1.0"),
            ("ravu.device.ipc.media.storage.notify.upload.stop", "1.0"),
            ("ravu.device.ipc.media.storage.report.event", "1.0"), ("ravu.device.ai.config.get", "1.0"),
            ("ravu.device.ai.config.get", "2.0"), ("ravu.device.ai.detect.result.report", "1.0"),
            ("ravu.device.ipc.memory.point.add", "2.0"), ("ravu.device.ipc.memory.point.delete", "1.0"),
            ("ravu.device.ipc.memory.point.list", "1.0"), ("ravu.device.ai.face.aquaintance.sample.get", "2.0"),
            ("ravu.device.ai.face.report", "2.0"), ("ravu.device.ai.face.new.stranger.report", "2.0"),
            ("ravu.device.log.report", "1.0")):
        api(name, ver, ok)


def register(srv):
    global _srv
    _srv = srv
    _default_handlers()
    srv.route("POST", "/d.json", _route)

    def counts(_data, _query):
        with srv.lock:
            return dict(srv.state("api").get("counts", {}))

    def fault(data, _query):
        with srv.lock:
            srv.state("api").setdefault("faults", []).append(dict(data or {}))
            return {"ok": True}

    srv.ctl("api", "counts", counts)
    srv.ctl("api", "fault", fault)


def main():
    p = argparse.ArgumentParser(description="cloud API vectors")
    sub = p.add_subparsers(dest="cmd", required=True)
    v = sub.add_parser("vector")
    v.add_argument("--api", required=True)
    v.add_argument("--ver")
    who = v.add_mutually_exclusive_group(required=True)
    who.add_argument("--uuid")
    who.add_argument("--devid")
    v.add_argument("--other")
    v.add_argument("--t", type=int, required=True)
    v.add_argument("--key", required=True)
    v.add_argument("--body")
    args = p.parse_args()
    query, data, _plain = request_parts(args.api, args.ver, args.uuid, args.devid, args.other, args.t,
                                        args.key, args.body)
    sys.stdout.write(query + "\n" + data + "\n")


if __name__ == "__main__":
    main()
