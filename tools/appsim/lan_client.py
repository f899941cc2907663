#!/usr/bin/python3
"""Phone-side client of the device's LAN link, written from the frame table.

App frame: big-endian words head 0x000055AA, fr_num, fr_type, len (data + 8),
data, CRC-32 (zlib) of head..data, tail 0x0000AA55. Device frames carry a
ret_code word after len (len = 4 + data + 8). Data of types 7/13/8 is a
payload of the codec (tools/cloudsim/payload_codec.py); other types carry
AES-128-ECB/PKCS#7 of a JSON text under the stage key (local_key once
activated, else the MD5 of the app-key text 3).

The codec's version is the one the device announces in its discovery
broadcast ("version"): --version auto (the default) waits for one, or the
caller names it. Under "3.1" every codec payload is signed with local_key.

The device sends its reports (type 8) and signalling (type 32) only to a
connection that holds the key: this client sends a pending-values query
(type 10) first (show_key), as a phone does on connecting; under "3.1" the
query's data is a signed codec payload {"t": now, "s": seq}, under "3.3" the
JSON {"t": now} under the stage key. The device takes it as proof only once
its clock is synced.

Runs a named scenario against HOST:6668 and prints "ok NAME" or
"FAIL NAME: why" per check; exit status 1 on any failure. The "relay"
scenario instead carries P2P signalling as JSON lines (see scenario_relay).
"""
import argparse
import hashlib
import hmac
import json
import os
import socket
import struct
import sys
import threading
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cloudsim"))
import payload_codec as codec  # noqa: E402
from cryptography.hazmat.primitives import hashes  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402
from cryptography.hazmat.primitives.kdf.hkdf import HKDF  # noqa: E402

HEAD, TAIL = 0x000055AA, 0x0000AA55
PORT = 6668
SESSION_VERSION = "4.0"
HELLO, PROOF = 64, 65
# The stage key when the link speaks sessions ("4.0"): every Link then opens
# one unless made with handshake=False.
SESSION_KEY = None
FAILED = []
# Waits for something that must come end on its arrival; the limit only ends
# a hung run, so a loaded machine (sanitizers, parallel tests) never trips it.
WAIT = 60.0
# What a phone accepts between its tap and the report of what it did: the
# report follows the door station's answer, with the cloud reachable or not.
REPORT_WAIT = 10.0


def check(name, cond, why=""):
    print(("ok %s" % name) if cond else ("FAIL %s: %s" % (name, why)), flush=True)
    if not cond:
        FAILED.append(name)


def app_frame(num, tp, data=b"", length=None, bad_tail=False, bad_crc=False):
    body = struct.pack(">IIII", HEAD, num, tp, len(data) + 8 if length is None else length) + data
    crc = zlib.crc32(body) & 0xFFFFFFFF
    return body + struct.pack(">II", crc ^ (1 if bad_crc else 0), TAIL + (1 if bad_tail else 0))


def md5_key(text):
    return hashlib.md5(text.encode()[:16].ljust(16, b"\0")).digest()


def ecb(key, data, encrypt):
    c = Cipher(algorithms.AES(key), modes.ECB())
    op = c.encryptor() if encrypt else c.decryptor()
    if encrypt:
        n = 16 - len(data) % 16
        data = data + bytes([n]) * n
    out = op.update(data) + op.finalize()
    return out if encrypt else out[: -out[-1]]


def gw_frame_len(buf):
    head, _, _, ln = struct.unpack_from(">IIII", buf)
    if head != HEAD:
        raise AssertionError("head 0x%x" % head)
    if ln < 12 or ln > 4096:
        raise AssertionError("len %d" % ln)
    return ln


def gw_frame(fr):
    """A whole device frame, fully checked: (fr_num, fr_type, ret_code, data)."""
    ln = gw_frame_len(fr)
    if len(fr) != ln + 16:
        raise AssertionError("size %d for len %d" % (len(fr), ln))
    _, num, tp, _, ret = struct.unpack_from(">IIIII", fr)
    crc, tail = struct.unpack_from(">II", fr, ln + 8)
    if tail != TAIL:
        raise AssertionError("tail 0x%x" % tail)
    if crc != zlib.crc32(fr[: ln + 8]) & 0xFFFFFFFF:
        raise AssertionError("crc")
    if ret not in (0, 1):
        raise AssertionError("ret_code %d" % ret)
    return num, tp, ret, fr[20 : ln + 8]


def session_proofs(key, nc, ns):
    """(the device's proof, the phone's proof, phone-to-device key, device-to-phone key)."""
    dev = hmac.new(key, b"ravu lan 4.0 device" + nc + ns, hashlib.sha256).digest()
    phone = hmac.new(key, b"ravu lan 4.0 phone" + nc + ns, hashlib.sha256).digest()
    keys = HKDF(algorithm=hashes.SHA256(), length=32, salt=nc + ns, info=b"ravu lan 4.0 keys").derive(key)
    return dev, phone, keys[:16], keys[16:]


def gcm_nonce(direction, ctr):
    return struct.pack(">IQ", direction, ctr)


