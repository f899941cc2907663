#!/usr/bin/python3
"""The phone side of a P2P session, independent of the device code: offers a
session over signalling, connects by ICE (aioice), runs its own KCP per
channel and the channel crypto, and streams seeded bytes.

JSON lines. In:
  {"cmd": "offer"}                       the offer, then candidates and the end marker
  {"cmd": "signal", "msg": text}         signalling from the device
  {"cmd": "echo", "ch", "n", "seed", "sizes": [..], "from"}
                                         sends n seeded bytes in messages of the sizes
                                         (cycled, each at most 1300), waits for n back
  {"cmd": "expect", "ch", "n", "from"}   waits for n bytes on ch after the first "from"
  {"cmd": "send", "ch", "n", "seed", "sizes"}  sends without waiting
  {"cmd": "raw", "kind": "badtag"|"short"|"conv4"|"conv7"|"control"|"pad20"|"seg24", "ch"}
  {"cmd": "forge", "ch", "bytes"}        a PUSH for the next sn with a wrong tag, then the genuine one
  {"cmd": "records", "ch", "n"}          parses ch as length-framed records, reports whole and bad
  {"cmd": "disconnect"}  {"cmd": "silent"}
  {"cmd": "hold"}  {"cmd": "release"}    ignore what arrives (no acknowledgement) until released
  {"cmd": "login", "user", "passwd", "local_key"}  the 104-byte login frame on channel 0
                                         (hash: lower-case hex MD5 of passwd "||" local_key);
                                         knobs: "upper" (upper-case hash), "mark", "bytes"
                                         (send only the first N), "no_nul" (fields filled to the end)
  {"cmd": "cmd", "high", "low", "body": [u32..], "req", "mark", "replies"}
                                         a command on channel 0; waits for "replies" (1)
                                         replies and checks each head (echoed mark, reqId,
                                         high, low, type 1)
Media (p2p_media.py):
  {"cmd": "media", "dir", "whole_frames", "seconds"}  records of channels 1 and 2 and frames of
                                         channel 3 from now on are collected into files in dir
                                         (whole_frames: a video frame is written once the next one
                                         began; with "seconds" too, only that long by the records'
                                         media time, and a media_report ends once the video is full)
  {"cmd": "media_report", "pt", "frames", "segments", "timeout"}  once pt has packets of
                                         that many time stamps and the video that many
                                         segments (or the time is up): the rebuilt streams
                                         and what the heads carried ("quiet_ms": then until
                                         nothing arrived for that long); with "keep" only the
                                         counts ({"type": "media_count"}) and the run goes on
  {"cmd": "talk", "req", "frames", "size", "pieces": [..], "mark", "ahead_ms"}
                                         u-law tone frames (codec 133) behind 32-byte heads
                                         on channel 2 at real pace, written in pieces of the
                                         sizes (cycled); "ahead_ms" moves the stamps on
  {"cmd": "download_wait", "frames", "timeout"}  the heads of the frames read on channel 3
  {"cmd": "notices", "n", "timeout"}     the next n messages on channel 0 not asked for
  {"cmd": "on_connected", "cmds": [..]} the commands run in order as soon as the channels
                                         are up (at once when they are), as an app logs in
                                         and starts live view on connecting
  {"cmd": "timeline", "need": [..], "timeout"}  once the steps named in need are stamped (or
                                         the time is up): the first-frame timeline
Out:
  {"type": "signal", "msg": text}        signalling for the device
  {"type": "connected", "role"} / {"type": "failed"}
  {"type": "echo"|"received", "ch", "n", "sent", "recv", "dups", "messages", "ivs_unique"}
  {"type": "datagram", "conv", "cmd", "len"}  summary of what arrived (counted, not per datagram)
  {"type": "reply", "ok", "why", "hex"}   one reply per command reply (the body as hex)
  {"type": "media", "bad", "stats", "video", "raw"} / {"type": "talked", "frames", "sha"}
  {"type": "download", "frames": [[type, size, timestamp, pts, reqId, sha]]}
  {"type": "notice", "mark", "req", "type_", "high", "low", "hex"}
  {"type": "silent"}                     nothing is sent or acknowledged any more
  {"type": "timeline", "steps": {step: monotonic s}}  the first-frame timeline: "offer" sent,
                                         "answer" read, ICE "checks" begun, "connected" (nominated),
                                         "login_sent" (first data datagram of channel 0 out),
                                         "live_sent", "live_answer" (live-start reply read),
                                         "first_packet" (first record of channel 1), "first_frame"
                                         (arrival of the last packet of the first frame, known
                                         once a packet of the next frame arrives)
  {"type": "error", "text"}
stdin closed: the client ends.

With --relay tcp|udp the offer carries a relay token instead of ICE servers
and no candidate: both ends reach each other only through the relay server
(--relay-server, the token --relay-token "sessionId:username:credential"),
and the client's KCP datagrams go through its own relay link (p2p_relay.py).
"""

