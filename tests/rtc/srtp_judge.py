#!/usr/bin/python3
"""SRTP judge: splits a DTLS-SRTP keying material export (RFC 5764 order:
client key, server key, client salt, server salt) and protects or unprotects
one RTP packet with the chosen side's key, independently of the device code.

    srtp_judge.py protect|unprotect MATERIAL_HEX client|server PACKET_HEX

Prints the resulting packet as hex; exits 1 when unprotecting fails.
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
    if len(argv) != 5 or argv[1] not in ("protect", "unprotect") or argv[3] not in ("client", "server"):
        print(__doc__, file=sys.stderr)
        return 2
    key = side_key(bytes.fromhex(argv[2]), argv[3])
    packet = bytes.fromhex(argv[4])
    if argv[1] == "protect":
        session = Session(policy=Policy(key=key, ssrc_type=Policy.SSRC_ANY_OUTBOUND,
                                        srtp_profile=Policy.SRTP_PROFILE_AES128_CM_SHA1_80))
        print(session.protect(packet).hex())
        return 0
    session = Session(policy=Policy(key=key, ssrc_type=Policy.SSRC_ANY_INBOUND,
                                    srtp_profile=Policy.SRTP_PROFILE_AES128_CM_SHA1_80))
    try:
        print(session.unprotect(packet).hex())
    except Error as exc:
        print("unprotect failed: %s" % exc, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