def seal(k, ctr, num, tp, data, ret=None):
    """Data of a sealed frame: AES-128-GCM ciphertext | tag; additional data
    fr_num, fr_type (and ret_code on device frames)."""
    aad = struct.pack(">II", num, tp) + (b"" if ret is None else struct.pack(">I", ret))
    return AESGCM(k).encrypt(gcm_nonce(1 if ret is None else 2, ctr), data, aad)


def unseal(k, ctr, num, tp, data, ret=None):
    aad = struct.pack(">II", num, tp) + (b"" if ret is None else struct.pack(">I", ret))
    return AESGCM(k).decrypt(gcm_nonce(1 if ret is None else 2, ctr), data, aad)


class Link:
    def __init__(self, host, handshake=True, key=None, port=PORT):
        self.s = socket.create_connection((host, port), timeout=WAIT)
        self.buf = b""
        self.out = b""
        self.k_out = self.k_in = None
        self.ctr_out = self.ctr_in = 0
        if handshake and (key or SESSION_KEY):
            self.handshake(key or SESSION_KEY)

    def handshake(self, key, nc=None):
        """Opens the session: a fresh nonce, the device's proof checked (a
        relay or a spoofed address fails here), the phone's proof, the keys."""
        nc = nc or os.urandom(16)
        self.s.sendall(app_frame(1, HELLO, nc))
        n, tp, ret, data = self.frame()
        if (tp, ret, len(data)) != (HELLO, 0, 48):
            raise AssertionError("hello answered %r" % ((n, tp, ret, len(data)),))
        ns = data[:16]
        dev, phone, k_out, k_in = session_proofs(key, nc, ns)
        if not hmac.compare_digest(dev, data[16:]):
            raise AssertionError("the device proved no key")
        self.s.sendall(app_frame(2, PROOF, phone))
        self.k_out, self.k_in = k_out, k_in
        n, tp, ret, data = self.frame()
        if (n, tp, ret, data) != (2, PROOF, 0, b""):
            raise AssertionError("proof answered %r" % ((n, tp, ret, data),))

    def send(self, data):
        """Raw bytes, or, in a session, each whole app frame in them sealed
        (a frame the device would skip, a wrong tail or length, goes raw)."""
        if self.k_out is None:
            self.s.sendall(data)
            return
        self.out += data
        wire = b""
        while len(self.out) >= 16:
            head, num, tp, ln = struct.unpack_from(">IIII", self.out)
            if head != HEAD or ln < 8 or ln + 16 >= 4096:
                wire, self.out = wire + self.out, b""
                break
            if len(self.out) < ln + 16:
                break
            fr, self.out = self.out[: ln + 16], self.out[ln + 16 :]
            if struct.unpack_from(">I", fr, ln + 12)[0] != TAIL:
                wire += fr
                continue
            wire += app_frame(num, tp, seal(self.k_out, self.ctr_out, num, tp, fr[16 : ln + 8]))
            self.ctr_out += 1
        if wire:
            self.s.sendall(wire)

    def send_raw(self, data):
        self.s.sendall(data)

    def frame(self, timeout=WAIT):
        """One device frame, fully checked: (fr_num, fr_type, ret_code, data)."""
        deadline = time.time() + timeout
        while True:
            if len(self.buf) >= 16:
                ln = gw_frame_len(self.buf)
                if len(self.buf) >= ln + 16:
                    fr, self.buf = self.buf[: ln + 16], self.buf[ln + 16 :]
                    num, tp, ret, data = gw_frame(fr)
                    if self.k_in is not None:
                        data = unseal(self.k_in, self.ctr_in, num, tp, data, ret)
                        self.ctr_in += 1
                    return num, tp, ret, data
            left = deadline - time.time()
            if left <= 0:
                raise TimeoutError("no frame")
            self.s.settimeout(left)
            got = self.s.recv(4096)
            if not got:
                raise ConnectionError("closed")
            self.buf += got

    def no_frame(self, wait=0.5):
        try:
            self.frame(wait)
            return False
        except TimeoutError:
            return True

    def closed(self, wait=WAIT):
        self.s.settimeout(wait)
        try:
            return self.s.recv(1) == b""
        except (ConnectionResetError, socket.timeout):
            return False


def heartbeat_answered(link, num=77):
    link.send(app_frame(num, 9))
    n, tp, ret, data = link.frame()
    return n == 0 and tp == 9 and ret == 0 and data == b""


def stamped_query(a, t, seq=1):
    """The data of a query that shows the key: signed under "3.1"."""
    if a.version in codec.FORMAT_A:
        return codec.pack(a.local_key, a.version, codec.LAN, "{}", seq=seq, t=t)
    return ecb(stage_key(a), json.dumps({"t": t}).encode(), True)


def show_key(link, a, num=90):
    """A stamped type-10 query (stamped_query): once the device takes it,
    this connection receives reports. A stamp another client used this
    second is answered "data format error": the next second is tried."""
    if link.k_out is not None:
        return True  # the session proved the key
    key = stage_key(a)
    t = int(time.time())
    for i in range(30):
        link.send(app_frame(num, 10, stamped_query(a, t + i, seq=num + i)))
        n, tp, ret, data = command_answer(link)
        if (n, tp) != (num, 10):
            raise AssertionError("answer %r to the stamped query" % ((n, tp),))
        if ret == 0 or ecb(key, data, False) != b"data format error":
            return True
    return False


