#!/usr/bin/python3
"""Independent depacketizers: rebuild an elementary stream from RTP packets.

Usage: depay.py h264|h265|aac IN OUT [--profile N --sf-index N --channels N]

IN holds the packets, each a 32-bit big-endian length and the packet bytes.
  h264  aiortc's RtpPacket and H264PayloadDescriptor (RFC 6184) rebuild Annex B.
  h265  single NAL unit packets and fragmentation units (RFC 7798), Annex B out.
  aac   AU headers of RFC 3640 (13-bit size, 3-bit index), every access unit
        written behind an ADTS header made here from ISO/IEC 13818-7 with the
        given profile (audio object type - 1), sampling index and channels.
Sequence numbers must follow each other (modulo 65536); exit 1 otherwise.
"""

import argparse
import struct
import sys


def packets(path):
    with open(path, "rb") as f:
        data = f.read()
    pos = 0
    while pos < len(data):
        (n,) = struct.unpack_from("!L", data, pos)
        pos += 4
        yield data[pos:pos + n]
        pos += n


def rtp_split(pkt):
    """(sequence number, payload) read as RFC 3550 lays the header out."""
    if len(pkt) < 12 or pkt[0] >> 6 != 2:
        raise ValueError("not an RTP packet")
    seq = struct.unpack_from("!H", pkt, 2)[0]
    pos = 12 + 4 * (pkt[0] & 0x0F)
    if pkt[0] & 0x10:
        words = struct.unpack_from("!H", pkt, pos + 2)[0]
        pos += 4 + 4 * words
    end = len(pkt) - (pkt[-1] if pkt[0] & 0x20 else 0)
    return seq, pkt[pos:end]


def h264(path):
    from aiortc.codecs.h264 import H264PayloadDescriptor
    from aiortc.rtp import RtpPacket
    out = bytearray()
    seqs = []
    for pkt in packets(path):
        p = RtpPacket.parse(pkt)
        seqs.append(p.sequence_number)
        _, data = H264PayloadDescriptor.parse(p.payload)
        out += data
    return out, seqs


def h265(path):
    out = bytearray()
    seqs = []
    for pkt in packets(path):
        seq, pl = rtp_split(pkt)
        seqs.append(seq)
        nal_type = (pl[0] >> 1) & 0x3F
        if nal_type == 49:  # fragmentation unit
            fu = pl[2]
            if fu & 0x80:
                out += b"\x00\x00\x00\x01" + bytes([(pl[0] & 0x81) | ((fu & 0x3F) << 1), pl[1]])
            out += pl[3:]
        elif nal_type == 48:
            raise ValueError("aggregation packets are not expected")
        else:
            out += b"\x00\x00\x00\x01" + pl
    return out, seqs


def adts_header(profile, sf_index, channels, frame_len):
    bits = [(0xFFF, 12), (0, 1), (0, 2), (1, 1), (profile, 2), (sf_index, 4), (0, 1), (channels, 3),
            (0, 1), (0, 1), (0, 1), (0, 1), (frame_len, 13), (0x7FF, 11), (0, 2)]
    value = 0
    for v, n in bits:
        value = (value << n) | (v & ((1 << n) - 1))
    return value.to_bytes(7, "big")


def aac(path, profile, sf_index, channels):
    out = bytearray()
    seqs = []
    for pkt in packets(path):
        seq, pl = rtp_split(pkt)
        seqs.append(seq)
        header_bits = struct.unpack_from("!H", pl, 0)[0]
        count = header_bits // 16
        pos = 2 + 2 * count
        for i in range(count):
            size = struct.unpack_from("!H", pl, 2 + 2 * i)[0] >> 3
            au = pl[pos:pos + size]
            if len(au) != size:
                raise ValueError("access unit truncated")
            pos += size
            out += adts_header(profile, sf_index, channels, 7 + size) + au
    return out, seqs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("codec", choices=["h264", "h265", "aac"])
    ap.add_argument("inp")
    ap.add_argument("out")
    ap.add_argument("--profile", type=int, default=1)
    ap.add_argument("--sf-index", type=int, default=8)
    ap.add_argument("--channels", type=int, default=1)
    args = ap.parse_args()
    if args.codec == "h264":
        data, seqs = h264(args.inp)
    elif args.codec == "h265":
        data, seqs = h265(args.inp)
    else:
        data, seqs = aac(args.inp, args.profile, args.sf_index, args.channels)
    for a, b in zip(seqs, seqs[1:]):
        if (a + 1) % 65536 != b:
            print("depay: sequence %d follows %d" % (b, a), file=sys.stderr)
            return 1
    with open(args.out, "wb") as f:
        f.write(data)
    print("%d packets, %d bytes" % (len(seqs), len(data)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
