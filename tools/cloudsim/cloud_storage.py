#!/usr/bin/python3
"""The object store and the AI-detection server of the tests, as a plugin of
cloudsrv.py ("--plugin api --plugin storage", api first). Standard library,
python3-cryptography and Debian's python3-botocore; nothing is shared with
the device code.

Store requests are told apart by Host and checked against the storage
fixture of their provider; a failed check answers 403 and notes why in the
journal ("storage": {"ok", "why", ...}):
  - "<bucket>.s3.storage.test" (PUT): exactly the signed headers content-type,
    host, x-amz-content-sha256 (UNSIGNED-PAYLOAD), x-amz-date (within 15
    minutes), x-amz-security-token (the fixture's); the credential scope and
    SignedHeaders of Authorization; then botocore's S3SigV4Auth rebuilds the
    canonical request, string to sign and signature from the received headers,
    compared in constant time.
  - "<bucket>.oss.storage.test" (PUT, or POST ?append&position=N): Date in
    RFC 1123 GMT within 15 minutes, x-oss-security-token, and "OSS ak:sig"
    recomputed from the published V1 algorithm with hmac/sha1/base64; an
    append must start where the object ends.
  - "<account>.blob.storage.test" (PUT /<bucket>/...): the query is the
    shared-access token issued, and with an "sv=" in it x-ms-version equals it
    and x-ms-blob-type is BlockBlob.
  - "ai.storage.test" (POST /ai/...): the headers gw_id, sign_method, t, sign,
    SessionId and detect_type are noted; a post signed "HMAC-SHA256" is
    checked (_ai_check: the signature under the issued secKey, "pic" with a
    body or "pic_stop" without, the SessionId last given). The answer is the
    next of state "ai"."script" (a list), else "ai"."answer" (JSON), chunked
    when "ai"."chunked", with another Content-Length when "ai"."announce".
    The API double answers "ravu.device.ai.config.get" 2.0 ("Ai"; state
    "ai_config"."mode" expired|long|none) and journals
    "ravu.device.ai.detect.result.report" 1.0.

State (fixture key "storage", /ctl/state/storage): "use" (the provider the
configuration answer names), "stores" {provider: {ak, sk, token, bucket,
endpoint, region, expiration, mode}}, "paths" (pathConfig), "video_time",
"msg_type", "answer_set" (members merged into the configuration answer),
"answer_drop" (members removed), "restriction", "encryptKey" (null: absent),
"status" (of accepted uploads), "put_faults" (a list; the first entry that
matches a PUT by "seq" (1 for the first PUT) or by "prefix" of its object
path is used "times" times (default 1): "status" answers that status and
stores nothing, "reset" or "cut_after" N break the answer and store nothing,
"delay_ms" stores and answers late, "hold_ms" as long as the server may),
"start_script" (answers of the
cloud-storage group start, taken in order; then "start_answer", by default
{"needUpdate": 0}; an answer {"error": CODE} is that error), "get_skew" (seconds added to the double's
clock when it judges a presigned GET of /detect...), "ai", "cert" {"fail": N failed fetches,
"mode": ok|nodata|bad_b64}, "ca" (1 or 2: the CA the store serves and the
certificate API hands out).

Control: /ctl/storage/rotate {"ca": N} switches the store's certificate;
/ctl/storage/gate {"hold": true} keeps every store write (PUT or append)
waiting before it is handled until {"hold": false}, and answers {"hold",
"waiting"} (GET: the same without a change; clear opens it). Each store
write notes "arrived" and "answered" (epoch seconds, the planned answer time
with a delay or hold) in its journal entry;
/ctl/storage/objects lists what was stored {"<host><path>": {size, sha256,
b64}}; /ctl/storage/check_s3 and check_oss (JSON of a request) give the
checkers' verdict for golden tests. Command line: cloud_storage.py sign-s3 /
sign-oss JSON prints the headers the independent signers make; check-url JSON
gives the verdict on a presigned snapshot URL (check_presigned).
"""

