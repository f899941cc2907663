#!/usr/bin/python3
"""Independent reader and writer of the key-value database files.

Written from the format description alone; it shares nothing with the C++
store, so each side checks the other.

  kvdb_tool.py dump DIR
      Decodes DIR/ravu_user.db (any version) with the key of DIR/ravu_enckey.db
      and prints one "header" line, one "key" line and one "rec" line per used
      descriptor:
        rec INDEX VALID KEY SIZE START LEN CRC_OK VALUE_HEX|-
  kvdb_tool.py write DIR VERSION KEY_HEX|-  < records
      Writes DIR/ravu_user.db in version 0, 1 or 2 (and the key file unless
      KEY_HEX is "-"). Each input line is "VALID KEY VALUE_HEX".
"""

import os
import struct
import sys
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

MAGIC = 0x55AA55AA
REC_MAX = 512
REC_SIZE = 56
HD_SIZE = 28 + REC_MAX * REC_SIZE  # 28700
HD_SIZE_V0 = 2048
DB = "ravu_user.db"
KEY_FILE = "ravu_enckey.db"


def key_file_bytes(key):
    """Neighbouring bytes exchanged, then the 8-byte halves exchanged (its own inverse)."""
    pairs = bytearray(16)
    for i in range(0, 16, 2):
        pairs[i], pairs[i + 1] = key[i + 1], key[i]
    return bytes(pairs[8:] + pairs[:8])


def slot_size(length):
    return ((length + 64) & ~3) + 4


def ecb(key, data, encrypt):
    c = Cipher(algorithms.AES(key), modes.ECB())
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def pad(data):
    n = 16 - len(data) % 16
    return data + bytes([n]) * n


def unpad(data):
    if not data or len(data) % 16:
        return None
    n = data[-1]
    if n < 1 or n > 16 or data[-n:] != bytes([n]) * n:
        return None
    return data[:-n]


def header_crc(hd, cnt):
    return zlib.crc32(hd[4:4 + 24 + REC_SIZE * cnt]) & 0xFFFFFFFF


def parse_rec(hd, i):
    off = 28 + i * REC_SIZE
    valid, = struct.unpack_from("<I", hd, off)
    raw_key = hd[off + 4:off + 37]
    size, start, length, crc = struct.unpack_from("<IIH2xI", hd, off + 40)
    key = raw_key.split(b"\0", 1)[0].decode("latin-1")
    return valid, key, size, start, length, crc


def dump(folder):
    with open(os.path.join(folder, DB), "rb") as f:
        blob = f.read()
    key = None
    key_path = os.path.join(folder, KEY_FILE)
    if os.path.exists(key_path):
        with open(key_path, "rb") as f:
            raw = f.read(16)
        if len(raw) == 16:
            key = key_file_bytes(raw)
    crc, version, wr_count, hd_size, magic, rec_max, cnt = struct.unpack_from("<7I", blob, 0)
    hd = bytearray(blob[:hd_size])
    if len(hd) < HD_SIZE:
        hd += bytes(HD_SIZE - len(hd))
    limit = (hd_size - 28) // REC_SIZE
    cnt_ok = cnt <= min(limit, REC_MAX)
    crc_ok = cnt_ok and header_crc(hd, cnt) == crc
    print("header version=%d wr_count=%d data_hd_size=%d magic_ok=%d mag_rec_max=%d cnt=%d crc_ok=%d file_size=%d"
          % (version, wr_count, hd_size, magic == MAGIC, rec_max, cnt, crc_ok, len(blob)))
    print("key %s" % (key.hex() if key else "-"))
    if not cnt_ok:
        return
    for i in range(cnt):
        valid, name, size, start, length, vcrc = parse_rec(hd, i)
        stored = blob[start:start + length]
        ok = len(stored) == length and (zlib.crc32(stored) & 0xFFFFFFFF) == vcrc
        value = None
        if ok and valid:
            if version == 2:
                value = unpad(ecb(key, stored, False)) if key and length % 16 == 0 and length else None
            else:
                value = stored
        print("rec %d %d %s %d %d %d %d %s" % (i, valid, name or "-", size, start, length, ok,
                                                value.hex() if value is not None else "-"))


def write(folder, version, key_hex, lines):
    key = bytes.fromhex(key_hex) if key_hex != "-" else None
    hd_size = HD_SIZE_V0 if version == 0 else HD_SIZE
    recs = []
    data = bytearray()
    pos = hd_size
    for line in lines:
        parts = line.split()
        if not parts:
            continue
        valid, name = int(parts[0]), parts[1]
        value = bytes.fromhex(parts[2]) if len(parts) > 2 else b""
        stored = ecb(key, pad(value), True) if version == 2 else value
        size = slot_size(len(stored))
        slot = bytearray(stored) + bytes(size - len(stored))
        if not valid:
            slot = bytearray(os.urandom(size))  # a freed slot keeps whatever was there
        recs.append(struct.pack("<I33s3xIIH2xI", valid, name.encode(), size, pos, len(stored),
                                zlib.crc32(stored) & 0xFFFFFFFF))
        data += slot
        pos += size
    if len(recs) > (hd_size - 28) // REC_SIZE:
        raise SystemExit("too many records for version %d" % version)
    body = struct.pack("<6I", version, 1, hd_size, MAGIC, REC_MAX, len(recs)) + b"".join(recs)
    body += bytes(hd_size - 4 - len(body))
    hd = struct.pack("<I", zlib.crc32(body[:24 + REC_SIZE * len(recs)]) & 0xFFFFFFFF) + body
    with open(os.path.join(folder, DB), "wb") as f:
        f.write(hd + data)
    if key is not None:
        with open(os.path.join(folder, KEY_FILE), "wb") as f:
            f.write(key_file_bytes(key))


def main(argv):
    if len(argv) >= 2 and argv[0] == "dump":
        dump(argv[1])
    elif len(argv) >= 4 and argv[0] == "write":
        write(argv[1], int(argv[2]), argv[3], sys.stdin.read().splitlines())
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
