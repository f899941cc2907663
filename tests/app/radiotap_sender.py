#!/usr/bin/python3
"""Sends radiotap-headed 802.11 frames on a link with a raw packet socket.

Usage: radiotap_sender.py IFACE MARKER

Each frame carries MARKER in its body so the receiver can tell them from the
kernel's own traffic. In order:
  1. an 8-byte radiotap header and a 32-byte beacon-like frame (0x80 first);
  2. an 18-byte radiotap header (flags, rate and padding) and a 40-byte data
     frame (0x08 first);
  3. a header length field of 200 in a 60-byte frame (beyond its end);
  4. an 8-byte header and a 692-byte frame (700 in all: the reader cuts it).
"""
import socket
import struct
import sys


def radiotap(length, present=0):
    return struct.pack("<BBHI", 0, 0, length, present) + bytes(length - 8)


def body(fc, marker, total):
    frame = bytes([fc, 0]) + marker
    return frame + bytes(i & 0xFF for i in range(total - len(frame)))


def main():
    iface, marker = sys.argv[1], sys.argv[2].encode()
    frames = [
        radiotap(8) + body(0x80, marker, 32),
        radiotap(18, 0x6) + body(0x08, marker, 40),
        struct.pack("<BBHI", 0, 0, 200, 0) + body(0x40, marker, 52),
        radiotap(8) + body(0x88, marker, 692),
    ]
    with socket.socket(socket.AF_PACKET, socket.SOCK_RAW) as s:
        s.bind((iface, 0))
        for f in frames:
            s.send(f)


if __name__ == "__main__":
    main()