def gone(link, wait=WAIT):
    """True once the device closed the connection (a reset counts)."""
    deadline = time.time() + wait
    try:
        while time.time() < deadline:
            link.s.settimeout(max(0.01, deadline - time.time()))
            if link.s.recv(4096) == b"":
                return True
        return False
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False


class Trickle:
    """Connections that each send one whole heartbeat and then heartbeats
    one byte a second, for ever: a whole frame every 24 s, never silent."""

    def __init__(self, host, count):
        self.links = [Link(host) for _ in range(count)]
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self.run, args=(l,), daemon=True) for l in self.links]
        for t in self.threads:
            t.start()

    def run(self, link):
        fr = app_frame(5, 9)
        i = len(fr)  # the first one whole
        try:
            link.send(fr)
        except OSError:
            return
        while not self.stop.is_set():
            try:
                link.send(fr[i % len(fr) : i % len(fr) + 1])
            except OSError:
                return
            i += 1
            self.stop.wait(1.0)

    def close(self):
        self.stop.set()
        for t in self.threads:
            t.join()
        for l in self.links:
            l.s.close()


def scenario_framing(a):
    link = Link(a.host)
    check("heartbeat_answered_with_0", heartbeat_answered(link))
    link.send(app_frame(1, 9) + app_frame(2, 9))
    check("two_in_one_write", link.frame()[1] == 9 and link.frame()[1] == 9)
    fr = app_frame(3, 9)
    for cut in (1, 10, 23):
        link.send(fr[:cut])
        time.sleep(0.05)
        link.send(fr[cut:])
        check("split_at_%d" % cut, link.frame()[1] == 9)
    for b in fr:
        link.send(bytes([b]))
    check("byte_by_byte", link.frame()[1] == 9)
    link.send(b"\x01\x02\x00\x00\x55" + app_frame(4, 9))
    check("garbage_before_head", link.frame()[1] == 9)
    link.send(app_frame(5, 9, bad_tail=True))
    check("bad_tail_no_answer", link.no_frame())
    link.send(app_frame(6, 9, bad_crc=True))
    check("bad_crc_taken", link.frame()[1] == 9)
    link.send(app_frame(7, 9, b"\x00\x00\xaa\x55abcd", length=4))
    check("len_4_no_answer", link.no_frame())
    link.send(app_frame(8, 9, b"abcdefgh", length=0xFFFFFFF8))
    check("len_wrapping_no_answer", link.no_frame())
    check("link_alive_after_refusals", heartbeat_answered(link))


def scenario_command(a):
    links = [Link(a.host) for _ in range(2)]
    for link in links:
        heartbeat_answered(link)
        check("key_shown", show_key(link, a))
    key = a.local_key
    payload = codec.pack(key, a.version, codec.LAN, a.dps, seq=1)
    links[0].send(app_frame(41, 7, payload))
    # The report the command causes may overtake the command's own answer.
    early = None
    while True:
        n, tp, ret, data = links[0].frame()
        if tp != 8:
            break
        early = (n, tp, ret, data)
    if ret == 1:
        print("error %s" % ecb(stage_key(a), data, False).decode(errors="replace"), flush=True)
    check("command_accepted", (n, tp, ret, data) == (41, 7, 0, b""), repr((n, tp, ret, data)))
    if ret != 0:
        return
    for i, link in enumerate(links):
        if i == 0 and early is not None:
            n, tp, ret, data = early
        else:
            while True:
                n, tp, ret, data = link.frame()
                if tp == 8:
                    break
        text = codec.parse(key, a.version, codec.LAN, data)["text"]
        print("report %d %s" % (i, text), flush=True)
        check("report_on_client_%d" % i, n == 0 and ret == 0)


def command_answer(link):
    """The command's own answer (ret_code, data), past any type-8 reports."""
    while True:
        n, tp, ret, data = link.frame()
        if tp != 8:
            return n, tp, ret, data


def scenario_stamps(a):
    """Rows [name, stamp, expect]: each a type-7 command on a new connection.

    stamp: seconds from now, "zero" for t = 0, or "again" for the exact bytes
    of the first row sent once more; expect "taken" or "refused"."""
    key = a.local_key
    first = None
    for i, (name, stamp, expect) in enumerate(json.loads(a.rows)):
        if stamp == "again":
            payload = first
        else:
            t = 0 if stamp == "zero" else int(time.time()) + int(stamp)
            payload = codec.pack(key, a.version, codec.LAN, a.dps, seq=i + 1, t=t)
        first = payload if first is None else first
        link = Link(a.host)
        link.send(app_frame(50 + i, a.type, payload))
        n, tp, ret, data = command_answer(link)
        why = repr((n, tp, ret, data))
        if ret == 1:
            why = ecb(stage_key(a), data, False).decode(errors="replace")
        got = "taken" if (n, tp, ret, data) == (50 + i, a.type, 0, b"") else "refused"
        check("row_%s_%s" % (name, expect), got == expect and (n, tp) == (50 + i, a.type), why)
        link.s.close()