import argparse
import asyncio
import hashlib
import json
import os
import random
import secrets
import sys
import threading
import time

import struct

import kcp
import p2p_crypto
import p2p_media
import p2p_relay

MARK = 0x12345678
HEAD = struct.Struct("<IiIHHI")  # mark, reqId, type, high, low, length

CONTROL_CONV = 0x010000F3


def emit(**record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


def seeded(seed, n):
    return random.Random(seed).randbytes(n)


def trace(text):
    """A time-stamped progress line on stderr (the test's output), for a step
    that may stall on a loaded host."""
    sys.stderr.write("p2p_client %.3f: %s\n" % (time.monotonic(), text))
    sys.stderr.flush()


def now_ms():
    return int(time.monotonic() * 1000) & 0xFFFFFFFF


class Client:
    def __init__(self, args):
        self.args = args
        self.cmd_read = 0  # bytes of channel 0 already taken as replies
        self.key = bytes.fromhex(secrets.token_hex(16))
        self.session = args.session
        self.conn = None
        self.connected = asyncio.Event()
        self.remote_candidates_done = asyncio.Event()
        self.remote = {}
        self.channels = {}
        self.received = {}  # ch -> bytearray
        self.message_sizes = {}  # ch -> [len of each received message]
        self.ivs = set()
        self.iv_repeats = 0
        self.seen = {}  # (conv, cmd) -> count
        self.silent = False
        self.hold = False
        self.wake = asyncio.Event()  # the ticker's: something to flush
        self.arrived = asyncio.Event()  # set when a channel's bytes grow
        self.transmitted = []  # tagged datagrams sent, for the forge row
        self.media = None  # p2p_media.MediaRun while collecting
        self.dl_off = 0
        self.dl = {"frames": []}
        self.steps = {}  # first-frame timeline: step -> time.monotonic()
        self.tl_off = 0  # records of channel 1 read for the timeline
        self.tl_first = None  # time_ms of the first video record, and when its last packet came
        self.tl_last = None
        self.then = []  # commands to run once connected

    def stamp(self, step):
        self.steps.setdefault(step, time.monotonic())

    def timeline_take(self):
        """Stamps the first record of channel 1 and the whole first frame:
        its last packet is known once a packet of another frame arrives."""
        if "first_frame" in self.steps:
            return
        now = time.monotonic()
        self.tl_off, recs = p2p_media.records(self.received[1], self.tl_off)
        for r in recs:
            if "bad" in r:
                continue
            self.stamp("first_packet")
            if self.tl_first is None:
                self.tl_first = r["time_ms"]
            if r["time_ms"] != self.tl_first:
                self.steps["first_frame"] = self.tl_last
                return
            self.tl_last = now

    def signal(self, type_, msg):
        header = {
            "from": self.args.local_id,
            "to": self.args.device_id,
            "sessionid": self.session,
            "type": type_,
            "path": self.args.path,
        }
        emit(type="signal", msg=json.dumps({"header": header, "msg": msg}))

    def sdp(self, ufrag=None, pwd=None):
        return (
            "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
            "a=group:BUNDLE ravu0\r\n"
            "m=application 9 ravu 6001\r\nc=IN IP4 0.0.0.0\r\n"
            "a=ice-ufrag:%s\r\na=ice-pwd:%s\r\n"
            "a=aes-key:%s\r\na=mid:ravu0\r\n"
            "a=rtpmap:6001 AES/KCP/%d\r\n" % (ufrag or self.conn.local_username, pwd or self.conn.local_password,
                                              self.key.hex(), self.args.channels)
        )

    async def offer(self):
        if self.args.relay:
            await self.offer_relayed()
            return
        from aioice import Connection

        turn = {}
        if self.args.turn:
            host, _, port = self.args.turn.rpartition(":")
            turn = dict(turn_server=(host, int(port)), turn_username=self.args.turn_user,
                        turn_password=self.args.turn_password, transport_policy=self._policy())
        # Without a STUN server (--stun ""), a relay-only client has no
        # server-reflexive address either: every packet passes the TURN server.
        stun = None
        if self.args.stun:
            host, _, port = self.args.stun.rpartition(":")
            stun = (host, int(port))
        self.conn = Connection(ice_controlling=self.args.controlling, components=1, use_ipv6=False,
                               stun_server=stun, **turn)
        await self.conn.gather_candidates()
        token = [{"urls": "stun:" + self.args.stun}] if self.args.stun else []
        if self.args.device_turn:
            token.append({"urls": "turn:" + self.args.device_turn, "username": self.args.turn_user,
                          "credential": self.args.turn_password})
        self.stamp("offer")
        self.signal("offer", {"sdp": self.sdp(), "token": token})
        for c in self.conn.local_candidates:
            if self.args.relay_only and c.type != "relay":
                continue
            self.signal("candidate", {"candidate": "a=candidate:" + c.to_sdp()})
        self.signal("candidate", {"candidate": ""})

    async def offer_relayed(self):
        """The offer with the relay token alone; the link to the relay server
        starts at once, racing the device's."""
        token = p2p_relay.parse_token(self.args.relay_token)
        host = self.args.relay_server.rpartition(":")[0]
        self.conn = p2p_relay.RelayLink(self.args.relay, self.args.relay_server, token, self.args.local_id,
                                        self.args.device_id)
        offer_token = dict(token, urls=["%s4:%s" % (self.args.relay, self.args.relay_server)], domain=host)
        self.signal("offer", {"sdp": self.sdp(secrets.token_hex(2), secrets.token_hex(12)),
                              self.args.relay + "_token": offer_token})
        asyncio.ensure_future(self.connect_relayed())

    async def connect_relayed(self):
        try:
            await self.conn.connect()
        except (ConnectionError, OSError, asyncio.TimeoutError) as exc:
            emit(type="failed", text="relay: %s" % exc)
            return
        self.start_channels()

    def _policy(self):
        from aioice import TransportPolicy

        return TransportPolicy.RELAY if self.args.relay_only else TransportPolicy.ALL

    async def on_signal(self, text):
        from aioice import Candidate

        j = json.loads(text)
        t = j["header"]["type"]
        msg = j["msg"]
        if self.args.relay and t in ("answer", "candidate"):
            return  # the relay link needs nothing of them
        if t == "answer":
            for line in msg["sdp"].split("\r\n"):
                if line.startswith("a=ice-ufrag:"):
                    self.conn.remote_username = line[len("a=ice-ufrag:"):]
                elif line.startswith("a=ice-pwd:"):
                    self.conn.remote_password = line[len("a=ice-pwd:"):]
            self.remote["answer"] = True
            self.stamp("answer")
            self._maybe_connect()
        elif t == "candidate":
            line = msg.get("candidate", "").strip()
            if line.startswith("a="):
                line = line[2:]
            if line.startswith("candidate:"):
                try:
                    await self.conn.add_remote_candidate(Candidate.from_sdp(line[len("candidate:"):]))
                except ValueError:
                    emit(type="error", text="bad candidate " + line)
            else:
                self.remote["end"] = True
                self._maybe_connect()
        elif t == "disconnect":
            emit(type="disconnect", close_reason=msg.get("close_reason"),
                 close_reason_local=msg.get("close_reason_local"))

    def _maybe_connect(self):
        if self.remote.get("answer") and self.remote.get("end") and not self.remote.get("started"):
            self.remote["started"] = True
            asyncio.ensure_future(self.connect())

    async def connect(self):
        await self.conn.add_remote_candidate(None)
        self.stamp("checks")
        try:
            await self.conn.connect()
        except ConnectionError as exc:
            emit(type="failed", text=str(exc))
            return
        self.start_channels()

    def start_channels(self):
        for ch in list(range(self.args.channels)) + [CONTROL_CONV]:
            self.channels[ch] = kcp.Endpoint(ch, self._output)
            self.received[ch] = bytearray()
            self.message_sizes[ch] = []
        self.stamp("connected")
        self.connected.set()
        role = "relay-" + self.args.relay if self.args.relay else \
            "controlling" if self.conn.ice_controlling else "controlled"
        emit(type="connected", role=role)
        if self.then:
            asyncio.ensure_future(self.run_then())
        asyncio.ensure_future(self.reader())
        asyncio.ensure_future(self.ticker())

    def _output(self, datagram):
        if self.silent:
            return
        if "login_sent" not in self.steps and datagram[4] == kcp.PUSH and kcp.HEADER.unpack_from(datagram)[0] == 0:
            self.stamp("login_sent")
        tagged = datagram + p2p_crypto.tag(self.key, datagram)
        self.transmitted.append(tagged)
        del self.transmitted[:-64]
        self.send_raw(tagged)

    def send_raw(self, data):
        asyncio.ensure_future(self.conn.send(data))

    async def reader(self):
        while True:
            try:
                data = await self.conn.recv()
            except ConnectionError:
                return
            if self.silent or self.hold:
                continue
            body = p2p_crypto.check(self.key, data)
            if body is None or len(body) < kcp.OVERHEAD:
                emit(type="error", text="bad datagram from device, %d bytes" % len(data))
                continue
            conv, cmd = kcp.HEADER.unpack_from(body)[:2]
            self.seen[(conv, cmd)] = self.seen.get((conv, cmd), 0) + 1
            ep = self.channels.get(conv if conv == CONTROL_CONV or conv < self.args.channels else -1)
            if ep is None:
                emit(type="error", text="datagram of conv %d" % conv)
                continue
            ep.input(now_ms(), body)
            if ep.queue:
                self.wake.set()  # an answer may open the window for what waits
            for message in ep.delivered:
                iv = bytes(message[:16])
                if iv in self.ivs:
                    self.iv_repeats += 1
                self.ivs.add(iv)
                plain = p2p_crypto.decrypt(self.key, message)
                if plain is None:
                    emit(type="error", text="undecryptable message of %d bytes" % len(message))
                    continue
                self.message_sizes[conv].append((len(message), len(plain)))
                self.received[conv] += plain
                self.arrived.set()
            ep.delivered.clear()
            if conv == 1:
                self.timeline_take()

    async def ticker(self):
        # Flushes when there is something to send (a message queued, an
        # answer that opens the peer's window, a resend falling due) and
        # sleeps until then, instead of waking every few milliseconds.
        while not self.silent:
            self.wake.clear()
            now = now_ms()
            for ep in self.channels.values():
                ep.flush(now)
            now = now_ms()
            due = [d for d in (ep.due_in(now) for ep in self.channels.values()) if d is not None]
            try:
                await asyncio.wait_for(self.wake.wait(), timeout=min(due) / 1000 if due else None)
            except asyncio.TimeoutError:
                pass

    def queue_bytes(self, ch, data, sizes):
        ep = self.channels[ch]
        off = 0
        i = 0
        while off < len(data):
            n = min(sizes[i % len(sizes)], 1300, len(data) - off)
            ep.send(p2p_crypto.encrypt(self.key, data[off : off + n]))
            off += n
            i += 1
        self.wake.set()

    async def wait_arrival(self, deadline):
        """Until more arrives on a channel or the deadline; False at the deadline."""
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        self.arrived.clear()
        try:
            await asyncio.wait_for(self.arrived.wait(), left)
        except asyncio.TimeoutError:
            return False
        return True

    async def wait_bytes(self, ch, n, timeout):
        deadline = time.monotonic() + timeout
        while len(self.received[ch]) < n and await self.wait_arrival(deadline):
            pass

    def report(self, type_, ch, n, sent=None, start=0):
        got = bytes(self.received[ch][start : start + n])
        emit(type=type_, ch=ch, n=len(self.received[ch]) - start, recv=hashlib.sha256(got).hexdigest(),
             sent=hashlib.sha256(sent).hexdigest() if sent is not None else "", dups=self.channels[ch].dups,
             messages=self.message_sizes[ch][:4], iv_repeats=self.iv_repeats)

    async def echo(self, cmd):
        await self.connected.wait()
        ch, n = cmd["ch"], cmd["n"]
        data = seeded(cmd.get("seed", ch), n)
        self.queue_bytes(ch, data, cmd.get("sizes", [1300]))
        start = cmd.get("from", 0)
        await self.wait_bytes(ch, start + n, cmd.get("timeout", 60))
        self.report("echo", ch, n, data, start)

    async def expect(self, cmd):
        await self.connected.wait()
        start = cmd.get("from", 0)
        await self.wait_bytes(cmd["ch"], start + cmd["n"], cmd.get("timeout", 60))
        self.report("received", cmd["ch"], cmd["n"], None, start)

    async def records(self, cmd):
        """Parses ch as records (u32 LE length, then that many bytes all equal
        to the length's low byte) once n records arrived or the time is up."""
        await self.connected.wait()
        ch, want = cmd["ch"], cmd["n"]
        deadline = time.monotonic() + cmd.get("timeout", 60)
        whole = bad = off = 0
        while whole + bad < want and time.monotonic() < deadline:
            buf = self.received[ch]
            while off + 4 <= len(buf):
                length = int.from_bytes(buf[off : off + 4], "little")
                if off + 4 + length > len(buf):
                    break
                body = buf[off + 4 : off + 4 + length]
                if length and body == bytes([length & 0xFF]) * length:
                    whole += 1
                else:
                    bad += 1
                off += 4 + length
            if whole + bad < want:
                await self.wait_arrival(deadline)
        emit(type="records", ch=ch, whole=whole, bad=bad)

    def raw(self, cmd):
        """Crafted datagrams that the device must refuse or treat specially."""
        ch = cmd.get("ch", 0)
        kind = cmd["kind"]
        ep = self.channels[ch]
        if kind == "short":
            body = kcp.pack(ch, kcp.PUSH, 256, now_ms(), ep.next_sn(), ep.rcv_nxt, b"")[:23]
            self.send_raw(body + p2p_crypto.tag(self.key, body))  # 43 bytes
            return
        conv = {"conv4": 4, "conv7": 7, "control": CONTROL_CONV}.get(kind, ch)
        if kind == "pad20":
            # A message whose last plain byte is 0x20: the device reads an empty message.
            chunk = bytes(15) + b"\x20"
            from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

            iv = secrets.token_bytes(16)
            enc = Cipher(algorithms.AES(self.key), modes.CBC(iv)).encryptor()
            ep.send(iv + enc.update(chunk) + enc.finalize())
            self.wake.set()
            return
        if kind == "seg24":
            ep.send(secrets.token_bytes(24))  # not a multiple of 16: kept as received
            self.wake.set()
            return
        payload = p2p_crypto.encrypt(self.key, b"refused")
        body = kcp.pack(conv, kcp.PUSH, 256, now_ms(), 0, 0, payload)
        mac = p2p_crypto.tag(self.key, body)
        if kind == "badtag":
            mac = bytes(b ^ 0xFF for b in mac)
        self.send_raw(body + mac)

    def forge(self, cmd):
        ch = cmd["ch"]
        ep = self.channels[ch]
        forged = seeded(99, cmd.get("bytes", 32))
        body = kcp.pack(ch, kcp.PUSH, 256, now_ms(), ep.next_sn(), ep.rcv_nxt,
                        p2p_crypto.encrypt(self.key, forged))
        self.send_raw(body + bytes(20))
        emit(type="forged", ch=ch, sha=hashlib.sha256(forged).hexdigest())

    def login(self, cmd):
        text = (cmd.get("passwd", "") + "||" + cmd.get("local_key", "")).encode()
        digest = hashlib.md5(text).hexdigest()
        if cmd.get("upper"):
            digest = digest.upper()
        user = cmd.get("user", "").encode()
        hashed = cmd.get("hash", digest).encode()
        if cmd.get("no_nul"):
            user = user.ljust(32, b"x")
            hashed = hashed.ljust(64, b"x")
        frame = struct.pack("<Ii32s64s", cmd.get("mark", MARK), 1, user[:32], hashed[:64])
        self.stamp("login_queued")
        self.queue_bytes(0, frame[: cmd.get("bytes", len(frame))], [1300])

    async def command(self, cmd):
        mark = cmd.get("mark", MARK)
        req, high, low = cmd.get("req", 1), cmd["high"], cmd.get("low", 0)
        body = b"".join(struct.pack("<I", w & 0xFFFFFFFF) for w in cmd.get("body", []))
        self.queue_bytes(0, HEAD.pack(mark, req, 0, high, low, len(body)) + body, [1300])
        if high == 6:
            self.stamp("live_sent")
        deadline = time.monotonic() + cmd.get("timeout", 20)
        for _ in range(cmd.get("replies", 1)):
            await self.wait_bytes(0, self.cmd_read + HEAD.size, max(0.0, deadline - time.monotonic()))
            buf = self.received[0]
            if len(buf) < self.cmd_read + HEAD.size:
                emit(type="reply", ok=False, why="no reply head", hex="")
                return
            r_mark, r_req, r_type, r_high, r_low, r_len = HEAD.unpack_from(buf, self.cmd_read)
            await self.wait_bytes(0, self.cmd_read + HEAD.size + r_len, max(0.0, deadline - time.monotonic()))
            start = self.cmd_read + HEAD.size
            reply = bytes(buf[start : start + r_len])
            self.cmd_read = start + len(reply)
            why = ""
            if (r_mark, r_req, r_type, r_high, r_low) != (mark, req, 1, high, low):
                why = "head %x %d %d %d %d" % (r_mark, r_req, r_type, r_high, r_low)
            elif len(reply) != r_len:
                why = "body of %d bytes, %d announced" % (len(reply), r_len)
            if high == 6:
                self.stamp("live_answer")
            emit(type="reply", ok=not why, why=why, hex=reply.hex())

    async def media_report(self, cmd):
        run = self.media
        begun = time.monotonic()
        deadline = begun + cmd.get("timeout", 30)
        pt = cmd.get("pt", 96)
        took = 0.0  # seconds spent in take(), the parse of what arrived
        while True:
            t0 = time.monotonic()
            run.take(self.received)
            took += time.monotonic() - t0
            if (run.frames(pt) >= cmd.get("frames", 1) and len(run.segments) >= cmd.get("segments", 0)) \
                    or run.full or time.monotonic() >= deadline:
                break
            await asyncio.sleep(0.02)
        trace("media_report: %d frames of pt %d, %d segments after %.2f s (%.2f s in take)"
              % (run.frames(pt), pt, len(run.segments), time.monotonic() - begun, took))
        # "quiet_ms": then until nothing more arrived for that long, so the last frame is whole
        quiet, seen = cmd.get("quiet_ms", 0) / 1000, -1
        while quiet and time.monotonic() < deadline:
            now = len(self.received[1]) + len(self.received[2])
            if now == seen:
                break
            seen = now
            await asyncio.sleep(quiet)
        run.take(self.received)
        if cmd.get("keep"):
            emit(type="media_count", frames=run.frames(cmd.get("pt", 96)), segments=len(run.segments))
            return
        t0 = time.monotonic()
        # Off the event loop: the client goes on reading (and acknowledging) meanwhile.
        report = await asyncio.get_running_loop().run_in_executor(None, run.finish)
        trace("media_report: finished in %.2f s" % (time.monotonic() - t0))
        emit(type="media", **report)

    async def talk(self, cmd):
        size = cmd.get("size", 320)
        frames = p2p_media.tone_ulaw(cmd.get("frames", 25), size)
        with open(os.path.join(self.media.dir if self.media else ".", "talk.ulaw"), "wb") as f:
            f.write(b"".join(frames))
        start = time.monotonic()
        stamp = int(start * 1000) + cmd.get("ahead_ms", 0)
        step = size / 8  # ms of 8 kHz u-law
        for i, audio in enumerate(frames):
            head = p2p_media.talk_head(cmd.get("req", 1), int(stamp + i * step), len(audio),
                                       mark=cmd.get("mark", MARK))
            self.queue_bytes(2, head + audio, cmd.get("pieces", [1300]))
            await asyncio.sleep(max(0.0, start + (i + 1) * step / 1000 - time.monotonic()))
        emit(type="talked", frames=len(frames), sha=hashlib.sha256(b"".join(frames)).hexdigest())

    async def download_wait(self, cmd):
        deadline = time.monotonic() + cmd.get("timeout", 30)
        out = self.media.dir if self.media else "."
        while True:
            self.dl_off = p2p_media.downloaded(self.received[3], self.dl_off, out, self.dl)
            if len(self.dl["frames"]) >= cmd.get("frames", 1) or time.monotonic() >= deadline:
                break
            await asyncio.sleep(0.02)
        emit(type="download", frames=self.dl["frames"])

    async def notices(self, cmd):
        deadline = time.monotonic() + cmd.get("timeout", 20)
        for _ in range(cmd.get("n", 1)):
            await self.wait_bytes(0, self.cmd_read + HEAD.size, max(0.0, deadline - time.monotonic()))
            buf = self.received[0]
            if len(buf) < self.cmd_read + HEAD.size:
                emit(type="notice", mark=0, req=0, type_=0, high=0, low=0, hex="")
                return
            mark, req, type_, high, low, n = HEAD.unpack_from(buf, self.cmd_read)
            start = self.cmd_read + HEAD.size
            await self.wait_bytes(0, start + n, max(0.0, deadline - time.monotonic()))
            body = bytes(self.received[0][start : start + n])
            self.cmd_read = start + len(body)
            emit(type="notice", mark=mark, req=req, type_=type_, high=high, low=low, hex=body.hex())

    async def run_then(self):
        self.stamp("then")
        cmds, self.then = self.then, []
        for cmd in cmds:
            try:
                await self.handle(cmd)
            except Exception as exc:  # report, keep serving
                emit(type="error", text="%s: %r" % (cmd.get("cmd"), exc))

    async def timeline(self, cmd):
        deadline = time.monotonic() + cmd.get("timeout", 10)
        while not all(k in self.steps for k in cmd.get("need", [])) and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        emit(type="timeline", steps=self.steps)

    async def handle(self, cmd):
        c = cmd.get("cmd")
        if c == "media":
            await self.connected.wait()
            self.media = p2p_media.MediaRun(cmd["dir"], cmd.get("whole_frames", False), cmd.get("seconds"))
            self.media.start(self.received)
            self.dl_off = len(self.received[3])
            self.dl = {"frames": []}
            return
        if c in ("media_report", "talk", "download_wait", "notices"):
            await self.connected.wait()
            handler = {"media_report": self.media_report, "talk": self.talk, "download_wait": self.download_wait,
                       "notices": self.notices}[c]
            asyncio.ensure_future(handler(cmd))
            return
        if c == "login":
            await self.connected.wait()
            self.login(cmd)
            return
        if c == "cmd":
            await self.connected.wait()
            await self.command(cmd)
            return
        if c == "offer":
            await self.offer()
        elif c == "signal":
            await self.on_signal(cmd["msg"])
        elif c == "echo":
            asyncio.ensure_future(self.echo(cmd))
        elif c == "expect":
            asyncio.ensure_future(self.expect(cmd))
        elif c == "send":
            await self.connected.wait()
            self.queue_bytes(cmd["ch"], seeded(cmd.get("seed", cmd["ch"]), cmd["n"]), cmd.get("sizes", [1300]))
        elif c == "raw":
            await self.connected.wait()
            self.raw(cmd)
        elif c == "forge":
            await self.connected.wait()
            self.forge(cmd)
        elif c == "records":
            asyncio.ensure_future(self.records(cmd))
        elif c == "on_connected":
            self.then = list(cmd.get("cmds", []))
            if self.connected.is_set():
                asyncio.ensure_future(self.run_then())
        elif c == "timeline":
            asyncio.ensure_future(self.timeline(cmd))
        elif c == "seen":
            emit(type="seen", pairs=[[k[0], k[1], v] for k, v in self.seen.items()])
        elif c == "disconnect":
            self.signal("disconnect", {"close_reason": 5, "close_reason_local": 0})
        elif c == "hold":
            self.hold = True
        elif c == "release":
            self.hold = False
        elif c == "silent":
            self.silent = True
            self.wake.set()
            await self.conn.close()
            emit(type="silent")


async def main(args):
    # The first use of the cipher loads its back end (a quarter of a second on
    # a loaded host): done here, so the login does not wait for it, as an
    # app's crypto is ready before it connects.
    p2p_crypto.decrypt(bytes(16), p2p_crypto.encrypt(bytes(16), b"warm"))
    client = Client(args)
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    def reader():
        for line in sys.stdin:
            line = line.strip()
            if line:
                try:
                    loop.call_soon_threadsafe(queue.put_nowait, json.loads(line))
                except ValueError:
                    emit(type="error", text="bad command line")
        loop.call_soon_threadsafe(queue.put_nowait, None)

    threading.Thread(target=reader, daemon=True).start()
    while True:
        cmd = await queue.get()
        if cmd is None:
            break
        try:
            await client.handle(cmd)
        except Exception as exc:  # report, keep serving
            emit(type="error", text="%s: %r" % (cmd.get("cmd"), exc))
    if client.conn is not None and not client.silent:
        await client.conn.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--local-id", default="app1")
    parser.add_argument("--device-id", default="dev1")
    parser.add_argument("--session", default="s1")
    parser.add_argument("--path", default="mqtt", help="the signalling path named in the header (mqtt, lan)")
    parser.add_argument("--stun", default="198.51.100.2:3478", help='"" for none')
    parser.add_argument("--channels", type=int, default=4)
    parser.add_argument("--controlling", action="store_true")
    parser.add_argument("--relay-only", action="store_true")
    parser.add_argument("--turn", default="")
    parser.add_argument("--device-turn", default="")
    parser.add_argument("--turn-user", default="alice")
    parser.add_argument("--turn-password", default="wonderland")
    parser.add_argument("--relay", choices=["tcp", "udp"], help="through the relay server only, no ICE")
    parser.add_argument("--relay-server", default="198.51.100.2:7443", help="HOST:PORT of the relay server")
    parser.add_argument("--relay-token", default="", help="sessionId:username:credential")
    parsed = parser.parse_args()
    if parsed.relay and parsed.relay_token.count(":") < 2:
        parser.error("--relay needs --relay-token sessionId:username:credential")
    asyncio.run(main(parsed))
