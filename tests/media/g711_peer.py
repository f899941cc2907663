#!/usr/bin/python3
"""Reference G.711 from Python's audioop for the device's tests.

g711_peer.py DIR writes, for every 16-bit sample from -32768 to 32767 in
order, its mu-law and A-law codes (DIR/ulaw_enc.bin, DIR/alaw_enc.bin), and
for every code 0..255 its 16-bit little-endian expansion (DIR/ulaw_dec.bin,
DIR/alaw_dec.bin).
"""
import os
import struct
import sys
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import audioop


def main():
    out = sys.argv[1]
    samples = struct.pack("<65536h", *range(-32768, 32768))
    codes = bytes(range(256))
    files = {
        "ulaw_enc.bin": audioop.lin2ulaw(samples, 2),
        "alaw_enc.bin": audioop.lin2alaw(samples, 2),
        "ulaw_dec.bin": audioop.ulaw2lin(codes, 2),
        "alaw_dec.bin": audioop.alaw2lin(codes, 2),
    }
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