import base64
import datetime
import email.utils
import hashlib
import hmac
import json
import os
import sys
import threading
import time

_srv = None
_objects = {}
_gate = threading.Condition()
_gate_state = {"hold": False, "waiting": 0}

STORE_NAMES = ("*.s3.storage.test", "*.oss.storage.test", "*.blob.storage.test", "ai.storage.test")
S3_SIGNED = "content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token"
SKEW = 15 * 60

DEFAULT_STATE = {
    "use": "s3",
    "stores": {
        "s3": {"ak": "AKIDS3TEST0001", "sk": "s3-secret-key/0001", "token": "s3-session-token+0001==",
               "bucket": "cam-bucket", "endpoint": "s3.storage.test", "region": "eu-test-1",
               "expiration": "2099-01-01T00:00:00Z", "mode": "Save"},
        "oss": {"ak": "OSSAK0001", "sk": "oss-secret-0001", "token": "oss-sts-token-0001",
                "bucket": "cam-oss", "endpoint": "oss.storage.test", "region": "oss-test-1",
                "expiration": "2099-01-01T00:00:00Z", "mode": "Save"},
        "azure": {"ak": "camacct", "sk": "unused", "token": "?sv=2020-08-04&ss=b&sig=c2FzLXNpZw%3D%3D",
                  "bucket": "cam-container", "endpoint": ".blob.storage.test", "region": "az-test",
                  "expiration": "2099-01-01T00:00:00Z", "mode": "Save"},
    },
    "paths": {"mediaStor": "/media", "log": "/log", "detect": "/detect"},
    "video_time": 600,
    "msg_type": 2,
    "answer_set": {},
    "answer_drop": [],
    "restriction": {"storage": {"mtu": 1400}},
    "encryptKey": "picKey0123456789",
    "status": 200,
    "ai": {"answer": {"result": {"objects": 1}}, "chunked": False},
    "cert": {"fail": 0, "mode": "ok"},
    "ca": 1,
}


def _state():
    st = _srv.state("storage")
    for k, v in DEFAULT_STATE.items():
        st.setdefault(k, json.loads(json.dumps(v)))
    return st


# ---- independent checkers ----
def s3_expected(method, host, path, headers, store):
    """botocore's canonical request, string to sign and signature for a request."""
    from botocore.auth import S3SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials

    signed = {k: headers[k] for k in S3_SIGNED.split(";") if k != "host"}
    signed["host"] = host
    request = AWSRequest(method=method, url="https://%s%s" % (host, path), headers=signed)
    request.context["timestamp"] = headers["x-amz-date"]
    request.context["payload_signing_enabled"] = False
    auth = S3SigV4Auth(Credentials(store["ak"], store["sk"], store["token"]), "s3", store["region"])
    canonical = auth.canonical_request(request)
    to_sign = auth.string_to_sign(request, canonical)
    return canonical, to_sign, auth.signature(to_sign, request)


def oss_signature(method, bucket, path, query, headers, sk):
    """The published OSS V1 algorithm: HMAC-SHA1 over the canonical text, Base64."""
    oss_headers = sorted((k.lower(), v.strip()) for k, v in headers.items() if k.lower().startswith("x-oss-"))
    resource = "/%s%s" % (bucket, path)
    subs = sorted(query)
    if subs:
        resource += "?" + "&".join(k if v == "" else "%s=%s" % (k, v) for k, v in subs)
    text = "%s\n%s\n%s\n%s\n%s%s" % (method, headers.get("content-md5", ""), headers.get("content-type", ""),
                                     headers.get("date", ""), "".join("%s:%s\n" % h for h in oss_headers),
                                     resource)
    return base64.b64encode(hmac.new(sk.encode(), text.encode(), hashlib.sha1).digest()).decode()


def _within(when):
    return abs(when - time.time()) <= SKEW


