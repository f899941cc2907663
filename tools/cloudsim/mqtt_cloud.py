#!/usr/bin/python3
"""The cloud's side of a device's MQTT channels, for tests: a paho-mqtt client
(MQTT 3.1) that sends commands to the device and decodes what it publishes.

The codec version is the one the device announced: --codec-version (default
"2.1", the signed form a device speaks on a plain channel), replaced by the
text of --announced FILE whenever that file holds one (the API double writes
the "pv" of the device's activation there), or by {"op":"version",...}.

Commands are JSON lines on standard input (or --commands FIFO):
  {"op":"send","protocol":5,"data":{...},"extra":{"ackId":"a1"},"t":123,
   "seq":7,"qos":0,"topic":"..."}     the codec's frame under local_key on
                                      "smart/device/in/<id>" (or topic)
  {"op":"version","version":"2.2"}    speak that version from now on
  {"op":"send","text":"..."}          the given plain text packed as it is
  {"op":"send","text_hex":"..."}      the same for plain bytes given in hex
  {"op":"send_raw","hex":"...","topic":"..."}   bytes as given
  {"op":"send_raw","fill":N}          N filler bytes (an oversized message)
  {"op":"gateway","type":"start","streamType":3}  the streaming order of
                                      protocol 312 (module "wg") for the
                                      gateway of --gateway FIXTURE (its host,
                                      port, user, password, session id and the
                                      MD5 of its cloud key); "type":"stop" ends
                                      that session; any order member may be
                                      given to override the fixture's
Every command is answered with {"op":"sent",...} once published; a line that
is not a command ({"op":"error","error":...,"line":...}) is skipped.
Each message received is printed as one JSON line: topic, qos, kind
("codec" a frame of the codec: "version", and for format B crc_ok, seq, source; "plain" JSON sent as it is, "media" flow record, "log"
the plain text of a "log/<kind>/<id>" topic, "raw"),
crc_ok, decrypt_ok, seq, source, doc (the decoded document) or fields; a
"codec" line also carries the payload as it came ("hex"), as a listener on
the wire has it.
Each line carries "at", the wall-clock time (time.time()) the message was
handed over (received: in the receive callback; "sent": "published_at", just
before it was published), for latency figures across the run's peers.
"""

import argparse
import hashlib
import json
import os
import struct
import sys
import threading
import time
import zlib

import paho.mqtt.client as mqtt
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import payload_codec  # noqa: E402

OUT_LOCK = threading.Lock()


def emit(obj):
    with OUT_LOCK:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


def codec_version(args):
    """The version the device announced last."""
    if args.announced:
        try:
            with open(args.announced) as f:
                text = f.read().strip()
            if text in payload_codec.FORMAT_A | payload_codec.FORMAT_B:
                return text
        except OSError:
            pass
    return args.codec_version


def plain_error(exc):
    """What was wrong with a command line, in a person's words."""
    if isinstance(exc, json.JSONDecodeError):
        return ("not JSON (%s at character %d); a command is one JSON object on a line, such as "
                '{"op":"send","protocol":5,"data":{"dps":{"241":true}}}' % (exc.msg.lower(), exc.pos + 1))
    if isinstance(exc, AttributeError):
        return "a command is a JSON object, such as {\"op\":\"send\",...}"
    if isinstance(exc, KeyError):
        return "the member %s is missing" % exc
    return str(exc)


OPS = ("send", "send_raw", "version", "gateway")
WHOLE = ("protocol", "seq", "t", "fill")
TEXTS = ("text", "topic", "version", "hex", "text_hex", "type", "sessionId")


