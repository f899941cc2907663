#!/usr/bin/python3
"""Payload codec of the MQTT and LAN channels, written from the wire format alone.

Format A ("2.1" on MQTT, "3.1" on the LAN): version (3 bytes), a 16-character
signature, then the Base64 text of the AES-128-ECB (PKCS#7) ciphertext.
The signature is characters 8..23 of the hex MD5 of
"data=" + base64 + "||" + ("pv=" | "lpv=") + version + "||" + local_key.

Format B ("2.2" on MQTT, "3.2"/"3.3" on the LAN): version (3 bytes), CRC-32
(big-endian; MQTT only, 0 on the LAN) over the bytes from offset 7 with the
length taken modulo 65536, sequence (big-endian), source (big-endian), then the
ciphertext.

Plain texts:
  A MQTT  {"protocol":P,"t":T,"data":DATA,"s":S}
  A LAN   DATA with ,"t":T,"s":S inside its last "}"
  B MQTT  {"protocol":P,"t":T,"data":DATA}
  B LAN   DATA with ,"t":T inside its last "}"
(no comma is added inside an empty object).

As a module: pack(), pack_plain(), parse(), key_of(), plain_text(), sign().
As a command line (hex in and out):
  payload_codec.py pack  --key K --version V --channel mqtt|lan
                         [--protocol P] [--seq S] [--time T] [--source N] DATA_JSON|-
  payload_codec.py parse --key K --version V --channel mqtt|lan [--check-json] FRAME_HEX|-
      prints the plain text; for format B also "seq=S source=N crc_ok=0|1" on
      a second line. Exit status 1 when the frame is refused (or, with
      --check-json, when the plain text is not JSON). "-" reads standard input.
  payload_codec.py frame --key K --version V --channel mqtt|lan
                         [--seq S] [--source N] [--no-pad] PLAIN_HEX|-
      the frame carrying exactly these plain bytes (with --no-pad unpadded:
      whole blocks, encrypted as they stand).
"""

import argparse
import base64
import hashlib
import json
import struct
import sys
import time
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

FORMAT_A = {"2.1", "3.1", "4.0"}  # "4.0": inside the LAN session
FORMAT_B = {"2.2", "3.2", "3.3"}
MQTT, LAN = "mqtt", "lan"


class CodecError(Exception):
    """A frame that does not parse."""


def key_of(local_key):
    """The AES key: the first 16 bytes of local_key, zero-padded."""
    raw = local_key.encode() if isinstance(local_key, str) else bytes(local_key)
    return (raw[:16] + bytes(16))[:16]


def _ecb(key, data, encrypt):
    c = Cipher(algorithms.AES(key_of(key)), modes.ECB())
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def _pad(data):
    n = 16 - len(data) % 16
    return data + bytes([n]) * n


def _unpad(data):
    if not data or len(data) % 16:
        raise CodecError("ciphertext length %d" % len(data))
    n = data[-1]
    if n < 1 or n > 16 or data[-n:] != bytes([n]) * n:
        raise CodecError("bad padding")
    return data[:-n]


def frame_crc(frame):
    """CRC-32 of the frame from offset 7, over (length - 7) modulo 65536 bytes."""
    body = frame[7:]
    return zlib.crc32(body[:len(body) % 65536]) & 0xFFFFFFFF


def sign(key, version, channel, b64_text):
    pv = "pv=" if channel == MQTT else "lpv="
    text = b"data=" + b64_text + b"||" + pv.encode() + version.encode() + b"||" + _key_text(key)
    return hashlib.md5(text).hexdigest()[8:24].encode()


def _key_text(key):
    raw = key.encode() if isinstance(key, str) else bytes(key)
    return raw[:16].split(b"\0", 1)[0]


def plain_text(version, channel, data, protocol, seq, t):
    data = data if isinstance(data, str) else data.decode()
    fmt_a = version in FORMAT_A
    if channel == MQTT:
        text = '{"protocol":%d,"t":%d,"data":%s' % (protocol, t, data)
        return text + (',"s":%d}' % seq if fmt_a else "}")
    end = data.rfind("}")
    if end < 0:
        raise CodecError('no "}" in the data')
    head = data[:end]
    comma = "" if head.rstrip().endswith("{") else ","
    members = '"t":%d,"s":%d' % (t, seq) if fmt_a else '"t":%d' % t
    return head + comma + members + "}"