def check_s3(method, host, path, query, headers, store):
    if host != "%s.%s" % (store["bucket"], store["endpoint"]):
        return "host"
    if query:
        return "query"
    auth = headers.get("authorization", "")
    if headers.get("x-amz-content-sha256") != "UNSIGNED-PAYLOAD":
        return "payload"
    if headers.get("x-amz-security-token") != store["token"]:
        return "token"
    if any(k not in headers for k in ("content-type", "x-amz-date")):
        return "headers"
    try:
        when = datetime.datetime.strptime(headers["x-amz-date"], "%Y%m%dT%H%M%SZ")
    except ValueError:
        return "date"
    if not _within(when.replace(tzinfo=datetime.timezone.utc).timestamp()):
        return "date skew"
    scope = "%s/%s/%s/s3/aws4_request" % (store["ak"], headers["x-amz-date"][:8], store["region"])
    prefix = "AWS4-HMAC-SHA256 Credential=%s,SignedHeaders=%s,Signature=" % (scope, S3_SIGNED)
    if not auth.startswith(prefix):
        return "authorization"
    _, _, sig = s3_expected(method, host, path, headers, store)
    if not hmac.compare_digest(sig, auth[len(prefix):]):
        return "signature"
    return None


def check_oss(method, host, path, query, headers, store):
    if host != "%s.%s" % (store["bucket"], store["endpoint"]):
        return "host"
    if headers.get("x-oss-security-token") != store["token"]:
        return "token"
    try:
        when = email.utils.parsedate_to_datetime(headers.get("date", ""))
    except (TypeError, ValueError):
        return "date"
    if not headers.get("date", "").endswith(" GMT") or not _within(when.timestamp()):
        return "date skew"
    want = "OSS %s:%s" % (store["ak"], oss_signature(method, store["bucket"], path, query, headers, store["sk"]))
    if not hmac.compare_digest(want, headers.get("authorization", "")):
        return "signature"
    return None


def check_azure(method, host, path, query_text, headers, store):
    if host != "%s%s" % (store["ak"], store["endpoint"]) or not path.startswith("/%s/" % store["bucket"]):
        return "host"
    if method != "PUT":
        return "method"
    if "?" + query_text != store["token"]:
        return "token"
    pairs = dict(p.partition("=")[::2] for p in store["token"].lstrip("?").split("&"))
    if "sv" in pairs:
        if headers.get("x-ms-version") != pairs["sv"]:
            return "version"
        if headers.get("x-ms-blob-type") != "BlockBlob":
            return "blob type"
    return None