def read_command(raw):
    """One command line as a command, its members of the kinds they must
    be; ValueError or KeyError, for plain_error, otherwise."""
    cmd = json.loads(raw)
    if not isinstance(cmd, dict):
        raise AttributeError("not an object")
    if cmd["op"] not in OPS:
        raise ValueError("the op %s is none of %s" % (json.dumps(cmd["op"]), ", ".join(OPS)))
    for name, value in cmd.items():
        # A stamp or protocol may be below zero: tests send those on purpose.
        if name in WHOLE and (type(value) is not int or (name in ("seq", "fill") and value < 0)):
            raise ValueError("the member '%s' is a whole number, not %s" % (name, json.dumps(value)[:40]))
        if name in TEXTS and not isinstance(value, str):
            raise ValueError("the member '%s' is a text, not %s" % (name, json.dumps(value)[:40]))
        if name in ("data", "extra") and not isinstance(value, dict):
            raise ValueError("the member '%s' is a JSON object, not %s" % (name, json.dumps(value)[:40]))
    if cmd.get("qos", 0) not in (0, 1, 2) or type(cmd.get("qos", 0)) is not int:
        raise ValueError("the member 'qos' is 0, 1 or 2")
    if cmd.get("fill", 0) > 1 << 24:
        raise ValueError("the member 'fill' is at most %d bytes" % (1 << 24))
    for name in ("hex", "text_hex"):
        if name in cmd:
            try:
                bytes.fromhex(cmd[name])
            except ValueError:
                raise ValueError("the member '%s' is hex digits in pairs" % name) from None
    return cmd


def key16(local_key):
    raw = local_key.encode()[:16]
    return raw + b"\0" * (16 - len(raw))


def media_record(payload, local_key):
    """Checks a flow record field by field; its fields and verdicts."""
    out = {"kind": "media", "len_total": len(payload)}
    if len(payload) < 12:
        out["error"] = "short"
        return out
    head, fr_type, fr_ver, fr_len = struct.unpack_from(">HHHH", payload, 0)
    out.update(head=head, fr_type=fr_type, fr_version=fr_ver, fr_len=fr_len)
    if len(payload) != fr_len + 12:
        out["error"] = "length"
        return out
    crc = struct.unpack_from(">I", payload, 8 + fr_len)[0]
    out["crc_ok"] = crc == zlib.crc32(payload[:8 + fr_len])
    dec = Cipher(algorithms.AES(key16(local_key)), modes.ECB()).decryptor()
    plain = dec.update(payload[8:8 + fr_len]) + dec.finalize()
    pad = plain[-1]
    out["pad_ok"] = 1 <= pad <= 16 and plain[-pad:] == bytes([pad]) * pad
    body = plain[:-pad] if out["pad_ok"] else plain
    fid, posix, step, offset, dlen = struct.unpack_from(">HIBIH", body, 0)
    out.update(id=fid, posix=posix, step=step, offset=offset, len=dlen, data_hex=body[13:].hex())
    out["decrypt_ok"] = out["pad_ok"] and dlen == len(body) - 13
    return out


def decode(msg, args):
    line = {"topic": msg.topic, "qos": msg.qos}
    payload = msg.payload
    if msg.topic.startswith("d/m/o/"):
        line.update(media_record(payload, args.local_key))
        return line
    if msg.topic.startswith("log/"):
        # The online log service's texts, published as they are.
        line.update(kind="log", text=payload.decode(errors="replace"))
        return line
    if payload[:1] == b"{":
        line["kind"] = "plain"
        line["text"] = payload.decode(errors="replace")
        try:
            line["doc"] = json.loads(payload)
        except ValueError:
            line["doc"] = None
        return line
    try:
        ver = codec_version(args)
        res = payload_codec.parse(args.local_key, ver, "mqtt", payload)
        line.update(kind="codec", version=ver, decrypt_ok=True, text=res["text"], hex=payload.hex())
        line.update({k: res[k] for k in ("crc_ok", "seq", "source") if k in res})
        line["doc"] = json.loads(res["text"])
    except Exception as exc:  # reported, not raised: the test reads the verdict
        line.update(kind="raw", error=str(exc), hex=payload.hex())
    return line


def gateway_order(cmd, args):
    """The module message that starts or stops a streaming session."""
    with open(args.gateway) as f:
        fx = json.load(f)
    header = {"type": cmd.get("type", "start"), "sessionId": cmd.get("sessionId", fx["sessionId"]),
              "moto_id": cmd.get("moto_id", "cloudgw"), "from": "cloud", "to": args.device}
    msg = {"mode": "wg"}
    if header["type"] != "stop":
        msg.update(encKeyMd5=hashlib.md5(key16(fx["cloudKey"])).hexdigest(), host=fx["host"], port=fx["port"],
                   username=fx["user"], password=fx["password"], streamType=3)
    msg.update({k: v for k, v in cmd.items() if k in ("encKeyMd5", "host", "port", "username", "password",
                                                      "streamType")})
    return {"header": header, "msg": msg}


