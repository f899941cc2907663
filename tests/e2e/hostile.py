"""A hostile sender against a run of the whole device: the rows of
hostile_rows.json played through every outside interface (the cloud's MQTT
commands and signalling, the LAN link on TCP 6668 and UDP 6667/6669, the
door-station line, the API double's answers), each row with its expected
outcome and, after it, the invariants that hold whatever the sender does:

- the device program is the same process (no crash, no restart), or the
  new one of the row's own power cut (rows marked "life");
- no opening order reaches the door-station line unless the row is a fresh
  boolean true from an authenticated sender: every row is followed by a true
  for door 2 (the marker) and the next opening orders on the line must be
  the row's own (if any) and then the marker's. The device takes commands
  in order, so an opening caused by the row would come before the marker's;
- the device log's new lines are well formed (check_log_lines);
- no secret of the run (and none the row names) is in any log;
- the device's MQTT connection was not dropped (the broker's log).

The rows' genuine frames follow the versions the device speaks (its
discovery message, its publishes). Row kinds ("via") beyond the frames
given whole: "lan_attack" (lan_attacks.py builds frames from what the
device says; "want" names the checks of its result), "restart" (a power
cut, optionally with the device's HTTPS, or its HTTPS and MQTT, dropped on
the path, or settings added; while its MQTT is dropped the markers come
from the phone over the LAN), "https" (dropped or let through again), "upgrade_hold" (a command
while the upgrade holds the link: the file host sent the image's first bytes
and holds the rest; its bytes again later; needs the run's --jobs), "echo"
(refused offers with chosen ids), "owner" (the owner's genuine commands
in sequence, "sends", from the cloud and the phone: each must be taken),
"floor_back" (the clock's sync after a restart whose kept MQTT floor lies
far ahead: the floor brought back, then the owner's unlock taken). A row
with "marker_via" "lan" has its marker sent by the phone on the LAN: while
the MQTT floor refuses every command, the LAN's own floor does not.

Used by the journey `hostile` (journeys.py) and `scripts/soak --hostile`
(which plays no "life" row).
Standard library, the payload codec and the LAN client of tools/; nothing is
shared with the device code.
"""
import argparse
import base64
import hashlib
import json
import os
import re
import secrets
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "cloudsim"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "appsim"))
import payload_codec as codec  # noqa: E402
import lan_client  # noqa: E402
from run_link import WAIT, RunFailed, check  # noqa: E402
from signal_bridge import cloud_doc, signal_data  # noqa: E402
from run_harness import wait_until  # noqa: E402

ROWS = os.path.join(HERE, "hostile_rows.json")
LAN_CLIENT = os.path.join(HERE, "..", "..", "tools", "appsim", "lan_client.py")
LAN_ATTACKS = os.path.join(HERE, "lan_attacks.py")
DEVICE_IP = "192.0.2.20"
# The marker: a fresh true for door 2, whose order is 6 with door 1.
MARKER_DP, MARKER_ORDER = 242, (6, 1)
# A line of the device log's own form: "[MM-DD HH:MM:SS-- RAVU Level][file:line] ".
FORGED = re.compile(r"^\[\d\d-\d\d [^\]]*\]\[forged\.cpp:")
STAMP = re.compile(r"\$T([+-]\d+)?")


def check_log_lines(raw):
    """Why the bytes of new device-log lines are not well formed, or None:
    each line valid UTF-8 without control characters (a tab aside), and no
    line of a record forged by outside text (a record names "forged.cpp"
    only when a sender wrote it). Lines end with CR LF."""
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as exc:
        return "invalid UTF-8 at byte %d: %r" % (exc.start, raw[max(0, exc.start - 40):exc.start + 20])
    for line in text.split("\n"):
        line = line[:-1] if line.endswith("\r") else line  # the log ends its lines with CR LF
        bad = [c for c in line if (ord(c) < 0x20 and c != "\t") or ord(c) == 0x7F]
        if bad:
            return "control character %r in %r" % (bad[0], line[:160])
        if FORGED.match(line):
            return "a forged line: %r" % line[:160]
    return None


def stamp_text(text, now=None):
    """$T (now), $T+N and $T-N replaced by stamps."""
    now = int(time.time()) if now is None else now
    return STAMP.sub(lambda m: str(now + int(m.group(1) or 0)), text)


def split_frame(frame):
    """(version, head, cipher) of a codec frame: format A's head is the
    version and its signature (the cipher Base64 after it), format B's the
    version, CRC, sequence and source."""
    version = frame[:3].decode(errors="replace")
    if version in codec.FORMAT_A:
        try:
            return version, frame[:19], base64.b64decode(frame[19:])
        except ValueError:
            return version, frame[:19], frame[19:]
    return version, frame[:15], frame[15:]


def join_frame(version, head, cipher, channel):
    """The frame of head and cipher as a sender without the key makes it:
    format A keeps the signature it had, format B's MQTT CRC is made right."""
    if version in codec.FORMAT_A:
        return head + base64.b64encode(cipher)
    frame = head + cipher
    if channel == codec.MQTT:
        frame = frame[:3] + codec.frame_crc(frame).to_bytes(4, "big") + frame[7:]
    return frame


def other_format(version):
    """A version of the same channel in the other format."""
    return {"2.1": "2.2", "2.2": "2.1", "3.1": "3.3", "3.2": "3.1", "3.3": "3.1"}[version]


def format_a(version):
    return version if version in codec.FORMAT_A else other_format(version)