def check_presigned(url, store, provider, now):
    """A presigned 60-second GET URL as the phone fetches it: botocore's
    S3SigV4QueryAuth for "s3", the OSS V1 query signature with hmac/sha1,
    the stored token for "azure". None when it is good, else why not."""
    import urllib.parse
    parts = urllib.parse.urlsplit(url)
    pairs = urllib.parse.parse_qsl(parts.query, keep_blank_values=True)
    q = dict(pairs)
    if parts.scheme != "https":
        return "scheme"
    if provider == "azure":
        if parts.netloc != "%s%s" % (store["ak"], store["endpoint"]):
            return "host"
        want = "https://%s%s/%s%s%s&v=1.0&bucket=%s&typath=%s" % (
            store["ak"], store["endpoint"], store["bucket"], store["object"], store["token"], store["bucket"],
            store["object"])
        return None if hmac.compare_digest(url, want) else "token"
    if parts.netloc != "%s.%s" % (store["bucket"], store["endpoint"]):
        return "host"
    if q.get("bucket") != store["bucket"] or q.get("v") != "1.0":
        return "members"
    if provider == "s3":
        from botocore.auth import S3SigV4QueryAuth
        from botocore.awsrequest import AWSRequest
        from botocore.credentials import Credentials
        if q.get("X-Amz-Expires") != "60" or q.get("X-Amz-Security-Token") != store["token"]:
            return "expires or token"
        amz = q.get("X-Amz-Date", "")
        scope = "%s/%s/%s/s3/aws4_request" % (store["ak"], amz[:8], store["region"])
        if q.get("X-Amz-Credential") != scope or q.get("X-Amz-SignedHeaders") != "host":
            return "scope"
        try:
            when = datetime.datetime.strptime(amz, "%Y%m%dT%H%M%SZ").replace(tzinfo=datetime.timezone.utc)
        except ValueError:
            return "date"
        if not 0 <= now - when.timestamp() <= 60:
            return "expired"
        request = AWSRequest(method="GET", url="https://%s%s?%s" % (
            parts.netloc, parts.path, urllib.parse.urlencode({"bucket": q["bucket"], "v": q["v"]})))
        request.context["timestamp"] = amz
        auth = S3SigV4QueryAuth(Credentials(store["ak"], store["sk"], store["token"]), "s3", store["region"],
                                expires=60)
        auth._modify_request_before_signing(request)
        canonical = auth.canonical_request(request)
        sig = auth.signature(auth.string_to_sign(request, canonical), request)
        return None if hmac.compare_digest(sig, q.get("X-Amz-Signature", "")) else "signature"
    if q.get("OSSAccessKeyId") != store["ak"] or q.get("security-token") != store["token"]:
        return "key or token"
    try:
        expiry = int(q.get("Expires", ""))
    except ValueError:
        return "expires"
    if now > expiry:
        return "expired"
    text = "GET\n\n\n%d\n/%s%s?security-token=%s" % (expiry, store["bucket"], parts.path, store["token"])
    want = base64.b64encode(hmac.new(store["sk"].encode(), text.encode(), hashlib.sha1).digest()).decode()
    return None if hmac.compare_digest(want, q.get("Signature", "")) else "signature"


# ---- the store ----
def _provider_of(host):
    for provider, suffix in (("s3", ".s3.storage.test"), ("oss", ".oss.storage.test"),
                             ("azure", ".blob.storage.test")):
        if host.endswith(suffix):
            return provider
    return None


def _pass_gate():
    """Waits while the gate holds store writes; returns when it opened."""
    with _gate:
        _gate_state["waiting"] += 1
        _gate.notify_all()
        _gate.wait_for(lambda: not _gate_state["hold"])
        _gate_state["waiting"] -= 1


def _store_route(req):
    arrived = time.time()
    _pass_gate()
    st = _state()
    host = (req.host or "").lower()
    headers = {k.lower(): v for k, v in req.headers}
    provider = _provider_of(host)
    with _srv.lock:
        store = dict(st["stores"].get(provider or "", {}))
        status = int(st.get("status", 200))
    query = [(k, v) for k, v in req.query]
    why = None
    if not store:
        why = "unknown host"
    elif provider == "s3":
        why = "method" if req.method != "PUT" else check_s3(req.method, host, req.path, query, headers, store)
    elif provider == "oss":
        why = check_oss(req.method, host, req.path, query, headers, store)
    else:
        why = check_azure(req.method, host, req.path, req.query_text, headers, store)
    key = host + req.path
    fault = None
    if why is None and req.method == "PUT":
        with _srv.lock:
            st["put_count"] = st.get("put_count", 0) + 1
            fault = _take_put_fault(st, st["put_count"], req.path)
    if fault is not None and ("status" in fault or "reset" in fault or "cut_after" in fault):
        _srv.note(req, {"storage": {"ok": True, "why": None, "provider": provider, "fault": fault,
                                    "arrived": arrived, "answered": time.time()}})
        if "status" in fault:
            return {"status": int(fault["status"]), "reason": "Fault", "body_text": "fault\n"}
        return {"status": status, "reason": "OK", "body_text": "x" * 64,
                "faults": {k: fault[k] for k in ("reset", "cut_after") if k in fault}}
    if why is None:
        with _srv.lock:
            if req.method == "POST":
                q = dict(query)
                have = _objects.get(key, b"")
                if "append" not in q or q.get("position") != str(len(have)):
                    why = "append position"
                else:
                    _objects[key] = have + req.body
            else:
                _objects[key] = req.body
    wait = 0 if fault is None or why is not None else int(fault.get("delay_ms", 0)) + int(fault.get("hold_ms", 0))
    _srv.note(req, {"storage": {"ok": why is None, "why": why, "provider": provider, "arrived": arrived,
                                "answered": time.time() + wait / 1000.0}})
    if why is not None:
        return {"status": 403, "reason": "Forbidden", "body_text": "refused: %s\n" % why}
    answer = {"status": status, "reason": "OK", "body_text": ""}
    if wait:
        answer["faults"] = {"hold_ms": wait}
    return answer


