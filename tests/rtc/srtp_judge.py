#!/usr/bin/python3
"""SRTP judge: splits a DTLS-SRTP keying material export (RFC 5764 order:
client key, server key, client salt, server salt) and protects or unprotects
RTP packets (or RTCP ones: protect_rtcp, unprotect_rtcp) with the chosen
side's key, independently of the device code. The packets go through one
session in their order, so a run can cross a rollover of the sequence number.

    srtp_judge.py protect|unprotect|protect_rtcp|unprotect_rtcp MATERIAL_HEX client|server PACKET_HEX...

Prints each resulting packet as hex on its own line; exits 1 when
unprotecting one fails.
"""
import sys

from pylibsrtp import Error, Policy, Session

KEY = 16
SALT = 14


def side_key(material, side):
    if len(material) != 2 * (KEY + SALT):
        raise ValueError("keying material must be 60 bytes")
    client_key, server_key = material[:KEY], material[KEY:2 * KEY]
    client_salt = material[2 * KEY:2 * KEY + SALT]
    server_salt = material[2 * KEY + SALT:]
    return client_key + client_salt if side == "client" else server_key + server_salt


def main(argv):
    ops = ("protect", "unprotect", "protect_rtcp", "unprotect_rtcp")
    if len(argv) < 5 or argv[1] not in ops or argv[3] not in ("client", "server"):
        print(__doc__, file=sys.stderr)
        return 2
    key = side_key(bytes.fromhex(argv[2]), argv[3])
    outbound = argv[1].startswith("protect")
    session = Session(policy=Policy(key=key,
                                    ssrc_type=Policy.SSRC_ANY_OUTBOUND if outbound else Policy.SSRC_ANY_INBOUND,
                                    srtp_profile=Policy.SRTP_PROFILE_AES128_CM_SHA1_80))
    op = getattr(session, argv[1])
    for text in argv[4:]:
        try:
            print(op(bytes.fromhex(text)).hex())
        except Error as exc:
            print("%s failed: %s" % (argv[1], exc), file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