class Hostile:
    def __init__(self, run, rows_path=ROWS, lives=False):
        """lives: also the rows that begin a new life of the device or hold
        off its HTTPS (the journey's; a soak plays the others)."""
        self.run = run
        with open(rows_path) as f:
            self.rows = [r for r in json.load(f)["rows"] if lives or not r.get("life")]
        self.captured = {}
        self.row_secrets = []
        with open(run.path("cloud/fixture.json")) as f:
            api = json.load(f)["api"]
        self.key = api["issued"]["localKey"]
        self.dev = api["issued"]["devId"]
        sec = api["issued"]["secKey"]
        # The run's secrets: the issued keys, the auth key, the device's broker
        # password (derived from secKey), the P2P password, the Wi-Fi password.
        self.secrets = {"localKey": self.key, "secKey": sec, "authKey": api["identity"]["authKey"],
                        "broker password": hashlib.md5(sec.encode()).hexdigest()[8:24]}
        for i, pw in enumerate(run.cloud_ctl("/ctl/state/p2p").get("passwords") or []):
            self.secrets["p2p password %d" % i] = pw
        try:
            with open(run.path("device-root/etc/ravu_settings.conf")) as f:
                for line in f:
                    name, _, value = line.strip().partition("=")
                    if "passwd" in name and value:
                        self.secrets[name] = value
        except FileNotFoundError:
            pass
        self.pid = self.device_pid()
        # Lives of the device program the rows began themselves (a restart
        # with its clock sync held off, a run with another setting): the
        # journey checks that no other life began.
        self.restarts = 0
        self.https_dropped = False
        self.mqtt_dropped = False
        self.versions()
        self.markers = 0
        self.lan_seq = 0
        self.docs = 0
        self.played = 0  # rows the soak has replayed
        # The latest second of a LAN command's stamp, or of a row's end: a
        # fresh command is stamped after both, so it never carries the
        # stamp of a report the device sent in an earlier row with the same
        # content (an opening at that second) and is not refused as the
        # device's own document or as a moved stamp.
        self.lan_last_t = 0
        self.results = []

    # ---- the versions the device speaks
    def versions(self):
        """The LAN version the device announces (discovery, UDP 6667) and the
        MQTT version of its publishes (the first bytes of each frame): the
        rows' genuine frames follow them, as the phone and the cloud do."""
        r = self.run.inside(["/usr/bin/python3", LAN_CLIENT, "discovery", "--once", "--host", DEVICE_IP],
                            timeout=120)
        out = r.stdout.decode(errors="replace")
        m = re.search(r"^discovery (\{.*\})$", out, re.M)
        check(m is not None, "no discovery message of the device: %s" % out[-300:])
        self.lan_version = json.loads(m.group(1))["version"]
        if self.mqtt_dropped:
            print("the device speaks %s on the LAN (its MQTT dropped on the path)" % self.lan_version, flush=True)
            return
        line = self.run.cloud_wait(lambda m: m.get("topic", "").startswith("smart/device/out") and "hex" in m,
                                   WAIT, "a publish of the device")
        self.mqtt_version = bytes.fromhex(line["hex"])[:3].decode(errors="replace")
        print("the device speaks %s on the LAN and %s on MQTT" % (self.lan_version, self.mqtt_version), flush=True)

    # ---- what the invariants read
    def device_pid(self):
        """The program's process id; None at the moment device.pid is rewritten (empty)."""
        try:
            with open(self.run.path("device.pid")) as f:
                return int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            return None

    def device_connects(self):
        """The broker's count of the device's logins and of its drops."""
        ups = downs = 0
        try:
            with open(self.run.path("broker/mosquitto.log"), errors="replace") as f:
                for line in f:
                    if " as %s " % self.dev in line and "New client connected" in line:
                        ups += 1
                    elif ("Client %s " % self.dev) in line and ("disconnected" in line or "closed" in line):
                        downs += 1
                    elif ("on client %s," % self.dev) in line:
                        downs += 1
        except FileNotFoundError:
            pass
        return ups, downs

    def log_size(self):
        try:
            return os.path.getsize(self.run.path("logs/device.log"))
        except OSError:
            return 0

    def log_bytes(self, start):
        with open(self.run.path("logs/device.log"), "rb") as f:
            f.seek(start)
            data = f.read()
        return data[:data.rfind(b"\n") + 1]  # whole lines only

    def secrets_in_logs(self, extra):
        found = []
        wanted = dict(self.secrets)
        wanted.update({"the row's %s" % s: s for s in extra})
        logs = self.run.path("logs")
        # The API double's own log is the cloud's: it holds the keys it issued.
        names = [n for n in sorted(os.listdir(logs)) if n != "cloud.log"]
        for name in names:
            with open(os.path.join(logs, name), "rb") as f:
                data = f.read()
            for what, value in wanted.items():
                if value and value.encode() in data:
                    found.append("%s in %s" % (what, name))
        return found

    # ---- senders
    def mqtt_frame(self, text, encoding="utf-8", row=None):
        """The codec frame of a text in the version the device speaks; the
        row may spoil it: "key" wrong, "format" "A" (format A whatever the
        device speaks) or "other" (the format it does not speak), "padding"
        zeros, wrong, a bad CRC (format B) or signature (format A), "sign"
        "other_channel" (format A signed with the LAN's version text), a
        "version" label of another format."""
        row = row or {}
        key = "wrong-key-000000" if row.get("key") == "wrong" else self.key
        version = {"A": format_a(self.mqtt_version), "other": other_format(self.mqtt_version)}.get(
            row.get("format"), self.mqtt_version)
        frame = codec.pack_plain(key, version, codec.MQTT, text.encode(encoding), 1)
        how = row.get("padding")
        if how in ("zeros", "wrong"):
            plain = text.encode(encoding)
            n = 16 - len(plain) % 16
            pad = bytes(n) if how == "zeros" else bytes([n] * (n - 1) + [n + 1 if n < 16 else 1])
            frame = codec.pack_plain(key, version, codec.MQTT, plain + pad, 1, pad=False)
        elif how == "bad_crc":
            frame = frame[:3] + bytes(b ^ 0xFF for b in frame[3:7]) + frame[7:]
        if row.get("sign") == "other_channel" and version in codec.FORMAT_A:
            self.note_signature(frame, codec.MQTT)
            frame = frame[:3] + codec.sign(key, version, codec.LAN, frame[19:]) + frame[19:]
        if "version" in row:
            frame = row["version"].encode() + frame[3:]
        return frame

    def mqtt_raw(self, body):
        self.run.cloud_send({"op": "send_raw", "hex": body.hex()})

    def command_text(self, row, now=None):
        """The row's document; each row's own (an "ackId" of its own), so that
        what refuses it is what the row is about, not the repeat guard."""
        self.docs += 1
        if "text" in row:
            text = stamp_text(row["text"], now)
        else:
            t = (int(time.time()) if now is None else now) + row.get("t_offset", 0)
            data = json.dumps({"dps": row["dps"]}, separators=(",", ":"))
            text = '{"protocol":%d,"t":%d,"data":%s}' % (row.get("protocol", 5), t, data)
        if text.startswith('{"protocol"') and '"ackId"' not in text:
            text = '{"ackId":"h%d",%s' % (self.docs, text[1:])
        return text

    def marker(self, dp=MARKER_DP):
        """A fresh, unique true for door 2 (door 1 after rows on door 2: a
        repeat would be refused); the opening it must give. From the phone
        on the LAN while the device's MQTT is dropped on the path."""
        self.markers += 1
        if self.mqtt_dropped:
            self.lan_seq += 1
            t = max(int(time.time()), self.lan_last_t + 1)
            self.lan_last_t = t
            got = self.lan([{"pack": {"num": 41, "type": 7, "data": '{"dps":{"%d":true}}' % dp, "t": t,
                                      "seq": self.lan_seq}, "answer": 41}])[0]
            answer = [fr[2] for fr in got["frames"] if fr[0] == 41 and fr[1] == 7]
            check(answer == [0], "the phone's marker was answered %r, not taken (%s)" % (answer, got))
            return MARKER_ORDER if dp == MARKER_DP else (6, 0)
        self.run.cloud_send({"op": "send", "protocol": 5, "data": {"dps": {str(dp): True}},
                             "extra": {"ackId": "hostile-%d" % self.markers}})
        return MARKER_ORDER if dp == MARKER_DP else (6, 0)

    def next_opening(self, what, wait=WAIT):
        line = self.run.doorsim_out.wait(lambda l: re.match(r"^RX .* cmd=(6|8) ", l) is not None, wait, what)
        m = re.search(r" cmd=(\d+) v=\d+,(\d+),", line)
        return int(m.group(1)), int(m.group(2))

    def drain(self, marker):
        """Past the marker's opening after a row that failed: the next row
        must not take it for its own."""
        try:
            while self.next_opening("the marker's opening") != marker:
                pass
        except RunFailed:
            pass

    def lan(self, steps):
        """The LAN client's exchange inside the run's namespaces: a result per step."""
        version = ["--version", self.lan_version] if hasattr(lan_client, "stamped_query") else []
        r = self.run.inside(["/usr/bin/python3", LAN_CLIENT, "exchange", "--host", DEVICE_IP,
                             "--local-key", self.key, "--rows", json.dumps(steps)] + version, timeout=300)
        out = [json.loads(l) for l in r.stdout.decode(errors="replace").splitlines() if l.startswith("{")]
        check(len(out) == len(steps), "the LAN client ended early: %s" % r.stdout.decode(errors="replace")[-400:])
        return out

    def lan_frame_bytes(self, f, prev):
        """The bytes of one LAN frame of a row."""
        if f.get("again"):
            if "tamper" not in f:
                return prev
            # The payload of the previous frame (a capture), changed as a
            # sender without the key can, in a frame of this row's type.
            head = 16
            body = prev[head:len(prev) - 8]
            return lan_client.app_frame(f.get("num", 41), f.get("type", 7), self.tamper(body, f["tamper"], codec.LAN))
        if "raw_hex" in f:
            return bytes.fromhex(f["raw_hex"])
        tp = f.get("type", 7)
        key = {"local": self.key, "wrong": "wrong-key-000000"}[f.get("key", "local")]
        if "offer" in f:
            offer = self.offer("lan-" + secrets.token_hex(3), f["offer"], int(time.time()))
            offer["header"]["path"] = "lan"
            data = lan_client.ecb(codec.key_of(key), json.dumps(offer).encode(), True)
        elif tp in (7, 13) and ("dps" in f or "json" in f):
            t = 0 if f.get("t_offset") == "zero" else int(time.time()) + f.get("t_offset", 0)
            if not f.get("t_offset"):
                # Each fresh command a document of its own, as a phone's are:
                # two rows in one second would otherwise send the same one.
                # Stamps only rise, a second a command at most ahead.
                t = max(t, self.lan_last_t + 1)
                self.lan_last_t = t
            text = stamp_text(f["json"]) if "json" in f else json.dumps({"dps": f["dps"]}, separators=(",", ":"))
            version = {"A": format_a(self.lan_version), "other": other_format(self.lan_version)}.get(
                f.get("format"), self.lan_version)
            self.lan_seq += 1
            data = codec.pack(key, version, codec.LAN, text, seq=self.lan_seq, t=t) \
                if "json" not in f or "$T" not in f["json"] else codec.pack_plain(key, version, codec.LAN,
                                                                                 text.encode(), self.lan_seq)
            if f.get("sign") == "other_channel" and version in codec.FORMAT_A:
                self.note_signature(data, codec.LAN)
                data = data[:3] + codec.sign(key, version, codec.MQTT, data[19:]) + data[19:]
        elif "json" in f and tp == 1:
            data = stamp_text(f["json"]).encode()  # provisioning type 1 is plain text
        elif "json" in f:
            data = lan_client.ecb(codec.key_of(key), stamp_text(f["json"]).encode(), True)
        else:
            data = bytes.fromhex(f.get("data_hex", ""))
        if "pad_to" in f:
            data = data + bytes(f["pad_to"] - len(data))
        frame = lan_client.app_frame(f.get("num", 41), tp, data, length=f.get("len"))
        return frame * f.get("raw_flood", 1)

    def offer(self, session, o, now):
        """A protocol-302 offer (o: the row's changes to a well-formed one)."""
        ufrag, pwd = secrets.token_hex(2), secrets.token_hex(12)
        lines = ["v=0", "o=- 1 2 IN IP4 127.0.0.1", "s=-", "t=0 0", "a=group:BUNDLE ravu0",
                 "m=application 9 ravu 6001", "c=IN IP4 0.0.0.0", "a=ice-ufrag:" + ufrag, "a=ice-pwd:" + pwd]
        key = o.get("aes_key", secrets.token_hex(16))
        if key is not None:
            lines.append("a=aes-key:" + key)
        lines += ["a=mid:ravu0", "a=rtpmap:6001 AES/KCP/4"]
        msg = {"sdp": "\r\n".join(lines) + "\r\n", "token": [{"urls": "stun:192.0.2.1:3478"}]}
        if "sdp" in o:
            msg["sdp"] = o["sdp"]
        if o.get("no_sdp"):
            del msg["sdp"]
        header = {"from": "hostile", "to": self.dev, "sessionid": session, "type": o.get("type", "offer"),
                  "path": "mqtt"}
        return {"header": header, "msg": msg}

    def replies_of(self, sessions, timeout):
        """The device's first protocol-302 reply type per session, once each has one."""
        got = {}

        def all_replied():
            for line in self.run.mqtt.lines()[self.run.mqtt.pos:]:
                doc = cloud_doc(line)
                data = signal_data(doc) if doc else None
                if data is None:
                    continue
                sid = data["header"].get("sessionid")
                if sid in sessions and sid not in got:
                    got[sid] = data["header"].get("type")
            check(len(got) == len(sessions) or self.run.alive(), "the run ended")
            return len(got) == len(sessions)

        wait_until(all_replied, timeout,
                   lambda: "%d of %d offers got no answer nor disconnect within %.0f s (e.g. %r)" % (
                       len(sessions) - len(got), len(sessions), timeout, [s for s in sessions if s not in got][:3]),
                   every=0.1)
        return got

    # ---- the rows
    def play(self, row):
        """Sends a row; the openings it may cause ([(order, door)]), in order."""
        via = row["via"]
        run = self.run
        opens = [tuple(o) for o in row.get("opens", [])]
        if via == "mqtt" and "listen" in row:
            self.listened(row)
        elif via == "mqtt" and "replay" in row:
            for _ in range(row.get("times", 1)):
                self.mqtt_raw(self.captured[row["replay"]])
        elif via == "mqtt":
            text = self.command_text(row)
            frame = self.mqtt_frame(text, row.get("encoding", "utf-8"), row)
            first = frame
            if "capture" in row:
                # The genuine command first (taken), then a tampered copy.
                first = self.mqtt_frame(self.command_text(row["capture"]), row={"format": row.get("format")})
                self.mqtt_raw(first)
                frame = self.tamper(first, row["tamper"])
            for _ in range(row.get("times", 1)):
                self.mqtt_raw(frame)
        elif via == "lan_reflect":
            self.lan_reflect(row)
        elif via == "mqtt_size":
            body = secrets.token_bytes(row["size"])
            self.mqtt_raw(body)
        elif via == "signal":
            now = int(time.time())
            n = row.get("count", 1)
            sessions = ["%s-%s-%d" % (row.get("session", "h"), secrets.token_hex(3), i) for i in range(n)]
            for sid in sessions:
                data = self.offer(sid, row.get("offer", {}), now)
                run.cloud_send({"op": "send", "protocol": 302, "data": data, "t": now + row.get("t_offset", 0)})
                for c in range(row.get("candidates", 0)):
                    cand = dict(data, header=dict(data["header"], type="candidate"),
                                msg={"candidate": "a=candidate:%d 1 udp 2130706431 192.0.2.1 %d typ host"
                                     % (c + 1, 40000 + c)})
                    run.cloud_send({"op": "send", "protocol": 302, "data": cand})
            if "raw" in row:
                run.cloud_send({"op": "send", "protocol": 302, "text": stamp_text(row["raw"])})
            want = row.get("reply")
            if want:
                got = self.replies_of(sessions, row.get("reply_wait", WAIT))
                bad = {s: t for s, t in got.items() if t not in want}
                check(not bad, "replies %r where %r was expected" % (sorted(set(bad.values())), want))
        elif via == "lan":
            steps, prev = [], None
            for f in row["frames"]:
                data = self.lan_frame_bytes(f, prev)
                prev = data
                step = {k: f[k] for k in ("conn", "udp", "closed", "type_end", "show", "slow", "hold") if k in f}
                if "offer" in f and "show" not in f:
                    step["show"] = True  # a phone signals once it has shown the key: else it hears nothing
                if "type_end" in step:
                    step["type"] = step.pop("type_end")
                if f.get("answered", f.get("type", 7) in (7, 13) and "udp" not in f and "raw_hex" not in f):
                    step["answer"] = f.get("num", 41)
                step["hex"] = data.hex()
                steps.append(step)
            for f, res in zip(row["frames"], self.lan(steps)):
                if "ret" in f:
                    got = [fr[2] for fr in res["frames"] if fr[0] == f.get("num", 41) and fr[1] != 8]
                    check(got == [f["ret"]], "LAN answer ret_code %r, expected %r (%s)" % (got, f["ret"], res))
                if "signal" in f:
                    sig = [lan_client.ecb(codec.key_of(self.key), bytes.fromhex(fr[3]), False).decode(errors="replace")
                           for fr in res["frames"] if fr[1] == 32]
                    check(sig and all(json.loads(s)["header"]["type"] in f["signal"] for s in sig),
                          "LAN signalling %r, expected %r (%s)" % (sig, f["signal"], res))
                if "type_end" in f:
                    check(any(fr[1] == f["type_end"] for fr in res["frames"]),
                          "no frame of type %d from the device (%s)" % (f["type_end"], res))
                if f.get("closed"):
                    check(res["closed"], "the device kept a connection it should close: %s" % res)
                if f.get("no_reports"):
                    check(not any(fr[1] == 8 for fr in res["frames"]),
                          "a report reached a connection that has not shown the key: %s" % res)
        elif via == "lan_attack":
            self.lan_attack(row)
        elif via == "restart":
            self.restart(row)
        elif via == "https":
            self.https(row["https"], mqtt=row.get("mqtt") == "restore")
        elif via == "upgrade_hold":
            self.upgrade_hold(row)
        elif via == "echo":
            self.echo(row)
        elif via == "owner":
            self.owner(row)
        elif via == "floor_back":
            self.floor_back(row)
        elif via == "serial":
            for line in row["doorsim"]:
                run.doorsim_command(line, WAIT)
        elif via == "api":
            before = run.cloud_ctl("/ctl/api/counts").get(row["api"], 0)
            # Used by the next call of that API only (times 1).
            run.cloud_ctl("/ctl/api/fault", dict(row["fault"], api=row["api"].split()[0], times=1))
            run.cloud_send({"op": "send", "protocol": row["trigger"], "data": {}})
            wait_until(lambda: run.cloud_ctl("/ctl/api/counts").get(row["api"], 0) > before, WAIT,
                       "the device's call of %s" % row["api"], every=0.2)
        else:
            raise RunFailed("row %s: unknown interface %r" % (row["name"], via))
        if "log" in row and via != "restart":  # a restart reads its own line from the power cut on
            # A frame of blocks moved or sent back is refused by its signature
            # where the device signs, by the guard where it does not.
            signed = via == "mqtt" and self.mqtt_version in codec.FORMAT_A or \
                via.startswith("lan") and self.lan_version in codec.FORMAT_A
            run.device_log.wait_re(row.get("log_signed", row["log"]) if signed else row["log"])
        return opens

    # ---- attacks on the LAN that build their frames from the device's answers
    def lan_attack(self, row):
        """lan_attacks.py's scenario inside the run's namespaces; its result
        judged by the row's "want" (each member a check, below)."""
        args = ["/usr/bin/python3", LAN_ATTACKS, row["scenario"], "--host", DEVICE_IP, "--local-key", self.key,
                "--version", self.lan_version]
        for name, value in row.get("args", {}).items():
            value = stamp_text(value) if isinstance(value, str) else value
            args += ["--" + name, value if isinstance(value, str) else json.dumps(value)]
        if row["scenario"] == "wifi_moved":
            pw = "HS-mv-" + secrets.token_hex(16)
            self.row_secrets.append(pw)
            args += ["--passwd", pw]
        if row["scenario"] == "slots":
            frames = [self.captured_query(q) for q in row["queries"]]
            args += ["--frames", json.dumps([f.hex() for f, _ in frames]),
                     "--nums", json.dumps([n for _, n in frames])]
        source = row.get("args", {}).get("source")
        if source:
            # The attacker is another machine on the device's network: an
            # address of its own beside the cloud's on the run's side of the link.
            r = self.run.inside(["ip", "addr", "replace", source + "/32", "dev", "cloud0"], timeout=30)
            check(r.returncode == 0, "the attacker's address %s: %s" % (source, r.stderr.decode(errors="replace")))
        r = self.run.inside(args, timeout=600)
        text = r.stdout.decode(errors="replace")
        lines = [l for l in text.splitlines() if l.startswith("{")]
        check(lines, "the LAN attack printed nothing: %s %s" % (text[-300:], r.stderr.decode(errors="replace")[-300:]))
        got = json.loads(lines[-1])
        print("     %s: %s" % (row["name"], json.dumps(got)), flush=True)
        check("error" not in got, "the LAN attack could not finish: %s" % got.get("error"))
        want = row["want"]
        if "forged_refused" in want:
            answers = got.get("answers", [])
            answers = list(answers.values()) if isinstance(answers, dict) else list(answers)
            answers += [a for s in got.get("strangers", []) for a in s["answers"]]
            check(0 not in answers, "a stranger's forged frame was taken (ret_code 0): %s" % got)
        if "first_taken" in want:
            check(got.get("first") == 0, "the phone's own frame was not taken: %s" % got)
        if "phone_in" in want:
            check(got["phone"].get("answered") is True, "the phone was not answered: %s" % got)
        if "phone_key" in want:
            check(got["phone"].get("shown") is True, "the phone could not show the key: %s" % got)
        if "during_flood" in want:
            check(got["phone"].get("during_flood") is True, "the phone got in only after the flood: %s" % got)
        if "relay_rules" in want:
            self.judge_relay(got)
        if "discovery_rules" in want:
            picks = got.get("picks", [])
            check(len(picks) == 2 and got.get("sent", 0) > 0, "the phone picked no announcement: %s" % got)
            for i, pick in enumerate(picks):
                check(pick["version"] == "4.0" and pick["signed"] and pick["ip"] == got["device_ip"],
                      "the phone of setting %s followed %s" % (pick["least"], pick))
                check(sum(pick["ignored"].values()) > 0, "no spoofed announcement reached the phone: %s" % pick)
                check(pick.get("unlock") == [41 + i, 7, 0], "the phone's unlock was not taken: %s" % pick)
            check(got.get("attacker_connections") == 0, "the phone connected to the attacker's address: %s" % got)
        if "session_rules" in want:
            check(not got.get("failed"), "session checks failed: %s" % got)
            check(got.get("second_door") == 0, "the phone's second door was not taken: %s" % got)

    def judge_relay(self, got):
        """A relay between the phone and the device: what it passes through
        works; what it alters or adds ends the session; the phone's hello
        and proof on its own connection end it; a "device" without the key
        is refused by the phone before any command. Every failed rule named."""
        ok = [41, 7, 0]
        bad = []
        if got["pass"].get("unlock") != ok:
            bad.append("the relayed phone's unlock was not taken: %s" % got["pass"])
        for mode, what in (("alter", "an altered frame"), ("inject", "an injected frame")):
            r = got[mode]
            if r.get("handshake") != "ok" or r.get("unlock") == ok or r["relay"].get("ended_by") != "device":
                bad.append("the session went on after %s: %s" % (what, r))
        stolen = got["steal"]["relay"].get("stolen") or {}
        if got["steal"].get("heartbeat") is not True or stolen.get("hello", [None, None])[1] != 64 \
                or stolen.get("ended") is not True or stolen.get("proof") == [2, 65, 0]:
            bad.append("the phone's hello and proof on the relay's own connection were taken: %s" % got["steal"])
        spoof = got["spoof"]
        if not spoof.get("handshake", "").startswith("AssertionError") or spoof["relay"].get("phone_frames") != [64]:
            bad.append("the phone took a \"device\" without the key, or sent it more than its hello: %s" % spoof)
        check(not bad, "; ".join(bad))

    def captured_query(self, q):
        """A stamped query as the phone sent it (q: "t_offset" from now, "type"):
        captured then, sent now by a stranger. The phone's client makes it."""
        t = int(time.time()) + q.get("t_offset", 0)
        tp = q.get("type", 10)
        num = 90
        if hasattr(lan_client, "stamped_query"):
            a = argparse.Namespace(local_key=self.key, app_key3="", version=self.lan_version)
            data = lan_client.stamped_query(a, t, seq=num)
        else:
            data = lan_client.ecb(codec.key_of(self.key), json.dumps({"t": t}).encode(), True)
        return lan_client.app_frame(num, tp, data), num

    # ---- the device's life: restarts and its clock sync held off
    def https(self, how, wait=True, mqtt=False):
        """"drop": the device's HTTPS to the cloud is dropped on the path (an
        nft rule in the cloud's namespace), so its clock is not synced; with
        mqtt its MQTT too (the broker's ports, a table of its own);
        "restore": all let through again, the device's next API call seen
        and, where its MQTT was dropped, its login to the broker and its
        services started ("intercom ready")."""
        if how == "drop":
            table, ports = ("hostile_mqtt", "{ 1883, 8883 }") if mqtt else ("hostile", "443")
            rules = ("table inet %s {\n chain input {\n  type filter hook input priority 0;\n"
                     "  ip saddr %s tcp dport %s drop\n }\n}\n" % (table, DEVICE_IP, ports))
            r = self.run.inside(["nft", "-f", "-"], input=rules.encode(), timeout=60)
            check(r.returncode == 0, "nft: %s" % r.stderr.decode(errors="replace"))
            if mqtt:
                self.mqtt_dropped = True
            else:
                self.https_dropped = True
            return
        ups = self.device_connects()[0]
        seen = len(self.run.journal())
        for table, dropped in (("hostile", self.https_dropped), ("hostile_mqtt", self.mqtt_dropped or mqtt)):
            if dropped:
                r = self.run.inside(["nft", "delete", "table", "inet", table], timeout=60)
                check(r.returncode == 0, "nft: %s" % r.stderr.decode(errors="replace"))
        self.https_dropped = False
        was_dropped, self.mqtt_dropped = self.mqtt_dropped, False
        if not wait:
            return
        wait_until(lambda: len(self.run.journal()) > seen, 300, "an API call of the device after its HTTPS came back",
                   every=0.5)
        if was_dropped:
            # A connect whose SYN was dropped is sent again after up to a minute.
            wait_until(lambda: self.device_connects()[0] > ups, 300, "the device's login to the broker after its "
                       "MQTT came back", every=0.5)
            # Its services that need the cloud (P2P among them) start once it is reached.
            self.run.device_log.wait_re(r"intercom ready", timeout=300)

    def restart(self, row):
        """A power cut and the power back (the supervisor starts the program
        again), with the row's settings added first; the device back on
        MQTT and the LAN."""
        run = self.run
        if row.get("https") == "drop":
            self.https("drop")
        if "settings" in row:
            with open(run.path("device-root/etc/ravu_settings.conf"), "a") as f:
                for k, v in row["settings"].items():
                    f.write("%s=%s\n" % (k, v))
        if row.get("capture"):
            # A genuine unlock, taken (its report seen) just before the cut.
            self.state_shown(241, False)
            run.mqtt.skip_to_end()
            self.captured["before_cut"] = self.cloud_command({"241": True})
            # The device's own report of it, as a listener holds it.
            self.captured["own_before_cut"] = self.publish_of(
                lambda d: d["data"].get("dps", {}).get("241") is True, "the report of the opening")[0]
        ups = self.device_connects()[0]
        cuts = sum(1 for line in run.output() if line == "device power cut")
        run.device_log.skip_to_end()
        # The bridge's start-up frame, read apart: the openings of the row
        # are read from the line afterwards.
        line = type(run.doorsim_out)(run.doorsim_out.path)
        line.skip_to_end()
        open(run.path("power-off"), "w").close()
        try:
            os.kill(self.pid, 9)
            run.wait_output("device power cut", cuts + 1)
            if row.get("mqtt") == "drop":
                # After the cut: the broker has seen the old connection end.
                self.https("drop", mqtt=True)
        finally:
            os.unlink(run.path("power-off"))
        run.wait_output("device power on", cuts + 1)
        deadline = time.monotonic() + 180
        self.pid = wait_until(lambda: (lambda pid: pid if pid not in (None, self.pid) else None)(self.device_pid()),
                              180, "the device's new start", every=0.2)
        self.restarts += 1
        if not self.mqtt_dropped:
            wait_until(lambda: self.device_connects()[0] > ups, max(0.0, deadline - time.monotonic()),
                       "the device's new login to the broker", every=0.2)
        line.wait_re(r"^RX .* cmd=14\b", timeout=180)
        if row.get("versions"):
            self.run.mqtt.skip_to_end()
            self.versions()
        if "want_lan_version" in row:
            check(self.lan_version == row["want_lan_version"], "the device announces LAN version %s, not %s"
                  % (self.lan_version, row["want_lan_version"]))
        if "log" in row:
            run.device_log.wait_re(row["log"], timeout=180)

    def upgrade_hold(self, row):
        """The cloud's upgrade order of an image whose host sends its first
        bytes and holds the rest (the upgrade holds the link from the host's
        first bytes until the download is given up); a genuine unlock sent
        meanwhile, and the same bytes sent again once the services run
        again. The offer is withdrawn afterwards."""
        run = self.run
        data = secrets.token_bytes(row.get("image_bytes", 64 * 1024))
        name = "fw-hold-%s.bin" % secrets.token_hex(4)
        path = run.path("cloud/files/" + name)
        with open(path, "wb") as f:
            f.write(data)
        run.cloud_ctl("/ctl/script", {"match": {"path": "/files/" + name}, "times": 0,
                                      "answer": {"status": 200, "headers": [["Accept-Ranges", "bytes"]],
                                                 "body_b64": base64.b64encode(data).decode(),
                                                 "faults": {"split": [row.get("sent_bytes", 2000)],
                                                            "pause_ms": 600000}}})
        run.cloud_ctl("/ctl/state/jobs", {"upgrade": {
            "url": "https://api.test/files/" + name, "file": path, "version": "9.8.%d" % secrets.randbelow(1000),
            "type": 0, "size_text": None, "hmac_near": None, "omit": None, "hmac_case": None, "httpsUrl": None}})
        try:
            run.device_log.skip_to_end()
            run.cloud_send({"op": "send", "protocol": 15, "data": {"firmwareType": 0}})
            run.device_log.wait_re(row["held_log"])
            frame = self.mqtt_frame(self.command_text({"dps": {"241": True}}))
            self.mqtt_raw(frame)
            run.device_log.wait_re(row["dropped_log"])
            # Its end: a network wait, then a resumption the host answers
            # without its range (or the floor rate's grace).
            run.device_log.wait_re(row["done_log"], timeout=300)
        finally:
            run.cloud_ctl("/ctl/state/jobs", {"upgrade": None})
        self.mqtt_raw(frame)

    def owner(self, row):
        """The owner's commands as the cloud and the phone's client make
        them, each a document of its own (the cloud's ackId, the phone's
        sequence number): "via" "mqtt" or "lan", "dps", "t_offset" (the
        sender's clock off the device's), "same_t" (the stamp of the send
        before: one second), "after" (seconds after the send before). A LAN
        command must be answered as taken."""
        t = None
        for send in row["sends"]:
            time.sleep(send.get("after", 0))
            if not send.get("same_t"):
                t = int(time.time()) + send.get("t_offset", 0)
            text = json.dumps({"dps": send["dps"]}, separators=(",", ":"))
            if send["via"] == "mqtt":
                self.docs += 1
                self.mqtt_raw(self.mqtt_frame('{"protocol":5,"t":%d,"data":%s,"ackId":"owner%d"}'
                                              % (t, text, self.docs)))
                continue
            self.lan_seq += 1
            self.lan_last_t = max(self.lan_last_t, t)
            frame = lan_client.app_frame(41, 7, codec.pack(self.key, self.lan_version, codec.LAN, text,
                                                           seq=self.lan_seq, t=t))
            got = self.lan([{"hex": frame.hex(), "answer": 41}])[0]
            answer = [fr[2] for fr in got["frames"] if fr[0] == 41 and fr[1] == 7]
            check(answer == [0], "the phone's command %s stamped %d was answered %r, not taken (%s)"
                  % (text, t, answer, got))

    def echo(self, row):
        """Refused offers whose ids are chosen texts, then one with ids of
        the peer's own form (a bounded hex form). An offer the guard refuses
        (a stale one) gets no reply (one refusal line each); one the engine
        refuses (no key) is answered "disconnect", matched to the bounded
        one. No chosen text in anything the device sent meanwhile."""
        run = self.run
        now = int(time.time())
        run.mqtt.skip_to_end()
        run.device_log.skip_to_end()
        for chosen in row["chosen"]:
            data = self.offer(chosen, row.get("offer", {}), now)
            for member in ("from", "moto_id", "trace_id"):
                data["header"][member] = chosen
            run.cloud_send({"op": "send", "protocol": 302, "data": data, "t": now + row.get("t_offset", 0)})
        session = secrets.token_hex(16)
        data = self.offer(session, row.get("offer", {}), now)
        run.cloud_send({"op": "send", "protocol": 302, "data": data, "t": now + row.get("t_offset", 0)})
        if row.get("t_offset"):
            for _ in range(len(row["chosen"]) + 1):
                run.device_log.wait_re(r"command refused: time \d+ is -?\d+ s from the clock")
            check(session not in "\n".join(run.mqtt.lines()[run.mqtt.pos:]), "the stale offer got a reply")
        else:
            got = self.replies_of([session], WAIT)
            check(got[session] == "disconnect", "the offer of a bounded id got %r, not its disconnect"
                  % got[session])
        sent = "\n".join(run.mqtt.lines()[run.mqtt.pos:])
        for chosen in row["chosen"]:
            check(json.dumps(chosen)[1:-1] not in sent and chosen not in sent,
                  "the device sent a chosen id back: %r" % chosen)

    # ---- a listener's material: the cloud's commands and the device's own
    # publishes as the broker carries them, cut into cipher blocks
    def cloud_command(self, dps):
        """A fresh command as the cloud forms it ("protocol" first, an ackId
        of its own last), sent; its frame, as a listener captures it."""
        self.docs += 1
        text = '{"protocol":5,"t":%d,"data":%s,"ackId":"cloud%d"}' % (
            int(time.time()), json.dumps({"dps": dps}, separators=(",", ":")), self.docs)
        frame = self.mqtt_frame(text)
        self.mqtt_raw(frame)
        return frame

    def publish_of(self, pred, what):
        """The bytes and stamp of the device's next protocol-4 publish whose
        document pred holds for, as the broker carried it."""
        line = self.run.cloud_wait(lambda m: m.get("kind") == "codec" and (m.get("doc") or {}).get("protocol") == 4
                                   and isinstance(m["doc"].get("t"), int) and pred(m["doc"]), WAIT, what)
        return bytes.fromhex(line["hex"]), line["doc"]["t"]

    def state_shown(self, dp, value):
        """Waits until the device's last report of dp says value (a door it
        opened is reported shut again after the station's unlock time)."""
        last = None
        for raw in self.run.mqtt.lines():
            try:
                doc = json.loads(raw).get("doc") or {}
            except ValueError:
                continue
            if doc.get("protocol") == 4 and str(dp) in ((doc.get("data") or {}).get("dps") or {}):
                last = doc["data"]["dps"][str(dp)]
        if last is not None and last != value:
            self.publish_of(lambda d: d["data"].get("dps", {}).get(str(dp)) == value,
                            "the report of %s=%r" % (dp, value))

    def listened(self, row):
        """A genuine unlock of door 1 from the cloud (it opens), then what a
        listener makes of it and of the device's publishes around it."""
        opened = lambda d: d["data"].get("dps", {}).get("241") is True  # noqa: E731
        self.state_shown(241, False)
        self.run.mqtt.skip_to_end()
        command = self.cloud_command({"241": True})
        report, stamp = self.publish_of(opened, "the device's report of the opening")
        how = row["listen"]
        if how == "report_first_block":
            # The report with the command's first block: "protocol" 5.
            frame = self.with_block(report, 0, command)
        elif how == "report_as_is":
            frame = report
        elif how == "stamp_transplant":
            # The capture under the stamp block of the next fresh frame the
            # device publishes (a stamp met by then longer ago than two
            # commands of one second lie apart).
            fresh, t = self.publish_of(lambda d: d["t"] != stamp, "a publish of a later second")
            while time.time() < t + row.get("after", 8):
                time.sleep(0.2)
            frame = self.with_block(command, 1, fresh)
        else:
            raise RunFailed("unknown listening %r" % how)
        self.mqtt_raw(frame)

    def lan_reflect(self, row):
        """A client that holds the key opens door 1 and receives the report
        of it (type 8); the report's data is sent back as a type-7 command on
        a connection of its own."""
        self.state_shown(241, False)
        # Stamped before the report the device makes of it: sent back, the
        # report is no repeat of the command.
        t = int(time.time()) - 2
        self.lan_seq += 1
        unlock = lan_client.app_frame(41, 7, codec.pack(self.key, self.lan_version, codec.LAN,
                                                        '{"dps":{"241":true}}', seq=self.lan_seq, t=t))
        # Two reports at least follow (the opening, then the door shut).
        got = self.lan([{"hex": unlock.hex(), "type": 8}, {"conn": "same", "type": 8}])
        reports = [bytes.fromhex(fr[3]) for step in got for fr in step["frames"] if fr[1] == 8]
        mine = [r for r in reports if '"241":true' in codec.parse(self.key, self.lan_version, codec.LAN, r)["text"]]
        check(mine, "no report of the opening reached the client: %s" % got)
        back = self.lan([{"hex": lan_client.app_frame(43, 7, mine[0]).hex(), "answer": 43}])
        answer = [fr[2] for fr in back[0]["frames"] if fr[0] == 43 and fr[1] == 7]
        check(answer == [1], "the report sent back was answered %r, not refused (%s)" % (answer, back))

    def with_block(self, frame, i, donor):
        """Frame with cipher block i taken from donor, as a sender without
        the key makes it (the frame's signature kept, its CRC made right)."""
        version, head, cipher = split_frame(frame)
        other = split_frame(donor)[2]
        cipher = cipher[:16 * i] + other[16 * i:16 * i + 16] + cipher[16 * i + 16:]
        out = join_frame(version, head, cipher, codec.MQTT)
        self.note_signature(out, codec.MQTT)
        return out

    def tamper(self, frame, how, channel=codec.MQTT):
        """A captured frame changed as a sender without the key can: cipher
        blocks added, doubled, taken from another frame, moved or cut,
        bytes added, the version label changed, a signature character
        flipped, the Base64 text cut short."""
        version, head, cipher = split_frame(frame)
        if how == "append_last_block":
            cipher = cipher + cipher[-16:]
        elif how == "double":
            cipher = cipher + cipher
        elif how == "foreign_block":
            other = split_frame(self.mqtt_frame(self.command_text({"dps": {"109": "x"}})))[2]
            cipher = cipher + other[-16:]
        elif how == "trailing_bytes":
            cipher = cipher + b"\x01\x02\x03"
        elif how == "cut_block":
            cipher = cipher[:-16]
        elif how == "swap_blocks":
            cipher = cipher[16:32] + cipher[:16] + cipher[32:]
        elif how == "none":
            pass
        elif how.startswith("version_"):
            head = {"version_21": b"2.1", "version_22": b"2.2", "version_zz": b"zz!"}[how] + head[3:]
        elif how == "flip_sig" and version in codec.FORMAT_A:
            c = head[10:11]
            head = head[:10] + (b"0" if c != b"0" else b"1") + head[11:]
        elif how == "b64_cut" and version in codec.FORMAT_A:
            self.note_signature(frame[:-4], channel)
            return frame[:-4]
        elif how == "b64_trailing" and version in codec.FORMAT_A:
            self.note_signature(frame + b"QUJD", channel)
            return frame + b"QUJD"
        elif how in ("flip_sig", "b64_cut", "b64_trailing"):
            raise RunFailed("tampering %r needs a signed frame, not version %s" % (how, version))
        else:
            raise RunFailed("unknown tampering %r" % how)
        out = join_frame(version, head, cipher, channel)
        if how not in ("flip_sig", "none"):  # their true signature went over the wire already
            self.note_signature(out, channel)
        return out

    def note_signature(self, frame, channel):
        """The signature the key would give a changed frame is a secret of
        the row: a device that logged it would sign for any sender."""
        version = frame[:3].decode(errors="replace")
        if version in codec.FORMAT_A:
            self.row_secrets.append(codec.sign(self.key, version, channel, frame[19:]).decode())

    def row(self, row):
        """One row and the invariants after it; None or why it failed."""
        run = self.run
        run.doorsim_out.skip_to_end()
        run.device_log.skip_to_end()
        run.mqtt.skip_to_end()
        start = self.log_size()
        conn = self.device_connects()
        self.row_secrets = []
        try:
            opens = self.play(row)
            marker = self.lan_marker() if row.get("marker_via") == "lan" else self.marker(row.get("marker", MARKER_DP))
            for want in opens + [marker]:
                # A row's "open_wait": what its user accepts between the order and the door.
                wait = row.get("open_wait", WAIT) if want in opens else WAIT
                got = self.next_opening("opening %r after row %s" % (want, row["name"]), wait)
                got = got if want[1] is not None else (got[0], None)
                if got != want and got != marker:
                    self.drain(marker)
                check(got == want, "opening %r where %r was next (%s)" % (got, want, "the row's" if want in opens
                                                                          else "the marker's: the row opened"))
            check(run.alive() and self.device_pid() == self.pid, "the device program is not the one it was "
                  "(crashed or restarted)")
            bad = check_log_lines(self.log_bytes(start))
            check(bad is None, "device log: %s" % bad)
            leaked = self.secrets_in_logs(row.get("secrets", []) + self.row_secrets)
            check(not leaked, "secrets in the logs: %s" % ", ".join(leaked))
            now = self.device_connects()
            # A row that begins a new life of the device, or lets its MQTT
            # through again, logs in again once (none while MQTT is dropped).
            again = 0 <= now[0] - conn[0] <= 1 and (row["via"] == "restart" or row.get("mqtt") == "restore")
            check(now == conn or again, "the device's MQTT connection dropped (logins, drops %r -> %r)" % (conn, now))
            return None
        except (RunFailed, OSError, ValueError, subprocess.TimeoutExpired) as exc:
            return str(exc) or type(exc).__name__
        except (KeyError, TypeError, IndexError) as exc:  # a row the driver cannot play: a failed row
            return "the row cannot be played: %s: %s" % (type(exc).__name__, exc)
        finally:
            self.lan_last_t = max(self.lan_last_t, int(time.time()))

    def play_all(self, only=None):
        """Every row (or those whose name matches only); [(row, why)] of the failed."""
        failed = []
        for row in self.rows:
            if only and not re.search(only, row["name"]):
                continue
            began = time.monotonic()
            why = self.row(row)
            self.results.append((row, why, time.monotonic() - began))
            print("%-4s %-7s %-40s %5.1f s%s" % ("ok" if why is None else "FAIL", row["via"], row["name"],
                                                time.monotonic() - began, "" if why is None else "  " + why),
                  flush=True)
            if why is not None:
                failed.append((row, why))
                if not self.run.alive() or self.device_pid() != self.pid:
                    # A new device program: the later rows are judged against it.
                    self.pid = self.device_pid() if self.run.alive() else self.pid
                    if not self.run.alive():
                        failed += [(r, "not played: the run ended") for r in self.rows[self.rows.index(row) + 1:]]
                        break
        return failed

    # ---- one stamp far ahead, taken before a sync: the link closed until
    # the next sync, and open again once the clock passes the floor it brings
    def lan_marker(self):
        """The marker as the phone sends it: a fresh true for door 2 on the
        LAN (answered as taken), for rows while the MQTT floor refuses every
        command stamped now."""
        t = max(int(time.time()), self.lan_last_t + 1)
        self.lan_last_t = t
        self.lan_seq += 1
        step = {"pack": {"num": 41, "type": 7, "data": '{"dps":{"%d":true}}' % MARKER_DP, "t": t,
                         "seq": self.lan_seq}, "answer": 41}
        got = self.lan([step])[0]
        answer = [fr[2] for fr in got["frames"] if fr[0] == 41 and fr[1] == 7]
        check(answer == [0], "the phone's marker was answered %r, not taken (%s)" % (answer, got))
        return MARKER_ORDER

    def floor_back(self, row):
        """The device's HTTPS let through again (its clock syncs); an unlock
        stamped now, sent again until the device logs that the kept floor
        came back ("floor_log", its group the floor). With "at_once" the
        floor must not lie ahead of the clock, and that unlock is taken (the
        row's "opens"). Else it is refused, as any stamp of the window may
        have been taken before the restart: the floor must be the clock plus
        the window ("window" s); once the clock passed it, the owner's unlock
        is taken."""
        run = self.run
        self.https("restore")
        line = sent = None
        for _ in range(row.get("tries", 24)):
            sent = int(time.time())
            self.mqtt_raw(self.mqtt_frame(self.command_text({"dps": {"241": True}})))
            try:
                line = run.device_log.wait_re(row["floor_log"], timeout=5)
                break
            except RunFailed:
                pass  # not synced yet: refused by the floor, nothing brought back
        check(line is not None, "no line brought the MQTT floor back after the sync")
        floor = int(re.search(row["floor_log"], line).group(1))
        if row.get("at_once"):
            # The unlock that met the sync is taken: the row's opening.
            check(floor <= int(time.time()) + 2, "the floor was brought back to %d, ahead of the clock (%d): the "
                  "owner's commands wait for it" % (floor, int(time.time())))
            return
        window = row["window"]
        check(sent + window - 2 <= floor <= int(time.time()) + window + 2,
              "the floor was brought back to %d, not the clock plus %d s (%d)" % (floor, window, sent + window))
        wait_until(lambda: time.time() >= floor + 1, window + 30, "the clock past the floor brought back", every=0.5)
        self.mqtt_raw(self.mqtt_frame(self.command_text({"dps": {"241": True}})))

    def summary(self):
        by = {}
        for row, why, _ in self.results:
            n = by.setdefault(row["via"], [0, 0])
            n[0 if why is None else 1] += 1
        return ", ".join("%s %d ok %d failed" % (k, v[0], v[1]) for k, v in sorted(by.items()))