def _take_put_fault(st, seq, path):
    for fault in st.get("put_faults", []):
        if "seq" in fault and int(fault["seq"]) != seq:
            continue
        if "prefix" in fault and fault["prefix"] not in path:
            continue
        used = fault.get("used", 0)
        if used >= int(fault.get("times", 1)):
            continue
        fault["used"] = used + 1
        return dict(fault)
    return None


def _presigned_get(req):
    """The phone's fetch of a presigned snapshot URL: judged by check_presigned
    on the double's clock (time plus state "get_skew" seconds), then the kept
    body is served."""
    st = _state()
    host = (req.host or "").lower()
    provider = _provider_of(host)
    with _srv.lock:
        store = dict(st["stores"].get(provider or "", {}))
        skew = float(st.get("get_skew", 0))
    why = "unknown host" if not store else None
    if why is None:
        prefix = "/%s" % store["bucket"] if provider == "azure" else ""
        store["object"] = req.path[len(prefix):] if req.path.startswith(prefix) else req.path
        url = "https://%s%s?%s" % (host, req.path, req.query_text)
        why = check_presigned(url, store, provider, time.time() + skew)
    with _srv.lock:
        body = _objects.get(host + req.path)
    if why is None and body is None:
        why = "no object"
    _srv.note(req, {"storage": {"ok": why is None, "why": why, "provider": provider, "get": True}})
    if why is not None:
        return {"status": 403, "reason": "Forbidden", "body_text": "refused: %s\n" % why}
    return {"status": 200, "reason": "OK", "headers": [["Content-Type", "image/jpeg"]],
            "body_b64": base64.b64encode(body).decode()}


def _ai_check(req, heads, ai):
    """The AI server's checks of a signed post ("HMAC-SHA256"): the upper-case
    hex HMAC-SHA256, keyed with the secKey the API double issued, over
    "gw_id\nHMAC-SHA256\n<path>\n<t>"; "pic" with a body or "pic_stop" without;
    the SessionId it last gave. None when good, else why not."""
    issued = _srv.state("api").get("issued", {})
    key = issued.get("secKey", "")
    text = "%s\nHMAC-SHA256\n%s\n%s" % (heads.get("gw_id", ""), req.path, heads.get("t", ""))
    want = hmac.new(key.encode(), text.encode(), hashlib.sha256).hexdigest().upper()
    if heads.get("gw_id") != issued.get("devId") or not hmac.compare_digest(want, heads.get("sign", "")):
        return "sign"
    kind = heads.get("detect_type")
    if not ((kind == "pic" and req.body) or (kind == "pic_stop" and not req.body)):
        return "detect_type"
    if heads.get("SessionId", "") != ai.get("last_session", ""):
        return "session"
    return None