def stage_key(a):
    """app_key3 before activation, else local_key."""
    return md5_key(a.app_key3) if a.app_key3 else codec.key_of(a.local_key)


def scenario_query(a):
    link = Link(a.host)
    key = stage_key(a)
    check("key_shown", show_key(link, a))
    body = ecb(key, b'{"dpId":[1,4]}', True)
    link.send(app_frame(50, 18, body))
    n, tp, ret, data = link.frame()
    check("query_answered", (n, tp, ret) == (50, 18, 0), repr((n, tp, ret)))
    link.send(app_frame(51, 18, b"not a cipher text"))
    n, tp, ret, data = link.frame()
    err = ecb(key, data, False) if ret == 1 else b""
    check("undecryptable_parse_error", ret == 1 and err == b"parse data error", repr(err))
    link.send(app_frame(52, 32, ecb(key, b'{"sig":"offer"}', True)))
    check("type_32_no_answer", link.no_frame())
    link.send(app_frame(54, 10, ecb(key, b"{}", True)))
    n, tp, ret, data = link.frame()
    text = ecb(key, data, False).decode() if data else ""
    print("pending %d %s" % (ret, text), flush=True)
    check("pending_query_answered", (n, tp) == (54, 10), repr((n, tp)))
    link.send(app_frame(53, 21, b""))
    check("unknown_type_no_answer", link.no_frame())


def scenario_limits(a):
    links = [Link(a.host) for _ in range(3)]
    for link in links:
        heartbeat_answered(link)
        check("key_shown", show_key(link, a))
    fourth = Link(a.host)
    check("fourth_closed_when_all_showed_the_key", fourth.closed())
    check("three_served", all(heartbeat_answered(l) for l in links))
    # One client announces 4000 bytes and goes silent: another is answered
    # while that frame is still incomplete (a device waiting for the missing
    # bytes would answer nobody until they came).
    links[0].send(app_frame(9, 7, b"x" * 3992)[:40])
    check("silent_mid_frame_stalls_nobody", heartbeat_answered(links[1]))


def scenario_withheld(a):
    """A connection that has not shown the key receives no report; once it
    has, it does. The stranger connects first: a report to it would be sent
    before the phone's copy, so once the phone has its report, the
    stranger's would already be waiting (a heartbeat's answer comes first
    if not). --dps and --dps2 are two commands the device reports."""
    key = a.local_key
    stranger = Link(a.host)
    check("stranger_heartbeat", heartbeat_answered(stranger))
    phone = Link(a.host)
    check("phone_key_shown", show_key(phone, a))
    t = int(time.time())
    phone.send(app_frame(61, 7, codec.pack(key, a.version, codec.LAN, a.dps, seq=1, t=t)))
    kinds = [phone.frame()[1]]  # the answer and the report, in either order
    kinds.append(kinds[0] if kinds[0] == 8 else phone.frame()[1])
    check("phone_report", 8 in kinds, repr(kinds))
    stranger.send(app_frame(62, 9))
    n, tp, ret, data = stranger.frame()
    if tp == 8:
        print("stranger got %s" % codec.parse(key, a.version, codec.LAN, data)["text"], flush=True)
    check("stranger_no_report", tp == 9, repr((n, tp)))
    check("stranger_key_shown", show_key(stranger, a))
    phone.send(app_frame(63, 7, codec.pack(key, a.version, codec.LAN, a.dps2, seq=2, t=t + 1)))
    while True:
        n, tp, ret, data = stranger.frame()
        if tp == 8:
            break
    print("stranger report %s" % codec.parse(key, a.version, codec.LAN, data)["text"], flush=True)


def scenario_slots(a):
    """Three connections trickle a heartbeat a byte a second and hold every
    slot: the phone still gets in, shows the key and is answered; a later
    stranger pushes out one of the trickling, never the phone; the
    trickling ones are closed while they still trickle."""
    slow = Trickle(a.host, 3)
    try:
        phone = Link(a.host)
        check("phone_key_shown", show_key(phone, a))
        check("phone_answered", heartbeat_answered(phone))
        late = Link(a.host)
        check("late_answered", heartbeat_answered(late))
        check("phone_kept", heartbeat_answered(phone))
        check("trickling_closed", all(gone(l) for l in slow.links))
    finally:
        slow.close()


