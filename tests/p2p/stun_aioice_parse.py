#!/usr/bin/python3
"""Independent STUN reader for the tests: parses a packet with aioice, checks
FINGERPRINT and (with a key) MESSAGE-INTEGRITY, and prints one line per
attribute. Usage: stun_aioice_parse.py PACKET_HEX [KEY_HEX]"""
import sys

from aioice import stun


def main():
    data = bytes.fromhex(sys.argv[1])
    key = bytes.fromhex(sys.argv[2]) if len(sys.argv) > 2 else None
    try:
        msg = stun.parse_message(data, integrity_key=key)
    except ValueError as e:
        print("error: %s" % e)
        return 1
    print("method=%d class=%d" % (msg.message_method, msg.message_class))
    for name, value in msg.attributes.items():
        if isinstance(value, tuple):
            value = "%s:%d" % (value[0], value[1])
        elif isinstance(value, bytes):
            value = value.hex()
        print("%s=%s" % (name, value))
    return 0


if __name__ == "__main__":
    sys.exit(main())