def _ai_route(req):
    st = _state()
    heads = {k: v for k, v in req.headers if k in ("gw_id", "sign_method", "t", "sign", "SessionId", "detect_type")}
    with _srv.lock:
        ai = st.setdefault("ai", {})
        why = _ai_check(req, heads, ai) if heads.get("sign_method") == "HMAC-SHA256" else None
        script = ai.get("script")
        answer_obj = script.pop(0) if why is None and script else ai.get("answer", {})
        if why is None and isinstance(answer_obj, dict):
            sid = answer_obj.get("result", {}).get("SessionId")
            if sid is not None:
                ai["last_session"] = sid
            elif answer_obj.get("result", {}).get("Status") == "end" or heads.get("detect_type") == "pic_stop":
                ai["last_session"] = ""
    _srv.note(req, {"ai": {"headers": heads, "size": len(req.body), "ok": why is None, "why": why}})
    if why is not None:
        return {"status": 403, "reason": "Forbidden", "body_text": "refused: %s\n" % why}
    body = json.dumps(answer_obj)
    answer = {"status": 200, "headers": [["Content-Type", "application/json"]], "body_text": body}
    if ai.get("chunked"):
        answer["framing"] = "chunked"
        answer["chunk_sizes"] = [len(body)]
    if ai.get("announce"):
        answer["faults"] = {"announce": int(ai["announce"])}
    return answer


def _ai_config(_ctx):
    """"ravu.device.ai.config.get" 2.0: state "ai_config" {"mode": ok|expired|long|none}."""
    mode = _state().get("ai_config", {}).get("mode", "ok")
    if mode == "expired":
        return {"errorCode": "ORDER_EXPIRED"}
    if mode == "none":
        return {}
    if mode == "long":
        return {"Ai": "https://ai.storage.test/" + "a" * 104}
    return {"Ai": "https://ai.storage.test/ai/detect"}


def _ai_report(_ctx):
    return {}


# ---- answers of the cloud API ----
def _config_answer(ctx):
    st = _state()
    store = st["stores"][st["use"]]
    out = {k: store[k] for k in ("ak", "sk", "expiration", "bucket", "endpoint", "region", "token")}
    out.update({"provider": st["use"], "mode": store["mode"], "pathConfig": dict(st["paths"]),
                "videoLongestTime": st["video_time"], "msgType": st["msg_type"]})
    out.update(st.get("answer_set", {}))
    for name in st.get("answer_drop", []):
        out.pop(name, None)
    return out


def _restriction(_ctx):
    return _state()["restriction"]


def _upload_start(_ctx):
    st = _state()
    script = st.get("start_script") or []
    answer = script.pop(0) if script else st.get("start_answer", {"needUpdate": 0})
    if isinstance(answer, dict) and "error" in answer:
        return (answer["error"], "scripted error")
    return answer


def _group_or_event(_ctx):
    """"…notify.upload.stop" and "…report.event" 1.0: an empty result; the
    API double journals the JSON, and /ctl/api/fault {"api": name, "kind":
    "error", "errorCode"} or {"api": name, "faults": {"reset": true}} scripts
    an error code or no reply."""
    return {}


def _secret(_ctx):
    key = _state().get("encryptKey")
    return {} if key is None else {"encryptKey": key}


def _ca_der(n):
    with open(os.path.join(_srv.args.pki, "storage_ca%d.der" % n), "rb") as f:
        return f.read()


def _certificate(_ctx):
    st = _state()
    cert = st["cert"]
    if int(cert.get("fail", 0)) > 0:
        cert["fail"] = int(cert["fail"]) - 1
        return ("CERT_NOT_READY", "certificate not ready")
    mode = cert.get("mode", "ok")
    if mode == "nodata":
        return None
    text = base64.b64encode(_ca_der(int(st.get("ca", 1)))).decode()
    return "#not*base64#" + text if mode == "bad_b64" else text


