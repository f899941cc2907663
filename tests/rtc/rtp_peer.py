#!/usr/bin/python3
"""aiortc as the independent reader and writer of SDP, RTP and RTCP.

Sub-commands (JSON on stdout unless said otherwise):
  offer             an aiortc offer (audio sendrecv, video recvonly) as SDP text
  sdp FILE          FILE parsed by aiortc.sdp.SessionDescription.parse
  rtp-parse         hex packets, one a line on stdin, parsed by aiortc.rtp.RtpPacket.parse
  rtp-make          aiortc-serialized RTP packets with CSRCs, a header extension
                    and padding, with what a reader must find in them
  rtcp-make         an aiortc compound SR+RR+SDES+BYE and generic NACKs
  rtcp-parse        hex RTCP compounds, one a line on stdin, parsed by aiortc
"""

import asyncio
import json
import struct
import sys

from aiortc import RTCConfiguration, RTCPeerConnection
from aiortc.rtcrtpparameters import RTCRtpHeaderExtensionParameters, RTCRtpParameters
from aiortc.rtp import (HeaderExtensionsMap, RtcpByePacket, RtcpPacket, RtcpReceiverInfo, RtcpRrPacket,
                        RtcpRtpfbPacket, RtcpSdesPacket, RtcpSenderInfo, RtcpSourceInfo, RtcpSrPacket,
                        RtpPacket)
from aiortc.sdp import SessionDescription


def offer():
    async def run():
        # No ICE servers: gathering stays on this host's own addresses.
        pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        pc.addTransceiver("audio", direction="sendrecv")
        pc.addTransceiver("video", direction="recvonly")
        await pc.setLocalDescription(await pc.createOffer())
        sys.stdout.write(pc.localDescription.sdp)
        await pc.close()

    asyncio.run(run())


def sdp(path):
    with open(path, encoding="utf-8") as f:
        desc = SessionDescription.parse(f.read())
    out = {"group": [{"semantic": g.semantic, "items": [str(i) for i in g.items]} for g in desc.group],
           "media": []}
    for m in desc.media:
        out["media"].append({
            "kind": m.kind,
            "mid": m.rtp.muxId,
            "direction": m.direction,
            "fmt": [str(f) for f in m.fmt],
            "codecs": [{"pt": c.payloadType, "mime": c.mimeType, "clock": c.clockRate,
                        "params": {k: str(v) for k, v in c.parameters.items()}} for c in m.rtp.codecs],
            "ssrc_group": [{"semantic": g.semantic, "items": [int(i) for i in g.items]} for g in m.ssrc_group],
            "ssrc": [{"ssrc": s.ssrc, "cname": s.cname} for s in m.ssrc],
            "rtcp_mux": m.rtcp_mux,
            "setup": m.dtls.role if m.dtls else None,
            "fingerprints": [fp.value for fp in m.dtls.fingerprints] if m.dtls else [],
            "ice_ufrag": m.ice.usernameFragment if m.ice else None,
        })
    print(json.dumps(out))


def rtp_parse():
    out = []
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        p = RtpPacket.parse(bytes.fromhex(line))
        out.append({"marker": p.marker, "pt": p.payload_type, "seq": p.sequence_number,
                    "ts": p.timestamp, "ssrc": p.ssrc, "payload": p.payload.hex()})
    print(json.dumps(out))


def ext_map():
    m = HeaderExtensionsMap()
    m.configure(RTCRtpParameters(headerExtensions=[
        RTCRtpHeaderExtensionParameters(id=1, uri="urn:ietf:params:rtp-hdrext:sdes:mid"),
        RTCRtpHeaderExtensionParameters(id=2, uri="http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time")]))
    return m