def command_body(cmd, args):
    """The topic and bytes of one command line's message."""
    topic = cmd.get("topic") or "smart/device/in/" + args.device
    ver = cmd.get("version") or codec_version(args)
    if cmd["op"] == "gateway":
        cmd = {"op": "send", "protocol": 312, "data": gateway_order(cmd, args)}
    if cmd["op"] == "send_raw":
        body = bytes.fromhex(cmd["hex"]) if "fill" not in cmd else b"\xa5" * int(cmd["fill"])
    elif "text" in cmd or "text_hex" in cmd:
        plain = cmd["text"].encode() if "text" in cmd else bytes.fromhex(cmd["text_hex"])
        body = payload_codec.pack_plain(args.local_key, ver, "mqtt", plain, cmd.get("seq", 1))
    else:
        data = json.dumps(cmd.get("data", {}), separators=(",", ":"))
        extra = cmd.get("extra")
        if extra:
            t = cmd.get("t")
            base = payload_codec.plain_text(ver, "mqtt", data, cmd["protocol"], cmd.get("seq", 1),
                                            t if t is not None else int(time.time()))
            text = base[:-1] + "," + json.dumps(extra, separators=(",", ":"))[1:]
            body = payload_codec.pack_plain(args.local_key, ver, "mqtt", text, cmd.get("seq", 1))
        else:
            body = payload_codec.pack(args.local_key, ver, "mqtt", data, cmd["protocol"],
                                      seq=cmd.get("seq", 1), t=cmd.get("t"))
    return topic, body


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=1883)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--device", required=True)
    ap.add_argument("--local-key", required=True)
    ap.add_argument("--commands", default="-", help="file (a FIFO) of command lines; - for standard input")
    ap.add_argument("--codec-version", default="2.1", choices=sorted(payload_codec.FORMAT_A | payload_codec.FORMAT_B))
    ap.add_argument("--announced", help="file holding the version the device announced (overrides the above)")
    ap.add_argument("--gateway", help="the streaming gateway's fixture (gateway.py) for the gateway orders")
    args = ap.parse_args()

    ready = threading.Event()
    client = mqtt.Client(client_id="cloud-" + args.device, protocol=mqtt.MQTTv31)
    client.username_pw_set(args.user, args.password)
    # Back within a second of a broker restart: the device re-syncs two
    # seconds after it is back, and nothing waits for an absent subscriber.
    client.reconnect_delay_set(min_delay=1, max_delay=1)

    def on_connect(c, _u, _f, rc):
        if rc != 0:
            emit({"op": "connect_failed", "rc": rc})
            return
        c.subscribe([("smart/device/out/" + args.device, 1), ("/av/moto/+/d/" + args.device, 1),
                     ("d/m/o/" + args.device, 1), ("log/+/" + args.device, 1)])

    def on_subscribe(_c, _u, _mid, _q):
        if not ready.is_set():
            ready.set()
            emit({"op": "ready"})

    client.on_connect = on_connect
    client.on_subscribe = on_subscribe
    def on_message(_c, _u, m):
        at = time.time()
        emit(dict(decode(m, args), at=at))

    client.on_message = on_message
    client.connect(args.host, args.port, 60)
    client.loop_start()

    commands = sys.stdin if args.commands == "-" else open(args.commands)
    for raw in commands:
        raw = raw.strip()
        if not raw:
            continue
        # A bad line is answered and skipped: the run's shell keeps writing
        # to this reader, which must stay alive for the next line.
        try:
            cmd = read_command(raw)
            if cmd["op"] == "version":
                if cmd["version"] not in payload_codec.FORMAT_A | payload_codec.FORMAT_B:
                    raise ValueError("unknown version")
                args.codec_version = cmd["version"]
                args.announced = None
                emit({"op": "version", "version": args.codec_version, "at": time.time()})
                continue
            topic, body = command_body(cmd, args)
            published_at = time.time()
            info = client.publish(topic, body, qos=cmd.get("qos", 0))
        except (ValueError, KeyError, TypeError, AttributeError, OSError) as exc:
            emit({"op": "error", "error": "bad command line: %s" % plain_error(exc), "line": raw})
            continue
        info.wait_for_publish()
        emit({"op": "sent", "topic": topic, "len": len(body), "published_at": published_at, "at": time.time()})
    client.loop_stop()
    client.disconnect()


if __name__ == "__main__":
    main()