def pack(key, version, channel, data, protocol=0, seq=0, t=None, source=1):
    """The frame (bytes) carrying the JSON object text `data`."""
    if t is None:
        t = int(time.time())
    return pack_plain(key, version, channel, plain_text(version, channel, data, protocol, seq, t), seq, source)


def pack_plain(key, version, channel, plain, seq=0, source=1, pad=True):
    """The frame carrying exactly the plain text `plain` (odd documents for tests).

    With pad=False the plain bytes (whole blocks) are encrypted as they stand:
    what a sender without the key gets by appending, doubling or mixing the
    cipher blocks of captured frames, block for block."""
    plain = plain.encode() if isinstance(plain, str) else bytes(plain)
    if not pad and len(plain) % 16:
        raise CodecError("unpadded plain text of %d bytes" % len(plain))
    cipher = _ecb(key, _pad(plain) if pad else plain, True)
    if version in FORMAT_A:
        b64 = base64.b64encode(cipher)
        return version.encode() + sign(key, version, channel, b64) + b64
    if version in FORMAT_B:
        frame = bytearray(version.encode() + struct.pack(">III", 0, seq, source) + cipher)
        if channel == MQTT:
            struct.pack_into(">I", frame, 3, frame_crc(frame))
        return bytes(frame)
    raise CodecError("unknown version %s" % version)


def parse(key, version, channel, frame):
    """The plain text of a frame, as a dict: text, and for format B seq, source, crc_ok."""
    frame = bytes(frame)
    if version in FORMAT_A:
        if len(frame) < 19:
            raise CodecError("short frame")
        b64 = frame[19:]
        if sign(key, version, channel, b64) != frame[3:19]:
            raise CodecError("signature mismatch")
        plain = _unpad(_ecb(key, base64.b64decode(b64, validate=True), False))
        return {"text": plain.decode()}
    if version in FORMAT_B:
        if len(frame) < 15:
            raise CodecError("short frame")
        crc, seq, source = struct.unpack_from(">III", frame, 3)
        crc_ok = channel != MQTT or crc == frame_crc(frame)
        if not crc_ok:
            raise CodecError("crc mismatch")
        plain = _unpad(_ecb(key, frame[15:], False))
        return {"text": plain.decode(), "seq": seq, "source": source, "crc_ok": crc_ok}
    raise CodecError("unknown version %s" % version)


def main(argv):
    ap = argparse.ArgumentParser(description="payload codec")
    sub = ap.add_subparsers(dest="op", required=True)
    for name in ("pack", "parse", "frame"):
        p = sub.add_parser(name)
        p.add_argument("--key", required=True)
        p.add_argument("--version", required=True)
        p.add_argument("--channel", choices=(MQTT, LAN), required=True)
        if name == "frame":
            p.add_argument("--seq", type=int, default=0)
            p.add_argument("--source", type=int, default=1)
            p.add_argument("--no-pad", action="store_true")
            p.add_argument("plain_hex")
        elif name == "pack":
            p.add_argument("--protocol", type=int, default=0)
            p.add_argument("--seq", type=int, default=0)
            p.add_argument("--time", type=int, default=None)
            p.add_argument("--source", type=int, default=1)
            p.add_argument("data")
        else:
            p.add_argument("--check-json", action="store_true")
            p.add_argument("frame_hex")
    args = ap.parse_args(argv)
    try:
        if args.op == "frame":
            plain_hex = sys.stdin.read().strip() if args.plain_hex == "-" else args.plain_hex
            print(pack_plain(args.key, args.version, args.channel, bytes.fromhex(plain_hex), args.seq,
                             args.source, pad=not args.no_pad).hex())
        elif args.op == "pack":
            data = sys.stdin.read() if args.data == "-" else args.data
            print(pack(args.key, args.version, args.channel, data, args.protocol, args.seq, args.time,
                       args.source).hex())
        else:
            frame_hex = sys.stdin.read().strip() if args.frame_hex == "-" else args.frame_hex
            out = parse(args.key, args.version, args.channel, bytes.fromhex(frame_hex))
            if args.check_json:
                json.loads(out["text"])
            print(out["text"])
            if "seq" in out:
                print("seq=%d source=%d crc_ok=%d" % (out["seq"], out["source"], out["crc_ok"]))
    except (CodecError, ValueError) as e:
        print("refused: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
