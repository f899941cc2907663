#!/usr/bin/python3
"""Random test vectors from implementations independent of the device code.

Usage: crypto_vectors.py digests|aes SEED COUNT
Prints one vector per line: a kind, then its fields in hex ("-" for empty).
"""
import base64
import hashlib
import hmac
import random
import sys
import zlib

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

M32 = 0xFFFFFFFF
EDGE_LENGTHS = [0, 1, 2, 3, 55, 56, 63, 64, 65, 127, 128, 129]


def hx(b):
    return b.hex() or "-"


def crc8_maxim(data):
    """Bit by bit, so it shares nothing with the table-driven code under test."""
    crc = 0
    for byte in data:
        for _ in range(8):
            mix = (crc ^ byte) & 1
            crc >>= 1
            if mix:
                crc ^= 0x8C
            byte >>= 1
    return crc


def bucket(key, table_size):
    if not key:
        return 0
    # zlib starts its register at ~value and inverts at the end; undo both.
    h = (~zlib.crc32(key, M32)) & M32
    h = (h * 4097) & M32
    h = ((h ^ (h >> 22)) * 17) & M32
    h = ((h ^ (h >> 9)) * 1025) & M32
    h = ((h ^ (h >> 2)) * 129) & M32
    h = (((h ^ (h >> 12)) >> 3) * 0x9E3779B1) & M32
    return h % table_size


def message(rng, i):
    n = EDGE_LENGTHS[i] if i < len(EDGE_LENGTHS) else rng.randrange(0, 300)
    return rng.randbytes(n)


def digests(rng, count):
    for i in range(count):
        m = message(rng, i)
        k = rng.randbytes(rng.choice([0, 1, 20, 32, 63, 64, 65, 131, rng.randrange(0, 200)]))
        print("sha256", hx(m), hashlib.sha256(m).hexdigest())
        print("sha224", hx(m), hashlib.sha224(m).hexdigest())
        print("md5", hx(m), hashlib.md5(m).hexdigest())
        print("sha1", hx(m), hashlib.sha1(m).hexdigest())
        print("hmac256", hx(k), hx(m), hmac.new(k, m, hashlib.sha256).hexdigest())
        print("hmac224", hx(k), hx(m), hmac.new(k, m, hashlib.sha224).hexdigest())
        print("hmac1", hx(k), hx(m), hmac.new(k, m, hashlib.sha1).hexdigest())
        print("crc32", hx(m), "%08x" % zlib.crc32(m))
        print("crc8", hx(m), "%02x" % crc8_maxim(m))
        print("b64", hx(m), base64.b64encode(m).decode() or "-")
        key = bytes(rng.choice(b"abcdefXYZ0123_./-") for _ in range(rng.randrange(0, 24)))
        size = rng.choice([1, 5, 7, 64, 1000, 65521])
        print("bucket", hx(key), size, bucket(key, size))
    # Longer than a 16-bit length: the step API must be chained.
    big = rng.randbytes(70000 + rng.randrange(0, 5000))
    print("crc32", hx(big), "%08x" % zlib.crc32(big))
    print("sha256", hx(big), hashlib.sha256(big).hexdigest())


def aes(rng, count):
    lengths = [1, 15, 16, 17, 31, 32, 33, 48]
    for i in range(count):
        n = lengths[i] if i < len(lengths) else rng.randrange(1, 100)
        pt = rng.randbytes(n)
        padder = padding.PKCS7(128).padder()
        padded = padder.update(pt) + padder.finalize()
        k16, k24, iv = rng.randbytes(16), rng.randbytes(24), rng.randbytes(16)
        for name, key, mode in (
            ("aes128ecb", k16, modes.ECB()),
            ("aes128cbc", k16, modes.CBC(iv)),
            ("aes192cbc", k24, modes.CBC(iv)),
        ):
            enc = Cipher(algorithms.AES(key), mode).encryptor()
            ct = enc.update(padded) + enc.finalize()
            print(name, hx(key), "-" if name.endswith("ecb") else hx(iv), hx(pt), hx(ct))


def main():
    kind, seed, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(seed)
    {"digests": digests, "aes": aes}[kind](rng, count)


if __name__ == "__main__":
    main()