def scenario_ap(a):
    """Access-point datagrams to UDP 6669, one table row each: the rows named
    s1 ... stop are taken, the others refused on arrival (the receiver's
    test knows which by their names)."""
    key1 = md5_key(a.app_key1)

    def plain(text):
        return app_frame(0, 1, text.encode())
    rows = [
        app_frame(0, 1, b'{"ssid":"s1","token":"t1"}'),
        app_frame(0, 20, ecb(key1, b'{"ssid":"s2","passwd":"pw-of-8ch","token":"t2"}', True)),
        app_frame(0, 1, b'{"ssid":"s3","passwd":"","token":"t3"}'),
        # What LAN type 15 refuses: lengths, a member twice, bytes after the document.
        plain('{"ssid":"","token":"r1"}'),
        plain('{"ssid":"%s","token":"r2"}' % ("x" * 33)),
        plain('{"ssid":"r3","passwd":"1234567","token":"r3"}'),
        plain('{"ssid":"r4","passwd":"%s","token":"r4"}' % ("p" * 64)),
        plain('{"ssid":"r5","passwd":"%s","token":"r5"}' % ("q" * 65)),
        plain('{"ssid":"r6","token":"%s"}' % ("T" * 17)),
        plain('{"ssid":"r7","token":"tok-en"}'),
        plain('{"ssid":"r8","token":""}'),
        plain('{"ssid":"r9","token":"t9","ssid":"r9b"}'),
        plain('{"ssid":"r10","token":"t10"}x'),
        plain('{"ssid":"r11","token":"t11"} {"a":1}'),
        plain('{"ssid":"r12\\u0000","token":"t12"}'),
        plain('{"ssid":"r13","passwd":7,"token":"t13"}'),
        app_frame(0, 20, ecb(key1, b'{"ssid":"r14","token":"t14"}{"ssid":"r14b","token":"t14"}', True)),
        # The longest of each taken.
        plain('{"ssid":"%s","passwd":"%s","token":"%s"}' % ("L" * 32, "a1B2" * 16, "T" * 16)),
        plain('{"ssid":"s5","passwd":"%s","token":"t5"}' % ("w" * 63)),
        app_frame(0, 1, b'{"ssid":"s4"}'),  # no token
        app_frame(0, 1, b'{"ssid":"s5","token":"t5"}')[:20],  # too short
        app_frame(0, 1, b'{"ssid":"s6","token":"t6"}', bad_tail=True),
        app_frame(0, 1, b'{"ssid":"s7","token":"t7"}', length=200),  # len beyond the datagram
        app_frame(0, 1, b'{"ssid":"s8","token":"t8"}', bad_crc=True),
        app_frame(0, 7, b'{"ssid":"s9","token":"t9"}'),  # other type
        app_frame(0, 1, b'{"ssid":"refuse","token":"tr"}'),
        app_frame(0, 1, b'{"ssid":"stop","token":"tz"}'),
    ]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for r in rows:
        s.sendto(r, (a.host, 6669))
        time.sleep(0.05)
    check("ap_sent", True)


def scenario_config(a):
    """Types 12, 14, 15: one frame per row of --rows ([[type, text], ...]),
    each answer printed as "answer TYPE RET TEXT". The connection shows
    the key first: an activated device takes them from a key holder alone."""
    link = Link(a.host)
    key = stage_key(a)
    check("key_shown", show_key(link, a))
    for i, (tp, text) in enumerate(json.loads(a.rows)):
        link.send(app_frame(60 + i, tp, ecb(key, text.encode(), True)))
        n, rtp, ret, data = link.frame()
        check("config_answer_%d" % i, (n, rtp) == (60 + i, tp), repr((n, rtp)))
        err = ecb(key, data, False).decode() if data else ""
        print("answer %d %d %s" % (tp, ret, err), flush=True)


STRENGTH = {"3.2": 0, "3.3": 0, "3.1": 1, SESSION_VERSION: 2}


def discovery_signed(key, text):
    """TRUE when the announcement's text ends in a "sig" that is the first
    16 bytes of HMAC-SHA256 under the stage key of the text before it."""
    tail = ',"sig":"'
    at = text.rfind(tail)
    if at < 0 or not text.endswith('"}') or len(text) - at != len(tail) + 32 + 2:
        return False
    want = hmac.new(key, (text[:at] + "}").encode(), hashlib.sha256).hexdigest()[:32]
    return hmac.compare_digest(want, text[at + len(tail) : -2])


class Discovery:
    """Listens for the device's broadcasts on UDP 6667."""

    # The strongest version seen signed: kept across picks, as a phone keeps it.
    seen = None
    # Announcements not followed, by reason (made by the first pick).
    ignored = None

    def __init__(self, a):
        self.key = md5_key(a.app_key2)
        self.stage = stage_key(a)
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.s.bind(("", 6667))

    def message(self, timeout):
        """The next discovery message as a dict, or None after timeout s."""
        self.s.settimeout(timeout)
        try:
            fr, src = self.s.recvfrom(2048)
        except socket.timeout:
            return None
        num, tp, ret, data = gw_frame(fr)
        if (num, tp, ret) != (0, 19, 0):
            raise AssertionError("discovery frame %r" % ((num, tp, ret),))
        text = ecb(self.key, data, False).decode()
        msg = json.loads(text)
        msg["_from"] = src[0]
        msg["_signed"] = discovery_signed(self.stage, text)
        return msg

    def version(self, least, timeout):
        """The version to speak (pick's), or None."""
        msg = self.pick(least, timeout)
        return None if msg is None else msg["version"]

    def pick(self, least, timeout):
        """The first announcement the phone may follow, or None. One that
        claims "4.0" must carry a good signature; none may be weaker than
        least (the phone's setting) or than one seen signed. Its "ip" is
        the device's only when signed."""
        deadline = time.time() + timeout
        if self.ignored is None:
            self.ignored = {"bad signature": 0, "weaker": 0}
        while time.time() < deadline:
            msg = self.message(max(0.01, deadline - time.time()))
            if msg is None:
                return None
            ver = msg.get("version")
            if ver not in STRENGTH:
                continue
            if msg["_signed"]:
                self.seen = ver if STRENGTH[ver] > STRENGTH.get(self.seen, -1) else self.seen
            elif ver == SESSION_VERSION:
                self.ignored["bad signature"] += 1
                continue
            if STRENGTH[ver] < max(STRENGTH.get(least, 0), STRENGTH.get(self.seen, 0)):
                self.ignored["weaker"] += 1
                continue
            return msg
        return None

    def drain(self):
        self.s.setblocking(False)
        try:
            while True:
                self.s.recv(2048)
        except BlockingIOError:
            pass
        self.s.setblocking(True)