def rtp_make():
    cases = [
        {"csrc": [], "mid": None, "padding": 0, "payload": bytes(range(40))},
        {"csrc": [0x11111111, 0x22222222, 0x33333333], "mid": None, "padding": 0, "payload": b"\x65abc"},
        {"csrc": [], "mid": "0", "padding": 0, "payload": b"\x7c\x85" + bytes(100)},
        {"csrc": [0xCAFEBABE], "mid": "video1", "padding": 9, "payload": b"xyz" * 20},
        {"csrc": [], "mid": None, "padding": 4, "payload": b"\x01\x02"},
    ]
    emap = ext_map()
    out = []
    for i, c in enumerate(cases):
        p = RtpPacket(payload_type=96 + i, marker=i % 2, sequence_number=65530 + i,
                      timestamp=0xFFFFFF00 + 7 * i, ssrc=0x01020304 + i, payload=c["payload"])
        p.csrc = c["csrc"]
        if c["mid"] is not None:
            p.extensions.mid = c["mid"]
            p.extensions.abs_send_time = 0x123456
        p.padding_size = c["padding"]
        data = p.serialize(emap)
        # Where the extension words lie, read from the bytes as RFC 3550 lays them out.
        ext = {"profile": 0, "words": ""}
        if data[0] & 0x10:
            pos = 12 + 4 * len(c["csrc"])
            profile, words = struct.unpack_from("!HH", data, pos)
            ext = {"profile": profile, "words": data[pos + 4:pos + 4 + 4 * words].hex()}
        out.append({"hex": data.hex(), "payload": c["payload"].hex(), "ext": ext, "marker": p.marker,
                    "pt": p.payload_type, "seq": p.sequence_number, "ts": p.timestamp, "ssrc": p.ssrc})
    print(json.dumps(out))


def nack_fci(ssrc, media_ssrc, entries):
    payload = struct.pack("!LL", ssrc, media_ssrc) + b"".join(struct.pack("!HH", pid, blp) for pid, blp in entries)
    return struct.pack("!BBH", 0x80 | 1, 205, len(payload) // 4) + payload


def rtcp_make():
    report = RtcpReceiverInfo(ssrc=0x0A0B0C0D, fraction_lost=3, packets_lost=17, highest_sequence=70000,
                              jitter=45, lsr=0x11223344, dlsr=0x55667788)
    packets = [
        RtcpSrPacket(ssrc=0x01010101, sender_info=RtcpSenderInfo(ntp_timestamp=0x0102030405060708,
                                                                 rtp_timestamp=90000, packet_count=12,
                                                                 octet_count=3456), reports=[report]),
        RtcpRrPacket(ssrc=0x02020202, reports=[report, report]),
        RtcpSdesPacket(chunks=[RtcpSourceInfo(ssrc=0x03030303, items=[(1, b"device-cname")])]),
        RtcpByePacket(sources=[0x04040404, 0x05050505]),
    ]
    parts = [bytes(p) for p in packets]
    nacks = []
    for lost in ([5], [100, 101, 103, 116], [1000, 1017, 1020, 2000], [7, 8, 9, 30, 31]):
        data = bytes(RtcpRtpfbPacket(fmt=1, ssrc=0x0A0A0A0A, media_ssrc=0x0B0B0B0B, lost=lost))
        nacks.append({"hex": data.hex(), "lost": [x % 65536 for x in lost]})
    # aiortc cannot serialize a list that wraps or overlaps: built by hand.
    for entries, lost in (([(65535, 0x0001)], [65535, 0]),
                          ([(10, 0x0003), (11, 0x0001)], [10, 11, 12]),
                          ([(65534, 0x8000)], [65534, 14])):
        nacks.append({"hex": nack_fci(0x0A0A0A0A, 0x0B0B0B0B, entries).hex(), "lost": lost})
    print(json.dumps({"compound": b"".join(parts).hex(), "sizes": [len(p) for p in parts],
                      "types": [p[1] for p in parts], "nacks": nacks}))


def rtcp_parse():
    out = []
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        items = []
        for p in RtcpPacket.parse(bytes.fromhex(line)):
            item = {"type": type(p).__name__}
            if isinstance(p, RtcpRtpfbPacket):
                item.update(ssrc=p.ssrc, media_ssrc=p.media_ssrc, lost=[x % 65536 for x in p.lost])
            elif isinstance(p, RtcpRrPacket):
                item.update(ssrc=p.ssrc, reports=len(p.reports))
            items.append(item)
        out.append(items)
    print(json.dumps(out))


def main():
    cmd = sys.argv[1] if len(sys.argv) > 1 else ""
    if cmd == "offer":
        offer()
    elif cmd == "sdp":
        sdp(sys.argv[2])
    elif cmd == "rtp-parse":
        rtp_parse()
    elif cmd == "rtp-make":
        rtp_make()
    elif cmd == "rtcp-make":
        rtcp_make()
    elif cmd == "rtcp-parse":
        rtcp_parse()
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
