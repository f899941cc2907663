"""A small KCP endpoint for the phone side: 24-byte little-endian header
(conv, cmd, frg, wnd, ts, sn, una, len), PUSH/ACK/WASK/WINS, one message per
segment (frg 0), fixed-RTO resends, the peer's window respected."""

import struct

HEADER = struct.Struct("<IBBHIIII")
OVERHEAD = HEADER.size
PUSH, ACK, WASK, WINS = 81, 82, 83, 84
RTO_MS = 200
WND = 256


def pack(conv, cmd, wnd, ts, sn, una, payload=b""):
    return HEADER.pack(conv, cmd, 0, wnd, ts & 0xFFFFFFFF, sn, una, len(payload)) + payload


def parse(data):
    """Yields (conv, cmd, frg, wnd, ts, sn, una, payload) of every segment."""
    off = 0
    while off + OVERHEAD <= len(data):
        conv, cmd, frg, wnd, ts, sn, una, length = HEADER.unpack_from(data, off)
        off += OVERHEAD
        payload = data[off : off + length]
        off += length
        yield conv, cmd, frg, wnd, ts, sn, una, payload


class Endpoint:
    """One conversation. output(bytes) sends a datagram (without tag)."""

    def __init__(self, conv, output):
        self.conv = conv
        self.output = output
        self.snd_nxt = 0
        self.snd_una = 0
        self.rcv_nxt = 0
        self.rmt_wnd = 32
        self.queue = []  # messages not yet given a sn
        self.inflight = {}  # sn -> [payload, last_sent_ms, xmit]
        self.rcv_buf = {}
        self.delivered = []  # in-order messages for the owner
        self.dups = 0

    def send(self, message):
        self.queue.append(message)

    def _wnd(self):
        return max(0, WND - len(self.rcv_buf))

    def input(self, now, data):
        for conv, cmd, _frg, wnd, ts, sn, una, payload in parse(data):
            if conv != self.conv:
                continue
            self.rmt_wnd = wnd
            for s in [s for s in self.inflight if s < una]:
                del self.inflight[s]
            self.snd_una = max(self.snd_una, una)
            if cmd == ACK:
                self.inflight.pop(sn, None)
            elif cmd == PUSH:
                if sn < self.rcv_nxt or sn in self.rcv_buf:
                    self.dups += 1
                elif sn < self.rcv_nxt + WND:
                    self.rcv_buf[sn] = payload
                while self.rcv_nxt in self.rcv_buf:
                    self.delivered.append(self.rcv_buf.pop(self.rcv_nxt))
                    self.rcv_nxt += 1
                self.output(pack(self.conv, ACK, self._wnd(), ts, sn, self.rcv_nxt))
            elif cmd == WASK:
                self.output(pack(self.conv, WINS, self._wnd(), now, 0, self.rcv_nxt))

    def flush(self, now):
        limit = self.snd_una + max(1, self.rmt_wnd)
        while self.queue and self.snd_nxt < limit:
            self.inflight[self.snd_nxt] = [self.queue.pop(0), None, 0]
            self.snd_nxt += 1
        for sn in sorted(self.inflight):
            entry = self.inflight[sn]
            if entry[1] is None or now - entry[1] >= RTO_MS:
                entry[1] = now
                entry[2] += 1
                self.output(pack(self.conv, PUSH, self._wnd(), now, sn, self.rcv_nxt, entry[0]))

    def due_in(self, now):
        """ms until flush has something to send (0: now), None while it has
        nothing until a message is queued or the peer answers."""
        if self.queue and self.snd_nxt < self.snd_una + max(1, self.rmt_wnd):
            return 0
        sent = [entry[1] for entry in self.inflight.values() if entry[1] is not None]
        if len(sent) < len(self.inflight):
            return 0
        if not sent:
            return None
        return max(0, min(sent) + RTO_MS - now)

    def next_sn(self):
        return self.snd_nxt

    def idle(self):
        return not self.queue and not self.inflight
