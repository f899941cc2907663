#!/usr/bin/python3
"""Independent decoder of one MQTT 3.1 PUBLISH frame (standard remaining-length
encoding). Reads the frame from argv[1], writes the payload to argv[2] and
prints "type qos id topic_len payload_len topic"."""
import sys

data = open(sys.argv[1], "rb").read()
first = data[0]
mult, rem, pos = 1, 0, 1
while True:
    b = data[pos]
    pos += 1
    rem += (b & 0x7F) * mult
    mult *= 128
    if not b & 0x80:
        break
if pos + rem != len(data):
    print("bad-length", pos + rem, len(data))
    sys.exit(1)
kind, qos = first >> 4, (first >> 1) & 3
tlen = int.from_bytes(data[pos:pos + 2], "big")
topic = data[pos + 2:pos + 2 + tlen].decode()
pos += 2 + tlen
pid = 0
if qos:
    pid = int.from_bytes(data[pos:pos + 2], "big")
    pos += 2
open(sys.argv[2], "wb").write(data[pos:])
print(kind, qos, pid, tlen, len(data) - pos, topic)
