#!/usr/bin/python3
"""Independent reader of what the engine handed to its callbacks.

Input (stdin): JSON lines {"cb": "mqtt"|"moto"|"lan"|"log", "to": ..., "text": ...}.
Output: a JSON array, one entry per line: {"ok": bool, "error": text, and for
signalling "type", "from", "to", "sessionid", "path", "msg"}. A log record must
not hold any --secret value.
"""
import argparse
import json
import sys

ORDER = ["from", "to", "sub_dev_id", "sessionid", "moto_id", "type", "trace_id", "path"]
PATH_OF = {"mqtt": "mqtt", "moto": "mqtt", "lan": "lan"}


def check(line, secrets):
    text = line["text"]
    out = {"ok": False, "error": ""}
    if line["cb"] == "log":
        try:
            json.loads(text)
        except ValueError as e:
            out["error"] = "log not json: %s" % e
            return out
        for s in secrets:
            if s and s in text:
                out["error"] = "secret in log"
                return out
        out["ok"] = True
        return out
    try:
        msg = json.loads(text, object_pairs_hook=lambda pairs: pairs)
    except ValueError as e:
        out["error"] = "not json: %s" % e
        return out
    top = dict(msg)
    header = top.get("header")
    if not isinstance(header, list):
        out["error"] = "no header object"
        return out
    keys = [k for k, _ in header]
    if keys != ORDER:
        out["error"] = "header order %s" % keys
        return out
    h = dict(header)
    if not all(isinstance(v, str) for v in h.values()):
        out["error"] = "header member not a string"
        return out
    if h["path"] != PATH_OF[line["cb"]]:
        out["error"] = "path %s through %s" % (h["path"], line["cb"])
        return out
    addressee = h["moto_id"] if line["cb"] == "moto" else h["to"]
    if addressee != line["to"]:
        out["error"] = "addressed to %r, header says %r" % (line["to"], addressee)
        return out
    body = json.loads(text)
    out.update({k: h[k] for k in ("type", "from", "to", "sessionid", "path")})
    out["msg"] = body.get("msg")
    out["ok"] = isinstance(body.get("msg"), dict)
    if not out["ok"]:
        out["error"] = "no msg object"
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--secret", action="append", default=[])
    args = ap.parse_args()
    results = [check(json.loads(l), args.secret) for l in sys.stdin if l.strip()]
    json.dump(results, sys.stdout)


if __name__ == "__main__":
    main()