def scenario_discovery(a):
    """One broadcast decoded; none while three clients that have shown the
    key are connected; one again after one left; and while three strangers
    are connected."""
    d = Discovery(a)
    msg = d.message(12)
    check("discovery_received", msg is not None)
    if msg is None:
        return
    print("discovery %s" % json.dumps(msg, sort_keys=True), flush=True)
    check("discovery_from_device", msg["_from"] == a.host and msg["ip"] == a.host, repr(msg))
    sessions = msg["version"] == SESSION_VERSION
    if sessions and (a.local_key or a.app_key3):  # a phone without the key cannot check it
        check("discovery_signed", msg["_signed"], repr(msg))
        global SESSION_KEY
        SESSION_KEY = stage_key(a)
    if a.once:
        return
    links = [Link(a.host) for _ in range(2)]
    for link in links:
        heartbeat_answered(link)
        show_key(link, a)
    # The third client joins right after a tick was heard: the next tick, a
    # whole interval later, is the first to count it, and no broadcast of a
    # tick that counted only two is still on its way.
    d.drain()
    check("discovery_with_two_clients", d.message(12) is not None)
    links.append(Link(a.host))
    heartbeat_answered(links[2])
    show_key(links[2], a)
    quiet = d.message(6)  # more than one tick interval
    if sessions:  # the oldest idle session gives way to a new phone: always announced
        check("announced_with_three_sessions", quiet is not None and quiet["_signed"], repr(quiet))
    else:
        check("none_with_three_clients", quiet is None, repr(quiet))
    links[0].s.close()
    check("again_after_one_left", d.message(12) is not None)
    # Three strangers (no key shown) fill no slot: the device still announces itself.
    for link in links[1:]:
        link.s.close()
    strangers = [Link(a.host, handshake=False) for _ in range(3)]
    for link in strangers:
        if not sessions:
            heartbeat_answered(link)
    d.drain()
    check("announced_with_three_strangers", d.message(12) is not None)


def scenario_provision(a):
    """One type-20 datagram to UDP 6669 with --ssid, --passwd and --token."""
    body = {"ssid": a.ssid, "token": a.token}
    if a.passwd:
        body["passwd"] = a.passwd
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.sendto(app_frame(0, 20, ecb(md5_key(a.app_key1), json.dumps(body).encode(), True)), (a.host, 6669))
    check("provision_sent", True)


def scenario_relay(a):
    """Carries P2P signalling over the link, for a phone on the LAN (that
    has shown the key first, or it hears nothing): each
    standard-input line {"cmd":"signal","msg":text} goes out as a type-32
    frame; each type-32 frame of the device prints {"type":"signal","msg"}.
    Heartbeats keep the link out of the device's idle rule. It ends at the
    end of its input or after --deadline seconds, whichever comes first, so it
    never waits on the device to close the link."""
    link = Link(a.host)
    key = stage_key(a)
    if not show_key(link, a):
        print(json.dumps({"type": "closed"}), flush=True)
        return
    lock = threading.Lock()
    done = threading.Event()
    print(json.dumps({"type": "ready"}), flush=True)

    def send(num, tp, data=b""):
        with lock:
            link.send(app_frame(num, tp, data))

    def writer():
        num = 1000
        for raw in sys.stdin:
            raw = raw.strip()
            if not raw:
                continue
            cmd = json.loads(raw)
            if cmd.get("cmd") == "signal":
                num += 1
                send(num, 32, ecb(key, cmd["msg"].encode(), True))
        done.set()

    threading.Thread(target=writer, daemon=True).start()
    end = time.time() + a.deadline
    beat = time.time() + 5
    while not done.is_set() and time.time() < end:
        if time.time() >= beat:
            send(77, 9)
            beat = time.time() + 5
        try:
            _, tp, _, data = link.frame(timeout=0.2)
        except TimeoutError:
            continue
        except (ConnectionError, OSError):
            print(json.dumps({"type": "closed"}), flush=True)
            return
        if tp == 32:
            print(json.dumps({"type": "signal", "msg": ecb(key, data, False).decode()}), flush=True)


