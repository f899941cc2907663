#!/usr/bin/python3
"""Relay server double for the relay link tests.

Listens on one TCP and one UDP port. Per connection (TCP) or source address
(UDP) it verifies the device's signed handshake frames, decrypts and checks
their bodies member by member, answers as a relay server (response, complete,
heartbeats), then pairs the device end (clientType 0) with the client end (1)
of the same sessionId and forwards their KCP datagrams (TCP: data frames;
UDP: bare datagrams), or echoes them back with --echo.

Every frame received, each decrypted body, every check with its verdict and
every datagram size goes to a JSON-lines transcript (--transcript).

Misbehaviour comes from knobs (--knob name=value, or a JSON object in
--control, read again for every new connection):

  response_drop=N        drop the first N responses (UDP: the device asks again)
  response_delay_ms=N    answer requests after N ms
  response_dup=1         send every response twice
  complete_drop=N, complete_delay_ms=N, complete_dup=1   the same for completes
  response_status=N      "statuscode" of the response (400, 1000, 1001, ...)
  response_sig=wrong|upper|none|near:KIND   a wrong signature, upper-case hex,
                         an authorization without its "signature=" part, or
                         the signature changed as near_miss.py's KIND says
  response_unsigned=1    a response frame without the signature attribute
  response_frame_sig=KIND   the response frame's signature changed as
                         near_miss.py's KIND says (last_char, cut_one, ...)
  response_padding=N     pad the response body with bytes of value N (0, 17;
                         16: the body is blank-filled to a whole block first)
  complete_status=N      "statuscode" of the complete (default 200)
  complete_first=1       send a complete before the response
  heartbeat_ms=N         server heartbeat period after complete; 0: none
  close_after=request|response|complete   close the TCP connection there
  tcp_split=1            write every frame one byte at a time
  tcp_coalesce=1         write the complete and the injected items in one write
  inject=ITEM,...        after the complete: raw items "[port:|addr:]HEX"; port:
                         and addr: send a UDP item from another port or from
                         127.0.0.2
  inject_before_complete=ITEM,...   the same, just before the complete
  quiet_data=1           no transcript line per forwarded datagram
  data_delay_ms=N        forward the datagrams this end sends N ms late

A data line carries "kcp": [conv, cmd, sn] of each KCP segment in it; a
"response_sig" line the response's signature as sent and the valid one.

--tokens FILE names a file of further "sessionId:username:credential" lines,
read again whenever a handshake names a session not known yet: the cloud of a
run hands a fresh token to each relayed session there.

--raw-echo adds a UDP port that echoes bare datagrams without any handshake
(its number is "raw" in the port file): the double's own echo rate, for
benchmarks to compare against.

--self-test checks that HMAC-SHA256 keyed with a credential equals HMAC keyed
with that credential zero-filled to 64 bytes, and exits.
"""

import argparse
import asyncio
import hashlib
import hmac
import json
import os
import secrets
import socket
import string
import struct
import sys
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from near_miss import near_miss

HANDSHAKE, HEARTBEAT, DATA = 0xF400, 0xF500, 0xF600
STEP, IV, SESSION_ID, USERNAME, PAYLOAD, SIGNATURE = 1, 2, 3, 4, 7, 8
REQUEST_MEMBERS = ["clientType", "method", "devId", "uId", "authorization"]
ACK_MEMBERS = ["clientType", "method", "devId", "uId", "statuscode", "authorization"]
ALNUM = string.digits + string.ascii_uppercase + string.ascii_lowercase


# ---- frames -----------------------------------------------------------------

def pad4(n):
    return (4 - n % 4) % 4


def encode_frame(ftype, attrs, frame_key=None, near=None):
    """near: a near_miss.py kind applied to the signature (its attribute
    length following), the rest signed as usual."""
    body = b"".join(struct.pack(">HH", t, len(v)) + v + b"\0" * pad4(len(v)) for t, v in attrs)
    if frame_key is None:
        return struct.pack(">HH", ftype, len(body)) + body
    sig_len = 32 if near is None else len(near_miss(bytes(32), near))
    head = struct.pack(">HH", ftype, len(body) + 4 + sig_len + pad4(sig_len)) + body + \
        struct.pack(">HH", SIGNATURE, sig_len)
    sig = hmac.new(frame_key, head, hashlib.sha256).digest()
    if near is not None:
        sig = near_miss(sig, near)
    return head + sig + b"\0" * pad4(sig_len)


