#!/usr/bin/python3
"""The local cloud's fixture for a whole-device run (scripts/run): the test
device's identity, what activation issues (keys from Python's secrets), the
binding token the phone hands over, the addresses the cloud gives out, and the
schema of every data point the intercom knows.

Usage: run_fixture.py OUT.json --uuid UUID --authkey KEY
Prints nothing; writes OUT.json (temporary file, then rename).
Standard library only; nothing is shared with the device code.
"""
import argparse
import json
import os
import secrets


def _bool(i, mode="rw"):
    return {"id": i, "mode": mode, "type": "obj", "property": {"type": "bool"}}


def _enum(i, names, mode="rw"):
    return {"id": i, "mode": mode, "type": "obj", "property": {"type": "enum", "range": names}}


def _value(i, lo, hi, mode="rw"):
    return {"id": i, "mode": mode, "type": "obj",
            "property": {"type": "value", "min": lo, "max": hi, "scale": 0, "step": 1}}


def _string(i, maxlen=255, mode="rw"):
    return {"id": i, "mode": mode, "type": "obj", "property": {"type": "string", "maxlen": maxlen}}


def _raw(i):
    return {"id": i, "mode": "ro", "type": "raw"}


def schema():
    digits = lambda n: [str(d) for d in range(n)]  # noqa: E731
    dps = [_bool(i) for i in (101, 103, 104, 105, 107, 134, 150, 161, 170, 174, 138, 148, 232, 241, 242)]
    dps += [_bool(i) for i in (111, 112, 116, 132)]
    dps += [_enum(106, digits(3)), _enum(108, digits(3)), _enum(151, ["1", "2"]), _enum(119, digits(8)),
            _enum(146, digits(2), "ro"), _enum(175, digits(2)), _enum(176, digits(2)), _enum(179, digits(3), "ro"),
            _enum(239, digits(2), "ro"), _enum(240, digits(2), "ro")]
    dps += [_value(110, 1, 5, "ro"), _value(117, 0, 100, "ro"), _value(145, 0, 100, "ro"), _value(147, 0, 100)]
    dps += [_string(i) for i in (109, 136, 168, 169, 177, 178, 231)]
    dps += [_string(i) for i in (139, 140, 141, 142, 143)]
    dps += [_raw(i) for i in (115, 154, 185)]
    return json.dumps(sorted(dps, key=lambda d: d["id"]), separators=(",", ":"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--uuid", required=True)
    ap.add_argument("--authkey", required=True)
    ap.add_argument("--plain-mqtt", action="store_true", help="offer the broker only without TLS")
    a = ap.parse_args()
    key = lambda: secrets.token_hex(8)  # noqa: E731
    fixture = {
        "api": {
            "identity": {"uuid": a.uuid, "authKey": a.authkey, "productKey": "RunProdKey"},
            "issued": {"devId": "run" + secrets.token_hex(8), "secKey": key(), "localKey": key(),
                       "schemaId": "intercom1", "schema": schema()},
            "urls": {"httpUrl": "http://api.test/d.json", "httpsUrl": "https://api.test/d.json",
                     "httpsPSKUrl": "https://api.test/d.json", "mqttsUrl": "broker.test",
                     "mqttUrl": "broker.test", "mediaMqttUrl": "media.test", "stdTimeZone": "+00:00",
                     "dstIntervals": []},
            "clock": {"mode": "real"},
        },
        "enrol": {"token": secrets.token_hex(4), "region": "AY"},
        # The cloud-storage key, which the streamer's payloads are encrypted under as well.
        "storage": {"use": "s3", "encryptKey": key()},
    }
    if a.plain_mqtt:
        fixture["api"]["urls"]["mqttsUrl"] = ""
    tmp = a.out + ".tmp"
    with open(tmp, "w") as f:
        json.dump(fixture, f, indent=1)
    os.rename(tmp, a.out)


if __name__ == "__main__":
    main()