def scenario_exchange(a):
    """Steps given whole by the caller (--rows: a JSON list), one JSON line
    printed per step: {"step", "frames": [[fr_num, fr_type, ret_code, data
    hex], ...], "closed", "error"}. A step: "hex" the bytes to send; "udp" a
    port to send them to as one datagram instead; "conn" "new" (default) or
    "same" (the previous step's connection); "answer" the fr_num whose
    answer ends the step (frames of other numbers are kept too); "type" a
    frame type that ends it; "closed" true: the step ends when the device
    closes the connection. Without an end the step ends after its send.
    "show" true: a new connection shows the key before the step's bytes.
    "slow" N: N connections trickle a heartbeat a byte a second from before
    the step's connection until the step's end. "hold" true: the step's
    connection stays open when a later step opens a new one, until a step
    with "conn" "held" takes it up again. "pack" {"num", "type", "data", "t",
    "seq"}: the bytes are instead an app frame carrying a codec payload of
    the JSON text "data" in the version in use (--version)."""
    link = held = None
    hold = False
    for i, step in enumerate(json.loads(a.rows)):
        out = {"step": i, "frames": [], "closed": False}
        slow = None
        try:
            data = bytes.fromhex(step.get("hex", ""))
            if "pack" in step:
                p = step["pack"]
                data = app_frame(p.get("num", 41), p.get("type", 7),
                                 codec.pack(a.local_key, a.version, codec.LAN, p["data"], seq=p.get("seq", 1), t=p["t"]))
            if "udp" in step:
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.sendto(data, (a.host, step["udp"]))
                s.close()
                print(json.dumps(out), flush=True)
                continue
            if step.get("slow"):
                slow = Trickle(a.host, step["slow"])
            if step.get("conn") == "held" and held is not None:
                if link is not None:
                    link.s.close()
                link, held = held, None
            elif link is None or step.get("conn", "new") == "new":
                if link is not None and held is None and hold:
                    held = link
                elif link is not None:
                    link.s.close()
                link = Link(a.host)
                if step.get("show") and not show_key(link, a):
                    raise AssertionError("the key was not taken as shown")
            if data:
                link.send(data)
            if step.get("closed"):
                out["closed"] = link.closed()
            while "answer" in step or "type" in step:
                n, tp, ret, body = link.frame()
                out["frames"].append([n, tp, ret, body.hex()])
                if (tp != 8 and n == step.get("answer")) or tp == step.get("type"):
                    break
        except (OSError, TimeoutError, AssertionError) as exc:
            out["error"] = "%s: %s" % (type(exc).__name__, exc)
        if slow is not None:
            slow.close()
        hold = bool(step.get("hold"))
        print(json.dumps(out), flush=True)
    for l in (link, held):
        if l is not None:
            l.s.close()


def ended(link, wait=10.0):
    """True when the device closed the connection without a frame first,
    well within its 30 s idle rule (a reset counts)."""
    if link.buf:
        return False
    link.s.settimeout(wait)
    try:
        return link.s.recv(1) == b""
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False