def parse_frame(data):
    """(type, {attr: value}, offset of the signature attribute or None)."""
    ftype, _ = struct.unpack(">HH", data[:4])
    attrs, off, sig_at = {}, 4, None
    while off + 4 <= len(data):
        t, n = struct.unpack(">HH", data[off:off + 4])
        if t == SIGNATURE:
            sig_at = off
            break
        attrs[t] = data[off + 4:off + 4 + n]
        off += 4 + n + pad4(n)
    return ftype, attrs, sig_at


def keys_of(credential):
    """Frame and body key (the first 16 bytes, zero-filled) and the handshake
    key: the credential itself, which for HMAC is the same as the credential
    zero-filled to 64 bytes (--self-test)."""
    raw = credential.encode()
    return raw[:16].ljust(16, b"\0"), raw


def aes(key, iv, data, encrypt):
    c = Cipher(algorithms.AES(key), modes.CBC(iv))
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def sign_hex(hs_key, *parts):
    return hmac.new(hs_key, ":".join(parts).encode(), hashlib.sha256).hexdigest()


def self_test():
    for cred in ["short", "x" * 16, "credential-of-thirty-two-bytes!!", "y" * 64]:
        a = hmac.new(cred.encode(), b"text", hashlib.sha256).digest()
        b = hmac.new(cred.encode().ljust(64, b"\0"), b"text", hashlib.sha256).digest()
        if a != b:
            print("handshake key property fails for", len(cred))
            return 1
    print("handshake key property holds")
    return 0


def kcp_segments(payload):
    """[conv, cmd, sn] of every whole KCP segment (24-byte little-endian
    header, then its data) at the front of a datagram; the tag behind them is
    shorter than a header and ends the walk."""
    out = []
    off = 0
    while off + 24 <= len(payload):
        conv, cmd, _frg, _wnd, _ts, sn, _una, length = struct.unpack_from("<IBBHIIII", payload, off)
        out.append([conv, cmd, sn])
        off += 24 + length
    return out


# ---- the server -------------------------------------------------------------

class Conn:
    count = 0

    def __init__(self, server, proto, peer, send):
        Conn.count += 1
        self.id = Conn.count
        self.server, self.proto, self.peer, self.send = server, proto, peer, send
        self.knobs = server.read_knobs()
        # No session until a handshake names a known one (UDP: later
        # datagrams from the address are matched against it).
        self.token = self.session_id = None
        self.own_id = self.own_random = None
        self.client_type = None
        self.server_random = "".join(secrets.choice(ALNUM) for _ in range(32))
        self.server_sig = None
        self.stream = False
        self.closed = False
        self.sent = {"response": 0, "complete": 0}
        self.writer = None
        self.tasks = []

    def knob(self, name, default=None):
        return self.knobs.get(name, default)


