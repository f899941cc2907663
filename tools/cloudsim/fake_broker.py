#!/usr/bin/python3
"""Scripted fake MQTT 3.1 broker on raw sockets, for what a real broker will
not do on demand: refusals, silence, split and oversized frames, unknown
frame types, QoS 1 publishes to the device.

Each connection runs the login (CONNECT -> CONNACK, SUBSCRIBE -> SUBACK) and
then the chosen scenario. The listening port goes to --port-file once bound.

Scenarios:
  deny     every CONNECT is answered with CONNACK code 5 and a close
  silent   login, then read and never answer (no PINGRESP)
  echo     login, then PINGRESP to each PINGREQ and PUBACK to each QoS 1 PUBLISH
  split    login, then a stream of frames sent split at every offset, then
           a long PUBLISH split at chosen offsets, then "END <n> <m>"
  oversize login, then a PUBLISH of 20000 bytes and a PUBLISH "after-oversize",
           then as "echo"
  limit    login, then a PUBLISH of exactly 16384 bytes (payload "y"s), one of
           16385 (payload "z"s), a PUBLISH "after-limit", then as "echo"
  unknown  login, then a reserved-type frame, a SUBACK and a PUBLISH in one send
  qos1in   login, then a QoS 1 PUBLISH to the device; once its PUBACK with the
           same id arrives, a QoS 0 PUBLISH "puback-ok <id>"
"""
import argparse
import os
import socket
import sys
import time


def enc_len(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def publish(topic, payload, qos=0, pid=0):
    t = topic.encode()
    body = len(t).to_bytes(2, "big") + t
    if qos:
        body += pid.to_bytes(2, "big")
    body += payload
    return bytes([0x30 | (qos << 1)]) + enc_len(len(body)) + body


def publish_of_size(topic, size, fill):
    """A QoS 0 PUBLISH of exactly size bytes, its payload fill repeated."""
    payload = size
    while len(publish(topic, fill * payload)) > size:
        payload -= 1
    frame = publish(topic, fill * payload)
    assert len(frame) == size, (len(frame), size)
    return frame


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_frame(conn):
    first = read_exact(conn, 1)[0]
    mult, rem = 1, 0
    for _ in range(4):
        b = read_exact(conn, 1)[0]
        rem += (b & 0x7F) * mult
        mult *= 128
        if not b & 0x80:
            break
    return first, read_exact(conn, rem)


def log(*args):
    print(*args, flush=True)


def login(conn, args):
    first, body = read_frame(conn)
    if first != 0x10 or body[2:8] != b"MQIsdp" or body[8] != 3:
        log("bad CONNECT", hex(first))
        raise EOFError
    flags = body[9]
    pos = 12
    fields = []
    for present in (True, bool(flags & 0x80), bool(flags & 0x40)):
        if present:
            n = int.from_bytes(body[pos:pos + 2], "big")
            fields.append(body[pos + 2:pos + 2 + n].decode())
            pos += 2 + n
    log("CONNECT", fields[0], fields[1] if len(fields) > 1 else "")
    if args.scenario == "deny":
        conn.sendall(b"\x20\x02\x00\x05")
        raise EOFError
    conn.sendall(b"\x20\x02\x00\x00")
    first, body = read_frame(conn)
    if first != 0x82:
        log("bad SUBSCRIBE", hex(first))
        raise EOFError
    pid = body[:2]
    pos, topics = 2, []
    while pos < len(body):
        n = int.from_bytes(body[pos:pos + 2], "big")
        topics.append(body[pos + 2:pos + 2 + n].decode())
        pos += 3 + n
    log("SUBSCRIBE", " ".join(topics))
    conn.sendall(b"\x90" + enc_len(2 + len(topics)) + pid + bytes(len(topics)))
    return topics


def serve_echo(conn):
    while True:
        first, body = read_frame(conn)
        kind = first & 0xF0
        if kind == 0xC0:
            conn.sendall(b"\xd0\x00")
        elif kind == 0x30 and first & 0x06:
            n = int.from_bytes(body[:2], "big")
            conn.sendall(b"\x40\x02" + body[2 + n:4 + n])
        elif kind == 0xE0:
            raise EOFError


def send_split(conn, data, at):
    conn.sendall(data[:at])
    time.sleep(0.004)  # lets the first part arrive as a read of its own
    conn.sendall(data[at:])


def serve_split(conn, topic):
    stream = (publish(topic, b"alpha") + b"\xd0\x00" + publish(topic, b"beta", 1, 0x1234) +
              b"\x90\x03\x00\x09\x00")
    for at in range(1, len(stream)):
        send_split(conn, stream, at)
    long_frame = publish(topic, bytes((i * 7 + 3) % 251 or 1 for i in range(700)))
    # 2: a remainder of just the fixed header byte and half the length field.
    cuts = [1, 2, 3, 4, 100, 511, 512, 513, len(long_frame) - 1]
    for at in cuts:
        send_split(conn, long_frame, at)
    conn.sendall(publish(topic, ("END %d %d" % (len(stream) - 1, len(cuts))).encode()))
    serve_echo(conn)


def serve(conn, args, index):
    topics = login(conn, args)
    topic = topics[0]
    sc = args.scenario
    if sc == "silent":
        while True:
            read_frame(conn)
    elif sc == "split":
        serve_split(conn, topic)
    elif sc == "oversize":
        conn.sendall(b"\x30" + enc_len(20000) + b"\x00\x01t" + b"x" * 19997 + publish(topic, b"after-oversize"))
        serve_echo(conn)
    elif sc == "limit":
        conn.sendall(publish_of_size(topic, 16384, b"y") + publish_of_size(topic, 16385, b"z") +
                     publish(topic, b"after-limit"))
        serve_echo(conn)
    elif sc == "unknown":
        conn.sendall(b"\xf0\x03abc" + b"\xb0\x02\x00\x05" + publish(topic, b"after-unknown"))
        serve_echo(conn)
    elif sc == "qos1in":
        conn.sendall(publish(topic, b"to-device", 1, 0x0102))
        while True:
            first, body = read_frame(conn)
            if first == 0x40:
                pid = int.from_bytes(body[:2], "big")
                conn.sendall(publish(topic, b"puback-ok %d" % pid))
                break
        serve_echo(conn)
    else:
        serve_echo(conn)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scenario", required=True)
    ap.add_argument("--port-file", required=True)
    args = ap.parse_args()
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(srv.getsockname()[1]))
    os.rename(tmp, args.port_file)
    index = 0
    while True:
        conn, _ = srv.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        log("connection", index)
        try:
            serve(conn, args, index)
        except (EOFError, OSError):
            pass
        finally:
            conn.close()
        index += 1


if __name__ == "__main__":
    sys.exit(main())