def register(srv):
    global _srv
    _srv = srv
    api = srv.plugin("api")
    api.api("ravu.device.storage.config.get", "3.0", _config_answer)
    api.api("ravu.device.restriction.config.get", "1.0", _restriction)
    api.api("ravu.device.ipc.storage.secret.get", "1.0", _secret)
    api.api("ravu.device.domain.certificate.get", "1.0", _certificate)
    api.api("ravu.device.ai.config.get", "2.0", _ai_config)
    api.api("ravu.device.ipc.media.storage.notify.upload.start", "1.0", _upload_start)
    api.api("ravu.device.ai.detect.result.report", "1.0", _ai_report)
    api.api("ravu.device.ipc.media.storage.notify.upload.stop", "1.0", _group_or_event)
    api.api("ravu.device.ipc.media.storage.report.event", "1.0", _group_or_event)
    srv.route("PUT", "*", _store_route)
    for prefix in ("/media*", "/log*", "/detect*"):
        srv.route("POST", prefix, _store_route)
    srv.route("POST", "/ai/*", _ai_route)
    srv.route("GET", "/detect*", _presigned_get)

    def rotate(data, _query):
        n = int((data or {}).get("ca", 1))
        for name in STORE_NAMES:
            srv.sni_cert(name, "storage%d" % n)
        with srv.lock:
            _state()["ca"] = n
        return {"ok": True, "ca": n}

    def objects(_data, _query):
        with srv.lock:
            return {k: {"size": len(v), "sha256": hashlib.sha256(v).hexdigest(),
                        "b64": base64.b64encode(v).decode()} for k, v in _objects.items()}

    def clear(_data, _query):
        with srv.lock:
            _objects.clear()
        gate({"hold": False}, None)
        return rotate({"ca": 1}, None)

    def gate(data, _query):
        with _gate:
            if isinstance(data, dict) and "hold" in data:
                _gate_state["hold"] = bool(data["hold"])
                _gate.notify_all()
            return dict(_gate_state)

    srv.ctl("storage", "rotate", rotate)
    srv.ctl("storage", "objects", objects)
    srv.ctl("storage", "clear", clear)
    srv.ctl("storage", "gate", gate)
    rotate({"ca": 1}, None)


# ---- command line: the independent signers' headers for golden tests ----
def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("sign-s3", "sign-oss", "check-url"):
        sys.exit("usage: cloud_storage.py sign-s3|sign-oss|check-url JSON")
    r = json.loads(sys.argv[2])
    if sys.argv[1] == "check-url":
        # {"url", "provider", "store" (with "object"), "now"}: one verdict a URL.
        why = check_presigned(r["url"], r["store"], r["provider"], float(r["now"]))
        print(json.dumps({"ok": why is None, "why": why}))
        return
    store = r["store"]
    when = datetime.datetime.fromtimestamp(int(r["t"]), datetime.timezone.utc)
    host = "%s.%s" % (store["bucket"], store["endpoint"])
    if sys.argv[1] == "sign-s3":
        amz = when.strftime("%Y%m%dT%H%M%SZ")
        headers = {"content-type": r["content_type"], "x-amz-content-sha256": "UNSIGNED-PAYLOAD",
                   "x-amz-date": amz, "x-amz-security-token": store["token"]}
        _, _, sig = s3_expected(r.get("method", "PUT"), host, r["path"], headers, store)
        scope = "%s/%s/%s/s3/aws4_request" % (store["ak"], amz[:8], store["region"])
        headers["authorization"] = "AWS4-HMAC-SHA256 Credential=%s,SignedHeaders=%s,Signature=%s" % (
            scope, S3_SIGNED, sig)
    else:
        date = email.utils.format_datetime(when, usegmt=True)
        headers = {"content-type": r["content_type"], "date": date, "x-oss-security-token": store["token"]}
        query = [tuple(p.partition("=")[::2]) for p in r.get("query", "").split("&") if p]
        headers["authorization"] = "OSS %s:%s" % (
            store["ak"], oss_signature(r.get("method", "PUT"), store["bucket"], r["path"], query, headers,
                                       store["sk"]))
    print(json.dumps(headers, sort_keys=True))


if __name__ == "__main__":
    main()