class RelayDouble:
    def __init__(self, args):
        self.args = args
        self.tokens = {}
        self.add_tokens(args.token)
        self.cli_knobs = {}
        for k in args.knob:
            name, _, value = k.partition("=")
            self.cli_knobs[name] = value
        self.transcript = open(args.transcript, "a", buffering=1) if args.transcript else None
        self.pairs = {}
        self.udp_conns = {}
        self.udp = self.udp_alt_port = self.udp_alt_addr = None

    def add_tokens(self, lines):
        for t in lines:
            sid, user, cred = t.split(":", 2)
            self.tokens[sid] = (user, cred)

    def token_of(self, sid):
        if sid not in self.tokens and self.args.tokens:
            try:
                with open(self.args.tokens) as f:
                    # Whole lines only: one being written is taken next time.
                    lines = f.read().split("\n")[:-1]
                self.add_tokens(line.strip() for line in lines if line.count(":") >= 2)
            except OSError:
                pass
        return self.tokens.get(sid)

    def read_knobs(self):
        knobs = dict(self.cli_knobs)
        if self.args.control:
            try:
                with open(self.args.control) as f:
                    knobs.update({k: str(v) for k, v in json.load(f).items()})
            except (OSError, ValueError):
                pass
        return knobs

    def log(self, **event):
        event["t"] = round(time.monotonic(), 4)
        if self.transcript:
            self.transcript.write(json.dumps(event) + "\n")

    def check(self, conn, name, ok, detail=None):
        self.log(ev="check", conn=conn.id, proto=conn.proto, name=name, ok=bool(ok), detail=detail)
        return ok

    # -- sending with the knobs --

    async def send_raw(self, conn, data):
        if conn.closed:
            return
        if conn.proto == "tcp" and conn.knob("tcp_split") == "1":
            for i in range(len(data)):
                conn.send(data[i:i + 1])
                await conn.writer.drain()
                await asyncio.sleep(0.001)
        else:
            conn.send(data)

    def handshake_frame(self, conn, step, body_bytes, padding_value=None, signed=True, near=None):
        frame_key, _ = keys_of(conn.token[1])
        if padding_value == 16:
            body_bytes += b" " * ((16 - len(body_bytes) % 16) % 16)  # a whole block of padding
        n = 16 - len(body_bytes) % 16
        plain = body_bytes + bytes([n if padding_value is None else padding_value]) * n
        iv = secrets.token_bytes(16)
        sid = conn.session_id.encode()
        user = conn.token[0].encode()
        attrs = [(STEP, struct.pack(">H", step)), (IV, iv), (SESSION_ID, sid), (USERNAME, user),
                 (PAYLOAD, aes(frame_key, iv, plain, True))]
        return encode_frame(HANDSHAKE, attrs, frame_key if signed else None, near)

    async def send_step(self, conn, what, frame):
        conn.sent[what] += 1
        if conn.sent[what] <= int(conn.knob(what + "_drop", "0")):
            self.log(ev="drop", conn=conn.id, proto=conn.proto, what=what)
            return
        delay = int(conn.knob(what + "_delay_ms", "0"))
        if delay:
            await asyncio.sleep(delay / 1000)
        for _ in range(2 if conn.knob(what + "_dup") == "1" else 1):
            self.log(ev="send", conn=conn.id, proto=conn.proto, what=what, size=len(frame))
            await self.send_raw(conn, frame)

    def complete_frame(self, conn):
        status = int(conn.knob("complete_status", "200"))
        body = json.dumps({"method": "complete", "statuscode": status}, separators=(",", ":")).encode()
        return self.handshake_frame(conn, 3, body)

    async def send_items(self, conn, items):
        for item in [i for i in items.split(",") if i]:
            source, _, hexbytes = item.rpartition(":")
            data = bytes.fromhex(hexbytes)
            self.log(ev="inject", conn=conn.id, proto=conn.proto, source=source or "server", size=len(data))
            if conn.proto == "udp" and source:
                alt = self.udp_alt_port if source == "port" else self.udp_alt_addr
                alt.sendto(data, conn.peer)
            else:
                await self.send_raw(conn, data)

    def close(self, conn, why):
        self.log(ev="close", conn=conn.id, proto=conn.proto, why=why)
        conn.closed = True
        if conn.writer:
            conn.writer.close()

    # -- the handshake --

    async def on_handshake(self, conn, frame):
        ftype, attrs, sig_at = parse_frame(frame)
        sid = attrs.get(SESSION_ID, b"").decode(errors="replace")
        user = attrs.get(USERNAME, b"").decode(errors="replace")
        step = struct.unpack(">H", attrs[STEP])[0] if len(attrs.get(STEP, b"")) == 2 else None
        token = self.token_of(sid)
        if not self.check(conn, "token", token is not None and token[0] == user, sid):
            return
        conn.token, conn.session_id = token, sid
        frame_key, hs_key = keys_of(token[1])
        signed = sig_at is not None and frame[sig_at + 2:sig_at + 4] == b"\x00\x20" and len(frame) >= sig_at + 36
        sig_ok = signed and hmac.compare_digest(
            hmac.new(frame_key, frame[:sig_at + 4], hashlib.sha256).digest(), frame[sig_at + 4:sig_at + 36])
        iv = attrs.get(IV, b"")
        self.log(ev="frame", conn=conn.id, proto=conn.proto, type=ftype, step=step, iv=iv.hex(), sid=sid,
                 user=user, size=len(frame), sig_at=sig_at)
        if not self.check(conn, "signature", sig_ok):
            return
        cipher = attrs.get(PAYLOAD, b"")
        if not self.check(conn, "body_length", len(iv) == 16 and cipher and len(cipher) % 16 == 0, len(cipher)):
            return
        plain = aes(frame_key, iv, cipher, False)
        n = plain[-1]
        if not self.check(conn, "padding", 1 <= n <= 16 and plain[-n:] == bytes([n]) * n, n):
            return
        text = plain[:-n].decode(errors="replace")
        self.log(ev="body", conn=conn.id, proto=conn.proto, step=step, body=text, cipher_size=len(cipher))
        try:
            members = json.loads(text, object_pairs_hook=lambda pairs: pairs)
        except ValueError:
            self.check(conn, "json", False, text)
            return
        names = [k for k, _ in members]
        body = dict(members)
        if step == 0:
            await self.on_request(conn, names, body, hs_key)
        elif step == 2:
            await self.on_ack(conn, names, body, hs_key)
        else:
            self.check(conn, "step", False, step)

    async def on_request(self, conn, names, body, hs_key):
        ok = self.check(conn, "request_members", names == REQUEST_MEMBERS, names)
        ok = self.check(conn, "clientType", body.get("clientType") in (0, 1), body.get("clientType")) and ok
        ok = self.check(conn, "method", body.get("method") == "request", body.get("method")) and ok
        auth = str(body.get("authorization", ""))
        rnd = auth[len("random="):]
        ok = self.check(conn, "authorization", auth.startswith("random=") and len(rnd) == 32 and
                        all(c in ALNUM for c in rnd), auth) and ok
        if not ok:
            return
        if conn.own_random not in (None, rnd):
            self.check(conn, "same_random", False, rnd)
            return
        conn.client_type = body["clientType"]
        conn.own_id = body["devId"] if conn.client_type == 0 else body["uId"]
        conn.own_random = rnd
        if conn.knob("close_after") == "request":
            self.close(conn, "after request")
            return
        if conn.knob("complete_first") == "1" and conn.sent["complete"] == 0:
            await self.send_step(conn, "complete", self.complete_frame(conn))
        valid = sign_hex(hs_key, conn.token[0], conn.session_id, conn.own_id, conn.own_random)
        sig = valid
        mode = conn.knob("response_sig")
        if mode == "wrong":
            sig = sig[:-1] + ("0" if sig[-1] != "0" else "1")
        elif mode == "upper":
            sig = sig.upper()
        elif mode is not None and mode.startswith("near:"):
            sig = near_miss(sig, mode[len("near:"):])
        conn.server_sig = sig
        # Both texts, so a test can look for either in the device's log.
        self.log(ev="response_sig", conn=conn.id, proto=conn.proto, sent=sig, valid=valid)
        auth = "random=" + conn.server_random if mode == "none" else \
            "signature=%s,random=%s" % (sig, conn.server_random)
        response = {"statuscode": int(conn.knob("response_status", "200")), "authorization": auth}
        padding = conn.knob("response_padding")
        frame = self.handshake_frame(conn, 1, json.dumps(response, separators=(",", ":")).encode(),
                                     None if padding is None else int(padding),
                                     signed=conn.knob("response_unsigned") != "1",
                                     near=conn.knob("response_frame_sig"))
        await self.send_step(conn, "response", frame)
        if conn.knob("close_after") == "response":
            self.close(conn, "after response")

    async def on_ack(self, conn, names, body, hs_key):
        if conn.own_id is None:
            self.check(conn, "ack_after_request", False)
            return
        expect = "signature=" + sign_hex(hs_key, conn.token[0], conn.session_id, conn.own_id, conn.server_sig,
                                         conn.server_random)
        ok = self.check(conn, "ack_members", names == ACK_MEMBERS, names)
        ok = self.check(conn, "ack_method", body.get("method") == "ack" and body.get("statuscode") == 200,
                        body.get("method")) and ok
        ok = self.check(conn, "ack_signature", hmac.compare_digest(str(body.get("authorization")), expect)) and ok
        if not ok:
            return
        frame = self.complete_frame(conn)
        before = conn.knob("inject_before_complete", "")
        if before and not conn.stream:
            await self.send_items(conn, before)
        items = conn.knob("inject", "") if not conn.stream else ""
        if conn.knob("tcp_coalesce") == "1" and conn.proto == "tcp" and not conn.stream:
            extra = b"".join(bytes.fromhex(i) for i in items.split(",") if i)
            self.log(ev="send", conn=conn.id, proto=conn.proto, what="complete", size=len(frame), coalesced=len(extra))
            await self.send_raw(conn, frame + extra)
            items = ""
        else:
            await self.send_step(conn, "complete", frame)
        if conn.stream:
            return
        conn.stream = True
        self.log(ev="stream", conn=conn.id, proto=conn.proto, client_type=conn.client_type, sid=conn.session_id)
        self.pairs.setdefault(conn.session_id, {})[conn.client_type] = conn
        if conn.knob("close_after") == "complete":
            self.close(conn, "after complete")
            return
        period = int(conn.knob("heartbeat_ms", "1000"))
        if period > 0:
            conn.tasks.append(asyncio.ensure_future(self.heartbeats(conn, period)))
        await self.send_items(conn, items)

    async def heartbeats(self, conn, period):
        while not conn.closed:
            await asyncio.sleep(period / 1000)
            if not conn.closed:
                await self.send_raw(conn, struct.pack(">HH", HEARTBEAT, 0))

    # -- datagrams after the handshake --

    def forward(self, conn, payload):
        if conn.knob("quiet_data") != "1":
            self.log(ev="data", conn=conn.id, proto=conn.proto, size=len(payload), kcp=kcp_segments(payload))
        if not conn.stream:
            self.log(ev="data_before_stream", conn=conn.id, proto=conn.proto, size=len(payload))
            return
        if self.args.echo:
            target = conn
        else:
            target = self.pairs.get(conn.session_id, {}).get(1 - conn.client_type)
        if target is None or target.closed:
            return
        if target.proto == "tcp":
            out = encode_frame(DATA, [(PAYLOAD, payload)])
        else:
            out = payload
        delay = int(conn.knob("data_delay_ms", "0"))
        if delay > 0:
            asyncio.get_running_loop().call_later(delay / 1000.0, lambda: target.closed or target.send(out))
        else:
            target.send(out)

    async def on_tcp(self, reader, writer):
        peer = writer.get_extra_info("peername")
        conn = Conn(self, "tcp", peer, writer.write)
        conn.writer = writer
        self.log(ev="accept", conn=conn.id, proto="tcp", peer=str(peer[0]))
        try:
            while True:
                head = await reader.readexactly(4)
                ftype, length = struct.unpack(">HH", head)
                frame = head + await reader.readexactly(length)
                if ftype == HANDSHAKE:
                    await self.on_handshake(conn, frame)
                elif ftype == HEARTBEAT:
                    self.log(ev="heartbeat", conn=conn.id, proto="tcp")
                elif ftype == DATA:
                    _, attrs, _ = parse_frame(frame)
                    self.forward(conn, attrs.get(PAYLOAD, b""))
                else:
                    self.log(ev="unknown", conn=conn.id, proto="tcp", type=ftype)
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        if not conn.closed:
            self.log(ev="closed", conn=conn.id, proto="tcp")
        conn.closed = True
        for t in conn.tasks:
            t.cancel()
        writer.close()

    def on_datagram(self, data, addr):
        conn = self.udp_conns.get(addr)
        if conn is not None and self.reused_port(conn, data):
            self.log(ev="closed", conn=conn.id, proto="udp", why="address taken by a new client")
            conn.closed = True
            conn = None
        if conn is None:
            conn = Conn(self, "udp", addr, lambda d, a=addr: self.udp.sendto(d, a))
            self.udp_conns[addr] = conn
            self.log(ev="accept", conn=conn.id, proto="udp", peer=str(addr[0]))
        if len(data) >= 4 and data[:2] == b"\xf4\x00":
            asyncio.ensure_future(self.on_handshake(conn, data))
        elif len(data) >= 4 and data[:2] == b"\xf5\x00":
            self.log(ev="heartbeat", conn=conn.id, proto="udp")
        else:
            self.forward(conn, data)

    @staticmethod
    def reused_port(conn, data):
        """A request for another session, or a new request after the stream
        began, from a known address: the port now belongs to a new socket."""
        if conn.session_id is None or len(data) < 4 or data[:2] != b"\xf4\x00":
            return False
        try:
            _, attrs, _ = parse_frame(data)
        except (struct.error, IndexError, ValueError):
            return False
        sid = attrs.get(SESSION_ID, b"").decode(errors="replace")
        return sid != conn.session_id or (conn.stream and attrs.get(STEP) == b"\x00\x00")

    async def run(self):
        loop = asyncio.get_running_loop()
        tcp = await asyncio.start_server(self.on_tcp, self.args.host, self.args.tcp_port)
        tcp_port = tcp.sockets[0].getsockname()[1]
        family = socket.AF_INET6 if ":" in self.args.host else socket.AF_INET
        double = self

        class Udp(asyncio.DatagramProtocol):
            def datagram_received(self, data, addr):
                double.on_datagram(data, addr)

        transport, _ = await loop.create_datagram_endpoint(Udp, local_addr=(self.args.host, self.args.udp_port),
                                                           family=family)
        self.udp = transport
        udp_port = transport.get_extra_info("sockname")[1]
        self.udp_alt_port = socket.socket(family, socket.SOCK_DGRAM)
        self.udp_alt_port.bind((self.args.host, 0))
        if family == socket.AF_INET:
            self.udp_alt_addr = socket.socket(family, socket.SOCK_DGRAM)
            self.udp_alt_addr.bind(("127.0.0.2", udp_port))
        ports = {"tcp": tcp_port, "udp": udp_port}
        if self.args.raw_echo:
            class RawEcho(asyncio.DatagramProtocol):
                def connection_made(self, transport):
                    self.transport = transport

                def datagram_received(self, data, addr):
                    self.transport.sendto(data, addr)

            raw, _ = await loop.create_datagram_endpoint(RawEcho, local_addr=(self.args.host, 0), family=family)
            ports["raw"] = raw.get_extra_info("sockname")[1]
        self.log(ev="listen", host=self.args.host, **ports)
        if self.args.port_file:
            with open(self.args.port_file + ".tmp", "w") as f:
                json.dump(ports, f)
            os.replace(self.args.port_file + ".tmp", self.args.port_file)
        await asyncio.Event().wait()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--tcp-port", type=int, default=0)
    p.add_argument("--udp-port", type=int, default=0)
    p.add_argument("--token", action="append", default=[], help="sessionId:username:credential")
    p.add_argument("--tokens", help="file of further tokens, one a line, read when a session is not known")
    p.add_argument("--knob", action="append", default=[], help="name=value")
    p.add_argument("--control", help="JSON object of knobs, read for every new connection")
    p.add_argument("--transcript")
    p.add_argument("--port-file")
    p.add_argument("--echo", action="store_true")
    p.add_argument("--raw-echo", action="store_true")
    p.add_argument("--self-test", action="store_true")
    args = p.parse_args()
    if args.self_test:
        return self_test()
    try:
        asyncio.run(RelayDouble(args).run())
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
