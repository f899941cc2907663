"""The phone's end of a relayed P2P session: one connection to the cloud's
relay server over TCP or UDP, the signed four-step handshake played as the
client end (clientType 1: request, the server's response checked against our
random, ack, complete), then KCP datagrams both ways (TCP: one data frame
each; UDP: bare datagrams) and a heartbeat every second.

The frame codec and the keys from the token's credential are the relay
double's (tools/cloudsim/relay_server.py); nothing is shared with the device.

RelayLink offers what the client uses of an ICE connection: send, recv, close.
"""

import asyncio
import hmac
import json
import os
import secrets
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cloudsim"))
import relay_server as relay  # noqa: E402

HEARTBEAT_FRAME = struct.pack(">HH", relay.HEARTBEAT, 0)
RESEND_S = 0.05  # UDP: request and ack again until answered, as the device does
STEP_S = 10.0  # each handshake step, as the device's relay socket waits


def parse_token(text):
    """"sessionId:username:credential" as the relay token's members."""
    sid, user, cred = text.split(":", 2)
    return {"sessionId": sid, "username": user, "credential": cred}


class RelayLink:
    def __init__(self, proto, server, token, own_id, peer_id):
        if proto not in ("tcp", "udp"):
            raise ValueError("relay over tcp or udp, not %r" % proto)
        host, _, port = server.rpartition(":")
        self.proto, self.server = proto, (host, int(port))
        self.sid, self.user = token["sessionId"], token["username"]
        self.frame_key, self.hs_key = relay.keys_of(token["credential"])
        self.own_id, self.peer_id = own_id, peer_id
        self.own_random = "".join(secrets.choice(relay.ALNUM) for _ in range(32))
        self.server_sig = self.server_random = None
        self.steps = asyncio.Queue()  # decrypted handshake bodies: (step, dict)
        self.inbox = asyncio.Queue()  # KCP datagrams; None once the link ended
        self.writer = self.udp = None
        self.tasks = []
        self.stream = False
        self.closed = False

    # ---- frames
    def _handshake_frame(self, step, body):
        plain = json.dumps(body, separators=(",", ":")).encode()
        n = 16 - len(plain) % 16
        iv = secrets.token_bytes(16)
        attrs = [(relay.STEP, struct.pack(">H", step)), (relay.IV, iv), (relay.SESSION_ID, self.sid.encode()),
                 (relay.USERNAME, self.user.encode()),
                 (relay.PAYLOAD, relay.aes(self.frame_key, iv, plain + bytes([n]) * n, True))]
        return relay.encode_frame(relay.HANDSHAKE, attrs, self.frame_key)

    def _on_handshake(self, frame):
        """A server step whose signature, padding and JSON hold goes to the
        handshake; anything else is dropped, as the device drops it."""
        _, attrs, sig_at = relay.parse_frame(frame)
        if sig_at is None or len(frame) < sig_at + 36:
            return
        mac = hmac.new(self.frame_key, frame[:sig_at + 4], "sha256").digest()
        iv, cipher, step = attrs.get(relay.IV, b""), attrs.get(relay.PAYLOAD, b""), attrs.get(relay.STEP, b"")
        if not hmac.compare_digest(mac, frame[sig_at + 4:sig_at + 36]) or len(iv) != 16 or len(step) != 2 \
                or not cipher or len(cipher) % 16:
            return
        plain = relay.aes(self.frame_key, iv, cipher, False)
        n = plain[-1]
        if not 1 <= n <= 16:
            return
        try:
            body = json.loads(plain[:-n])
        except ValueError:
            return
        if isinstance(body, dict):
            self.steps.put_nowait((struct.unpack(">H", step)[0], body))

    def _on_frame(self, ftype, frame):
        if ftype == relay.HANDSHAKE:
            self._on_handshake(frame)
        elif ftype == relay.DATA and self.stream:
            self.inbox.put_nowait(relay.parse_frame(frame)[1].get(relay.PAYLOAD, b""))

    def _on_datagram(self, data):
        if len(data) < 4:
            return
        ftype, length = struct.unpack(">HH", data[:4])
        if ftype == relay.HANDSHAKE and len(data) >= length + 4:
            self._on_handshake(data)
        elif ftype != relay.HEARTBEAT and self.stream:
            self.inbox.put_nowait(data)

    def _write(self, data):
        if self.closed:
            return
        if self.writer is not None:
            self.writer.write(data)
        else:
            self.udp.sendto(data)

    # ---- the handshake
    async def _step(self, want, frame):
        """Sends the frame (UDP: again every 50 ms) until the server's step
        `want` arrives; its body."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + STEP_S
        self._write(frame)
        while True:
            left = deadline - loop.time()
            if left <= 0:
                raise ConnectionError("relay %s: no step %d within %.0f s" % (self.proto, want, STEP_S))
            try:
                step, body = await asyncio.wait_for(self.steps.get(), min(left, RESEND_S) if self.udp else left)
            except asyncio.TimeoutError:
                if self.udp:
                    self._write(frame)
                continue
            if step == want:
                return body

    async def connect(self):
        """Connects and runs the handshake; ConnectionError when it fails."""
        loop = asyncio.get_running_loop()
        if self.proto == "tcp":
            reader, self.writer = await asyncio.wait_for(asyncio.open_connection(*self.server), STEP_S)
            self.tasks.append(asyncio.ensure_future(self._read_tcp(reader)))
        else:
            link = self

            class Udp(asyncio.DatagramProtocol):
                def datagram_received(self, data, addr):
                    link._on_datagram(data)

                def error_received(self, exc):
                    pass

            # Connected: the kernel takes datagrams from the server's address only.
            self.udp, _ = await loop.create_datagram_endpoint(Udp, remote_addr=self.server)
        ids = {"devId": self.peer_id, "uId": self.own_id}
        request = {"clientType": 1, "method": "request", **ids, "authorization": "random=" + self.own_random}
        response = await self._step(1, self._handshake_frame(0, request))
        self._check_response(response)
        ack_sig = relay.sign_hex(self.hs_key, self.user, self.sid, self.own_id, self.server_sig, self.server_random)
        ack = {"clientType": 1, "method": "ack", **ids, "statuscode": 200, "authorization": "signature=" + ack_sig}
        complete = await self._step(3, self._handshake_frame(2, ack))
        if complete.get("method") != "complete" or complete.get("statuscode") != 200:
            raise ConnectionError("relay %s: complete %r" % (self.proto, complete))
        self.stream = True
        self.tasks.append(asyncio.ensure_future(self._heartbeats()))

    def _check_response(self, body):
        if body.get("statuscode", 200) != 200:
            raise ConnectionError("relay %s: response status %r" % (self.proto, body.get("statuscode")))
        auth = body.get("authorization")
        if not isinstance(auth, str) or not auth.startswith("signature=") or ",random=" not in auth:
            raise ConnectionError("relay %s: response authorization %r" % (self.proto, auth))
        sig, _, rnd = auth[len("signature="):].partition(",random=")
        expect = relay.sign_hex(self.hs_key, self.user, self.sid, self.own_id, self.own_random)
        if not hmac.compare_digest(sig, expect):
            raise ConnectionError("relay %s: the server's signature does not match" % self.proto)
        self.server_sig, self.server_random = sig, rnd

    # ---- after the handshake
    async def _read_tcp(self, reader):
        try:
            while True:
                head = await reader.readexactly(4)
                ftype, length = struct.unpack(">HH", head)
                self._on_frame(ftype, head + await reader.readexactly(length))
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        self.inbox.put_nowait(None)

    async def _heartbeats(self):
        while not self.closed:
            await asyncio.sleep(1.0)
            self._write(HEARTBEAT_FRAME)

    async def send(self, data):
        if self.proto == "tcp":
            self._write(relay.encode_frame(relay.DATA, [(relay.PAYLOAD, data)]))
        else:
            self._write(data)

    async def recv(self):
        data = await self.inbox.get()
        if data is None:
            self.inbox.put_nowait(None)
            raise ConnectionError("relay link closed")
        return data

    async def close(self):
        if self.closed:
            return
        self.closed = True
        for t in self.tasks:
            t.cancel()
        if self.writer is not None:
            self.writer.close()
        if self.udp is not None:
            self.udp.close()
        self.inbox.put_nowait(None)