def scenario_session(a):
    """Version "4.0": authority is the session, not the connection nor the
    clock. Each attack of a neighbour ends the connection it touched and
    nothing else; the phone keeps full control."""
    key = stage_key(a)
    early = Link(a.host, handshake=False)
    early.send_raw(app_frame(1, 9))
    check("frame_before_session_closes", ended(early))
    phone = Link(a.host, key=key)
    check("heartbeat_in_session", heartbeat_answered(phone))
    phone.send(app_frame(41, 7, codec.pack(a.local_key, SESSION_VERSION, codec.LAN, a.dps, seq=1, t=1)))
    reports = 0
    while True:
        n, tp, ret, data = phone.frame()
        if tp != 8:
            break
        reports += 1
    check("command_taken_whatever_the_clock", (n, tp, ret, data) == (41, 7, 0, b""), repr((n, tp, ret, data)))
    # The command's data point asked for too; a report comes of either.
    ids = [int(k) for k in json.loads(a.dps)["dps"]]
    phone.send(app_frame(46, 18, ecb(key, json.dumps({"dpId": ids}).encode(), True)))
    while True:
        n, tp, ret, data = phone.frame()
        if tp != 8:
            break
        reports += 1
    check("dp_query_answered", (n, tp, ret) == (46, 18, 0), repr((n, tp, ret)))
    # The opening's report follows the door station's answer.
    deadline = time.time() + REPORT_WAIT
    while reports == 0 and time.time() < deadline:
        try:
            reports += 1 if phone.frame(max(deadline - time.time(), 0.01))[1] == 8 else 0
        except TimeoutError:
            break
    check("report_in_session", reports > 0, "no report within %.0f s" % REPORT_WAIT)
    phone.send(app_frame(42, 10, ecb(key, b"{}", True)))
    n, tp, ret, data = command_answer(phone)
    check("query_answered", (n, tp) == (42, 10), repr((n, tp)))
    wifi = {"ssid": a.ssid or "office", "passwd": a.passwd or "pass-of-8", "t": int(time.time())}
    phone.send(app_frame(43, 15, ecb(key, json.dumps(wifi).encode(), True)))
    n, tp, ret, data = command_answer(phone)
    err = ecb(key, data, False) if ret == 1 else b""
    check("wifi_change_taken", (n, tp, ret) == (43, 15, 0), repr((n, tp, ret, err)))
    phone.send(app_frame(44, 21))
    check("unknown_type_no_answer", phone.no_frame())
    check("session_alive_after_unknown_type", heartbeat_answered(phone))
    # Injection into the session's stream: an unsealed frame, or a sealed
    # one sent again, or one of another session: the connection ends.
    victim = Link(a.host, key=key)
    victim.send_raw(app_frame(50, 15, ecb(key, b'{"ssid":"evil","passwd":"evil-pass"}', True)))
    check("injected_frame_ends_session", ended(victim))
    victim = Link(a.host, key=key)
    sealed = app_frame(51, 9, seal(victim.k_out, victim.ctr_out, 51, 9, b""))
    victim.send_raw(sealed)
    victim.ctr_out += 1
    check("sealed_heartbeat_answered", command_answer(victim)[:3] == (0, 9, 0))
    victim.send_raw(sealed)
    check("replayed_frame_ends_session", ended(victim))
    other = Link(a.host, key=key)
    other.send_raw(app_frame(52, 9, seal(phone.k_out, phone.ctr_out, 52, 9, b"")))
    check("frame_of_another_session_ends_it", ended(other))
    check("phone_untouched", heartbeat_answered(phone))
    # A held-back hello sent on the neighbour's own connection: the device
    # answers with a nonce of its own, and no proof can follow without the key.
    thief = Link(a.host, handshake=False)
    thief.send_raw(app_frame(1, HELLO, os.urandom(16)))
    n, tp, ret, data = thief.frame()
    thief.send_raw(app_frame(2, PROOF, os.urandom(32)))
    check("proof_without_key_ends_it", tp == HELLO and ended(thief))
    # Stale sessions never lock a phone out: the oldest idle one gives way.
    # An unlock of the phone's, sealed in its session and read off the wire
    # but not yet read by the device when it closed that session.
    unread = app_frame(47, 7, seal(phone.k_out, phone.ctr_out, 47, 7, codec.pack(
        a.local_key, SESSION_VERSION, codec.LAN, a.dps, seq=3, t=int(time.time()))))
    stale = [phone] + [Link(a.host, key=key) for _ in range(2)]
    newest = Link(a.host, key=key)
    check("new_session_answered", heartbeat_answered(newest))
    check("oldest_idle_gave_way", ended(phone))
    check("others_kept", all(heartbeat_answered(l) for l in stale[1:]))
    # Sent later, on a connection of the reader's own or into a new session
    # of the phone's: it opens nothing and ends what it touched.
    later = Link(a.host, handshake=False)
    later.send_raw(unread)
    check("unread_frame_on_new_connection_ends_it", ended(later))
    later = stale[1]
    later.send_raw(unread)
    check("unread_frame_in_new_session_ends_it", ended(later))
    check("newest_untouched", heartbeat_answered(newest))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("scenario")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--local-key", default="")
    ap.add_argument("--app-key3", default="", help="the app-key text 3: the device is not activated")
    ap.add_argument("--app-key1", default="rv8apcfgLinkKey1")
    ap.add_argument("--app-key2", default="rv8discoveryKey2")
    ap.add_argument("--ssid", default="")
    ap.add_argument("--passwd", default="")
    ap.add_argument("--token", default="")
    ap.add_argument("--rows", default="[]",
                    help="config: [[type, JSON text], ...]; stamps: [[name, stamp, expect], ...]; exchange: its steps")
    ap.add_argument("--once", action="store_true", help="discovery: the first message only")
    ap.add_argument("--dps", default='{"dps":{"1":true}}')
    ap.add_argument("--dps2", default='{"dps":{"1":false}}', help="withheld: the second command")
    ap.add_argument("--type", type=int, default=7, help="stamps: the command's frame type (7 or 13)")
    ap.add_argument("--deadline", type=float, default=120.0, help="relay: seconds it runs at most")
    ap.add_argument("--version", default="auto", help='the link version: "auto" takes the announced one')
    ap.add_argument("--least", default=SESSION_VERSION,
                    help='auto: the weakest version the phone speaks ("3.3", "3.1" or "4.0")')
    a = ap.parse_args()
    if a.version == "auto" and a.scenario not in ("ap", "provision", "discovery"):
        a.version = Discovery(a).version(a.least, WAIT)
        if a.version is None:
            print("FAIL version: no discovery message the phone may follow announced the version", flush=True)
            return 1
    if a.version == SESSION_VERSION:
        global SESSION_KEY
        SESSION_KEY = stage_key(a)
    try:
        globals()["scenario_" + a.scenario](a)
    except Exception as e:  # a check that could not finish is a failure
        check("scenario_" + a.scenario, False, repr(e))
    return 1 if FAILED else 0


if __name__ == "__main__":
    sys.exit(main())
