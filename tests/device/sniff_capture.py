#!/usr/bin/python3
"""The phone side of sniffer provisioning, written from the encoding tables
alone: value streams of the two broadcast-length encodings, the MAC stream of
the EZ encoding and its decoder, and 802.11 captures (one linktype-105 pcap per
channel) for the device's fake radio.

  values airkiss SSID PASSWORD RANDOM     -> JSON list of frame values
  values bclen SSID PASSWORD TOKEN         -> JSON list of frame values
  macs SSID PASSWORD TOKEN KEY             -> JSON list of "01:00:5e:.." strings
  ez-decode KEY (MACS.json | FILE.pcap)    -> JSON {ssid, password, token}
  capture OUTDIR SPEC.json                 -> chNN.pcap files and manifest.json
"""
import json
import random
import struct
import sys
import zlib

import crcmod.predefined
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

_crc8 = crcmod.predefined.mkCrcFun("crc-8-maxim")
PATTERN = b"QZST01"


def crc8(data):
    return _crc8(bytes(data))


def _nibbles(first, values):
    out = []
    for i, v in enumerate(values):
        out += [((first + 2 * i) << 4) | (v >> 4), ((first + 2 * i + 1) << 4) | (v & 0x0F)]
    return out


def _sequences(data, pad):
    out = []
    for idx in range((len(data) + 3) // 4):
        chunk = bytes(data[4 * idx:4 * idx + 4])
        if pad:
            chunk = chunk.ljust(4, b"\0")
        out.append([0x80 | (crc8(bytes([idx]) + chunk) & 0x7F), 0x80 | idx] + [0x100 | b for b in chunk])
    return out


def _shuffled_blocks(blocks, opts):
    if opts.get("shuffle"):
        random.Random(opts.get("seed", 3)).shuffle(blocks)
    return [v for b in blocks for v in b]


def airkiss_values(ssid, password, rnd, rounds=3, opts=None):
    """Guide base+1..4, magic (total, SSID CRC), prefix (password length), data.
    opts: "total"/"p_len" announce other lengths, "shuffle" permutes the fields."""
    opts = opts or {}
    ssid, password = ssid.encode(), password.encode()
    total = opts.get("total", len(password) + 1 + len(ssid))
    s_crc = crc8(ssid)
    magic = [total >> 4, 0x10 | (total & 0x0F), 0x20 | (s_crc >> 4), 0x30 | (s_crc & 0x0F)]
    p_len = opts.get("p_len", len(password))
    p_crc = crc8([p_len])
    prefix = [0x40 | (p_len >> 4), 0x50 | (p_len & 0x0F), 0x60 | (p_crc >> 4), 0x70 | (p_crc & 0x0F)]
    data = (password + bytes([rnd]) + ssid)[:total]
    out = []
    for _ in range(rounds):
        out += [1, 2, 3, 4] * 6
        out += _shuffled_blocks([magic * 2, prefix * 2] + _sequences(data, pad=False), opts)
    return out


def bclen_values(ssid, password, token, rounds=3, opts=None):
    """Guide base+1, +3, +6, +10; magic; data CRC field; data sequences.
    opts: "total" announces another length, "crcs" the data-CRC readings sent
    (a list; offsets from the right CRC, 0 the right one; [] sends none),
    "shuffle" permutes the fields."""
    opts = opts or {}
    ssid, password, token = ssid.encode(), password.encode(), token.encode()
    data = bytes([len(password)]) + password + bytes([len(token)]) + token + ssid
    total = opts.get("total", len(data))
    data = data[:total]
    t_crc = crc8([total])
    magic = _nibbles(1, [total, t_crc])
    crcs = [(crc8(data) + d) & 0xFF for d in opts.get("crcs", [0, 0])]
    out = []
    for r in range(rounds):
        out += [1, 3, 6, 10] * 6
        blocks = [magic * 2] + [_nibbles(1, [total, t_crc, c]) for c in crcs] + _sequences(data, pad=True)
        out += _shuffled_blocks(blocks, dict(opts, seed=opts.get("seed", 3) + r))
    return out


def _aes_zero_iv(key, data, encrypt):
    c = Cipher(algorithms.AES(key), modes.CBC(b"\0" * 16))
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def _ez_body(ftype, data, crc):
    n = len(data) // 2 + len(data) % 2 + 3
    out = [((ftype << 5), len(data), len(data)),
           ((ftype << 5) | 1, (crc >> 8) & 0xFF, crc & 0xFF),
           ((ftype << 5) | 2, (crc >> 24) & 0xFF, (crc >> 16) & 0xFF)]
    for i in range(3, n):
        off = 2 * (i - 3)
        high = data[off + 1] if off + 1 < len(data) else 0
        out.append(((ftype << 5) | i, high, data[off]))
    return out


def _mac(a, b, c):
    return "01:00:5e:%02x:%02x:%02x" % (a & 0x7F, b, c)


def ez_macs(ssid, password, token, key):
    """Header 'x','y','z' then SSID (type 2), password (0) and token (1) bodies."""
    ssid, password, token, key = ssid.encode(), password.encode(), token.encode(), key.encode()
    head = [(0x78 + s, PATTERN[2 * s + 1], PATTERN[2 * s]) for s in range(3)]
    if password:
        padded = password + b"\0" * (16 - len(password) % 16)
        ct = _aes_zero_iv(key, padded, True)
        pw = _ez_body(0, ct, zlib.crc32(password))
    else:
        pw = _ez_body(0, b"", 0)
    body = _ez_body(2, ssid, zlib.crc32(ssid)) + pw + _ez_body(1, token, zlib.crc32(token))
    return [_mac(*d) for d in head * 3 + body]


def ez_decode(macs, key):
    """Reads the three fields back; every CRC must match."""
    fields = {0: {}, 1: {}, 2: {}}
    header = set()
    for m in macs:
        b = bytes(int(x, 16) for x in m.split(":"))
        if b[:3] != b"\x01\x00\x5e":
            continue
        a, hi, lo = b[3] & 0x7F, b[4], b[5]
        if 0x78 <= a <= 0x7A:
            s = a & 3
            if lo == PATTERN[2 * s] and hi == PATTERN[2 * s + 1]:
                header.add(s)
            continue
        ftype, idx = a >> 5, a & 0x1F
        if ftype in fields:
            fields[ftype][idx] = (hi, lo)
    if header != {0, 1, 2}:
        raise ValueError("header incomplete")
    out = {}
    for ftype, name in ((2, "ssid"), (1, "token"), (0, "password")):
        f = fields[ftype]
        length = f[0][1]
        crc = f[1][1] | (f[1][0] << 8) | (f[2][1] << 16) | (f[2][0] << 24)
        data = bytearray()
        for i in range(3, length // 2 + length % 2 + 3):
            data += bytes([f[i][1], f[i][0]])
        data = bytes(data[:length])
        if ftype == 0 and length:
            data = _aes_zero_iv(key.encode(), data, False).split(b"\0")[0]
        if zlib.crc32(data) != crc:
            raise ValueError("%s crc mismatch" % name)
        out[name] = data.decode()
        out[name + "_packs"] = len(f)
    return out


# ---------------------------------------------------------------- captures

BCAST = "ff:ff:ff:ff:ff:ff"


def _frames(spec):
    """Yields (channel, record) for the transmission and the noise of a spec."""
    from scapy.layers.dot11 import Dot11, Dot11Beacon, Dot11Elt
    from scapy.packet import Raw

    rng = random.Random(spec.get("seed", 1))
    base = spec.get("base", 80)
    chan = spec["channel"]
    bssid, phone = spec.get("bssid", "02:00:00:00:00:06"), spec.get("src", "02:11:22:33:44:55")
    seqs = {0: rng.randrange(4096), 1: rng.randrange(4096)}
    dirs = spec.get("directions", [0, 1])

    def data_frame(direction, value, src, bss, dst=BCAST, seq=None, retry=False, ds=None):
        if seq is None:
            seqs[direction] = (seqs[direction] + 1) % 4096
            seq = seqs[direction]
        flags = {0: "to-DS", 1: "from-DS"}[direction] if ds is None else ds
        if flags in ("to-DS",):
            hdr = Dot11(type=2, subtype=0, FCfield=flags, addr1=bss, addr2=src, addr3=dst, SC=seq << 4)
        else:
            hdr = Dot11(type=2, subtype=0, FCfield=flags, addr1=dst, addr2=bss, addr3=src, SC=seq << 4)
        if retry:
            hdr.FCfield |= 0x08
        # What the frame is meant to say, for the independent reading by tshark.
        intent.append({"da": dst, "sa": src, "bssid": bss, "seq": seq, "ds": 1 if flags == "to-DS" else 2})
        return hdr / Raw(b"\0" * (base + value - 24)), seq

    def beacon(ssid, bss, ch):
        return (Dot11(type=0, subtype=8, addr1=BCAST, addr2=bss, addr3=bss) / Dot11Beacon() /
                Dot11Elt(ID=0, info=ssid.encode()) / Dot11Elt(ID=1, info=b"\x82\x84\x8b\x96") /
                Dot11Elt(ID=3, info=bytes([ch])))

    out = []
    intent = []
    enc = spec["encoding"]
    if enc in ("airkiss", "bclen"):
        vals = (airkiss_values(spec["ssid"], spec["password"], spec["random"]) if enc == "airkiss" else
                bclen_values(spec["ssid"], spec["password"], spec["token"]))
        if spec.get("mimo"):
            for v in vals:
                rec = struct.pack("<Bb3xIHBB", 0xFF, -40 + rng.randrange(-3, 4), 2, base + v, chan, 7)
                out.append((chan, ("mimo", rec)))
        else:
            for v in vals:
                for d in dirs:
                    f, s = data_frame(d, v, phone, bssid)
                    out.append((chan, ("data", f, d, s, intent[-1])))
                    if spec.get("retransmit") and rng.random() < 0.1:
                        f, _ = data_frame(d, rng.randrange(1, 500), phone, bssid, seq=s, retry=True)
                        out.append((chan, ("data", f, d, s, intent[-1])))
    elif enc == "ez":
        for m in ez_macs(spec["ssid"], spec["password"], spec["token"], spec["key"]) * 3:
            f, s = data_frame(1, 40, phone, bssid, dst=m)
            out.append((chan, ("data", f, 1, s, intent[-1])))
    for ch in [chan] + spec.get("noise_channels", []):
        for i in range(spec.get("noise", 40)):
            kind = i % 4
            other = "02:99:00:00:%02x:%02x" % (ch, i & 0xFF)
            if kind == 0:
                f = beacon("other-%d" % ch, "02:aa:00:00:00:%02x" % ch, ch)
                out.append((ch, ("beacon", f)))
            elif kind == 1:
                f, s = data_frame(0, rng.randrange(1, 500), other, "02:aa:00:00:00:%02x" % ch)
                out.append((ch, ("noise", f, 0, s, intent[-1])))
            else:
                ds = "to-DS+from-DS" if kind == 2 else 0
                f = Dot11(type=2, subtype=0, FCfield=ds, addr1=BCAST, addr2=other, addr3=BCAST,
                          addr4=other, SC=rng.randrange(4096) << 4) / Raw(b"\0" * rng.randrange(1, 300))
                out.append((ch, ("noise", f, None, None, None)))
    for extra in spec.get("beacons", []):
        out.append((extra["channel"], ("beacon", beacon(extra["ssid"], extra["bssid"], extra["channel"]))))
    # Noise goes in at random places; the transmission keeps its order.
    tx = [r for r in out if r[1][0] in ("data", "mimo")]
    order = list(tx)
    for r in out:
        if r[1][0] not in ("data", "mimo"):
            order.insert(rng.randrange(len(order) + 1), r)
    return order


def capture(outdir, spec):
    from scapy.utils import wrpcap

    frames = _frames(spec)
    per_chan, manifest = {}, {}
    for ch, rec in frames:
        if rec[0] == "mimo":
            per_chan.setdefault(ch, []).append(rec[1])
            continue
        raw = bytes(rec[1])
        per_chan.setdefault(ch, []).append(raw)
        entry = {"len": len(raw), "kind": rec[0]}
        if len(rec) > 4 and rec[4] is not None:
            entry.update(rec[4])
        manifest.setdefault(ch, []).append(entry)
    for ch, recs in per_chan.items():
        # wrpcap takes bytes as raw link-layer records.
        wrpcap("%s/ch%02d.pcap" % (outdir, ch), recs, linktype=105)
    with open("%s/manifest.json" % outdir, "w") as f:
        json.dump({"%02d" % k: v for k, v in manifest.items()}, f)


def check_tshark(outdir):
    """tshark reads every chNN.pcap; each data frame must say what the generator meant."""
    import subprocess
    manifest = json.load(open("%s/manifest.json" % outdir))
    bad = []
    for ch, entries in manifest.items():
        out = subprocess.run(["tshark", "-r", "%s/ch%s.pcap" % (outdir, ch), "-T", "fields", "-e", "frame.len",
                              "-e", "wlan.fc.ds", "-e", "wlan.da", "-e", "wlan.sa", "-e", "wlan.bssid",
                              "-e", "wlan.seq"], capture_output=True, text=True, check=True).stdout
        rows = [line.split("\t") for line in out.splitlines()]
        if len(rows) != len(entries):
            bad.append("ch%s: %d frames read, %d made" % (ch, len(rows), len(entries)))
            continue
        for i, (row, e) in enumerate(zip(rows, entries)):
            if int(row[0]) != e["len"]:
                bad.append("ch%s #%d len %s != %d" % (ch, i, row[0], e["len"]))
            if "ds" not in e:
                continue
            got = (int(row[1], 16), row[2], row[3], row[4], int(row[5]))
            want = (e["ds"], e["da"], e["sa"], e["bssid"], e["seq"])
            if got != want:
                bad.append("ch%s #%d %s != %s" % (ch, i, got, want))
    print("ok" if not bad else "\n".join(bad[:20]))


def _macs_from_pcap(path):
    from scapy.utils import rdpcap
    out = []
    for p in rdpcap(path):
        raw = bytes(p)
        if len(raw) >= 6 and raw[0] == 0x01 and raw[1] == 0x00 and raw[2] == 0x5E:
            out.append(":".join("%02x" % b for b in raw[:6]))
    return out


def main(argv):
    cmd = argv[1]
    if cmd == "values":
        enc, ssid, pw, third = argv[2:6]
        opts = json.loads(argv[6]) if len(argv) > 6 else {}
        vals = (airkiss_values(ssid, pw, int(third), opts=opts) if enc == "airkiss" else
                bclen_values(ssid, pw, third, opts=opts))
        print(json.dumps(vals))
    elif cmd == "macs":
        print(json.dumps(ez_macs(*argv[2:6])))
    elif cmd == "ez-decode":
        key, src = argv[2], argv[3]
        macs = _macs_from_pcap(src) if src.endswith(".pcap") else json.load(open(src))
        print(json.dumps(ez_decode(macs, key)))
    elif cmd == "capture":
        capture(argv[2], json.loads(argv[3]))
    elif cmd == "check-tshark":
        check_tshark(argv[2])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
