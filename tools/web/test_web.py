#!/usr/bin/python3
"""Checks of the run's page server without a run: the picture decryption
against pictures encrypted by openssl enc, the URLs it refuses to fetch, the
requests it refuses (another site's, another host name's, a log outside its
list), the cloud's view from a broker log and journal, and the host-side
forwarder end to end over loopback (it ends with its parent).

Exit status 0 when every check passed. Standard library, python3-cryptography
and openssl only.
"""
import array
import argparse
import base64
import http.client
import json
import os
import re
import secrets
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cloud_view  # noqa: E402
import forward  # noqa: E402
import pictures  # noqa: E402
import server  # noqa: E402
import voice  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "appsim"))
from run_link import wait_file, wait_until  # noqa: E402

DEADLINE = 60.0


def openssl_picture(plain, key, iv):
    """The device's encrypted-picture layout, its body made by openssl enc."""
    body = subprocess.run(["openssl", "enc", "-aes-128-cbc", "-K", key.encode().hex(), "-iv", iv.encode().hex()],
                          input=plain, capture_output=True, check=True).stdout
    head = struct.pack("<I16sI", 1, iv.encode(), len(plain)).ljust(pictures.HEAD_LEN, b"\0")
    return head + body


class Pictures(unittest.TestCase):
    def test_decrypts_what_openssl_encrypted(self):
        key, iv = "0123456789abcdef", "fedcba9876543210"
        for size in (1, 15, 16, 17, 4096):
            plain = secrets.token_bytes(size)
            self.assertEqual(pictures.decrypt(openssl_picture(plain, key, iv), key), plain, size)

    def test_refuses_bad_pictures(self):
        key, iv = "0123456789abcdef", "fedcba9876543210"
        good = openssl_picture(b"x" * 100, key, iv)
        cases = [("wrong key", good, "0123456789abcdeX"), ("short key", good, "0123"),
                 ("cut", good[:-5], key), ("head only", good[:pictures.HEAD_LEN], key),
                 ("version 2", struct.pack("<I", 2) + good[4:], key),
                 ("length lies", good[:20] + struct.pack("<I", 99) + good[24:], key)]
        for name, body, k in cases:
            with self.assertRaises(pictures.PictureError, msg=name):
                pictures.decrypt(body, k)

    def test_fetches_only_from_the_runs_store(self):
        ok = "https://cam-bucket.s3.storage.test/detect/1.jpeg?X-Amz-Expires=60"
        self.assertEqual(pictures.call_url(base64.b64encode(ok.encode()).decode()), ok)
        for url in ("http://cam-bucket.s3.storage.test/a.jpeg", "https://example.com/a.jpeg",
                    "https://storage.test.example.com/a", "file:///etc/passwd", "https://127.0.0.1/x"):
            with self.assertRaises(pictures.PictureError, msg=url):
                pictures.call_url(base64.b64encode(url.encode()).decode())
        with self.assertRaises(pictures.PictureError):
            pictures.call_url("not base64 !")

    def test_motion_files(self):
        msg = {"v": "3.0", "bucket": "cam-bucket", "files": [["/detect/1.jpeg", "0123456789abcdef"]]}
        note = base64.b64encode(json.dumps(msg).encode()).decode()
        self.assertEqual(pictures.motion_files(note), ("cam-bucket", [("/detect/1.jpeg", "0123456789abcdef")]))
        for bad in ({"files": "x"}, {"bucket": "b"}, [1]):
            with self.assertRaises(pictures.PictureError):
                pictures.motion_files(base64.b64encode(json.dumps(bad).encode()).decode())


class CloudView(unittest.TestCase):
    def test_online_and_firmware_from_the_cloud_files(self):
        with tempfile.TemporaryDirectory() as d:
            broker, journal = os.path.join(d, "mosquitto.log"), os.path.join(d, "journal.jsonl")
            view = cloud_view.CloudView(broker, journal, "dev1")
            self.assertFalse(view.refresh())
            self.assertEqual(view.view(), {"online": False, "firmware": None})
            active = {"notes": {"api": {"a": "ravu.device.active", "body": {"softVer": "2.0.15"}}}}
            with open(broker, "a") as f:
                f.write("1: New client connected from 192.0.2.1:1 as cloud-dev1 (p1, c1, k60, u'cloud').\n")
                f.write("2: New client connected from 192.0.2.1:2 as dev1 (p1, c1, k60, u'dev1').\n")
            with open(journal, "a") as f:
                f.write(json.dumps(active) + "\n" + "not json\n")
            # Online at the connection; asked only once it has subscribed to
            # its commands (a query before that is dropped by the broker).
            self.assertFalse(view.refresh())
            self.assertEqual(view.view(), {"online": True, "firmware": "2.0.15"})
            with open(broker, "a") as f:
                f.write("2: cloud-dev1 1 smart/device/in/dev1\n")
                f.write("2: dev1 0 smart/device/out/dev1\n")
            self.assertFalse(view.refresh())
            with open(broker, "a") as f:
                f.write("2: \tsmart/device/in/dev1 (QoS 0)\n")
                f.write("2: dev1 0 smart/device/in/dev1\n")
            self.assertTrue(view.refresh())
            self.assertFalse(view.refresh())
            for line, online in (("3: Client cloud-dev1 disconnected.", True),
                                 ("4: Client dev1 closed its connection.", False),
                                 ("5: New client connected from 192.0.2.1:3 as dev1 (p1, c1, k60, u'dev1').", True),
                                 ("6: Client dev1 has exceeded timeout, disconnecting.", False)):
                with open(broker, "a") as f:
                    f.write(line + "\n")
                view.refresh()
                self.assertEqual(view.view()["online"], online, line)

    def test_a_new_connection_of_the_device_forgets_its_viewers(self):
        # A restarted device sends no hang-up: its sessions end with it.
        with tempfile.TemporaryDirectory() as d:
            broker = os.path.join(d, "mosquitto.log")
            view = cloud_view.CloudView(broker, os.path.join(d, "journal.jsonl"), "dev1")
            seen = []
            for line in ("1: New client connected from 192.0.2.20:1 as dev1 (p1, c1, k60, u'dev1').",
                         "2: New client connected from 192.0.2.1:1 as web-dev1 (p1, c1, k60, u'cloud').",
                         "3: Client dev1 closed its connection.",
                         "4: New client connected from 192.0.2.20:2 as dev1 (p1, c1, k60, u'dev1').",
                         "5: Client web-dev1 closed its connection."):
                with open(broker, "a") as f:
                    f.write(line + "\n")
                view.refresh()
                seen.append(view.take_new_connection())
            self.assertEqual(seen, [False, False, False, True, False])

    def test_live_offers_wait_for_the_devices_start(self):
        """Ready for an offer once the device, connected, reported its start
        after that connection; a report of the program before does not
        count; a connection without one is a reconnection of a running
        program, ready once it lasted 30 s; gone is never ready."""
        connect = "100: New client connected from 192.0.2.20:1 as dev1 (p1, c1, k60, u'dev1')."
        gone = "104: Client dev1 closed its connection."
        for lines, report, now, ready in (
                ([], None, 101, False),
                ([connect], None, 101, False),
                ([connect], 100.5, 101, True),
                ([connect], 99.9, 101, False),     # the start of the program before
                ([connect], 99.9, 129.9, False),
                ([connect], None, 130, True),      # a reconnection: its services run on
                ([connect, gone], 100.5, 105, False),
                ([connect, gone], None, 200, False)):
            with tempfile.TemporaryDirectory() as d:
                broker = os.path.join(d, "mosquitto.log")
                with open(broker, "w") as f:
                    f.write("".join(line + "\n" for line in lines))
                view = cloud_view.CloudView(broker, os.path.join(d, "journal.jsonl"), "dev1")
                view.refresh()
                if report is not None:
                    view.start_reported(report)
                self.assertEqual(view.live_ready(now), ready, (lines, report, now))

    def test_a_line_still_being_written_waits(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "log")
            tail = cloud_view.Tail(path)
            with open(path, "w") as f:
                f.write("one\ntw")
            self.assertEqual(tail.lines(), ["one"])
            with open(path, "a") as f:
                f.write("o\n")
            self.assertEqual(tail.lines(), ["two"])


class KeptAcrossRuns(unittest.TestCase):
    """A run restarted on the same work folder (the device and its enrolment
    kept): its page shows the firmware and the events with their pictures at
    once, although the API double's journal starts empty and no call came."""

    def make_page(self, work):
        args = argparse.Namespace(dir=os.path.join(work, "web"), work=work, device="dev1", cloud_ip="run.invalid",
                                  ctl_port=8080, pki=work, keep=os.path.join(work, "cloud", "page"))
        return server.Page(args)

    def test_a_restarted_page_shows_what_was_known(self):
        with tempfile.TemporaryDirectory() as work:
            for sub in ("cloud", "broker", "web"):
                os.makedirs(os.path.join(work, sub))
            with open(os.path.join(work, "cloud", "fixture.json"), "w") as f:
                json.dump({"api": {"issued": {"localKey": "0123456789abcdef"}}}, f)
            journal = os.path.join(work, "cloud", "journal.jsonl")
            with open(journal, "w") as f:
                f.write(json.dumps({"notes": {"api": {"a": "ravu.device.active", "body": {"softVer": "2.0.15"}}}}) +
                        "\n")
            first = self.make_page(work)
            first.view.refresh()
            first.link._take(False, {"protocol": 43, "data": {"time": "1700000000", "filename": "a.jpg"}})
            first.link._take(False, {"protocol": 43, "data": {"time": "1700000100", "filename": "b.jpg"}})
            first.picture_ready(1, b"\xff\xd8picture one")
            first.keep()
            first.close()
            # The next run: the API double's journal starts empty, nothing new came yet.
            open(journal, "w").close()
            second = self.make_page(work)
            self.assertEqual(second.state()[1]["firmware"], "2.0.15")
            events = second.events()[1]["events"]
            self.assertEqual([(e["kind"], e["time"], e["picture"]) for e in events],
                             [("call", 1700000100, "none"), ("call", 1700000000, "ready")])
            self.assertEqual(second.picture(1), b"\xff\xd8picture one")
            # What the device declares now wins; a new event takes the next number.
            with open(journal, "a") as f:
                f.write(json.dumps({"notes": {"api": {"a": "ravu.device.versions.update",
                                                       "body": {"softVer": "2.0.16"}}}}) + "\n")
            second.view.refresh()
            self.assertEqual(second.state()[1]["firmware"], "2.0.16")
            second.link._take(False, {"protocol": 43, "data": {"time": "1700000200", "filename": "c.jpg"}})
            self.assertEqual([e["id"] for e in second.events()[1]["events"]], [3, 2, 1])
            second.keep()
            second.close()
            # A damaged record starts the page empty (as --fresh would), never stops it.
            open(journal, "w").close()
            with open(os.path.join(work, "cloud", "page", "state.json"), "w") as f:
                f.write("{not json")
            third = self.make_page(work)
            self.assertEqual(third.events()[1]["events"], [])
            self.assertIsNone(third.state()[1]["firmware"])
            third.close()


class FakeLink:
    def __init__(self):
        self.unlocked = []

    def unlock(self, which):
        self.unlocked.append(which)
        return True


class FakePage:
    def __init__(self, work):
        self.work = work
        self.link = FakeLink()

    def state(self):
        return 200, {"online": True}


class Requests(unittest.TestCase):
    """The server's guard: only the page itself may act."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="web_test_")
        os.makedirs(os.path.join(self.dir, "logs"))
        with open(os.path.join(self.dir, "logs", "device.log"), "w") as f:
            f.write("device line\n")
        with open(os.path.join(self.dir, "pids"), "w") as f:
            f.write("secret\n")
        self.page = FakePage(self.dir)
        server.Handler.page = self.page
        self.sock = os.path.join(self.dir, "page.sock")
        self.srv = server.UnixHTTPServer(self.sock, server.Handler)
        threading.Thread(target=self.srv.serve_forever, daemon=True).start()

    def tearDown(self):
        self.srv.shutdown()
        self.srv.server_close()
        subprocess.run(["rm", "-rf", self.dir])

    def request(self, method, path, body=None, headers=None):
        """One request sent whole in one write, as a browser sends a small one."""
        head = dict({"Host": "127.0.0.1:8080"}, **(headers or {}))
        data = (body or "").encode()
        if body is not None:
            head.setdefault("Content-Length", str(len(data)))
        text = "%s %s HTTP/1.1\r\n%s\r\n" % (method, path, "".join("%s: %s\r\n" % kv for kv in head.items()))
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(DEADLINE)
            s.connect(self.sock)
            s.sendall(text.encode() + data)
            resp = http.client.HTTPResponse(s, method=method)
            resp.begin()
            return resp.status, resp.read()

    def test_the_page_may_unlock(self):
        status, _ = self.request("POST", "/api/unlock", json.dumps({"door": "1"}),
                                 {"Content-Type": "application/json", "Origin": "http://127.0.0.1:8080"})
        self.assertEqual(status, 200)
        self.assertEqual(self.page.link.unlocked, ["1"])

    def test_refused_requests(self):
        unlock = json.dumps({"door": "1"})
        cases = [
            ("another site's form", "POST", "/api/unlock", unlock, {"Content-Type": "text/plain"}, 403),
            ("another origin", "POST", "/api/unlock", unlock,
             {"Content-Type": "application/json", "Origin": "http://evil.example"}, 403),
            ("a rebound name", "POST", "/api/unlock", unlock,
             {"Content-Type": "application/json", "Host": "evil.example:8080"}, 403),
            ("a rebound name reading", "GET", "/api/state", None, {"Host": "evil.example:8080"}, 403),
            ("no such door", "POST", "/api/unlock", json.dumps({"door": "3"}),
             {"Content-Type": "application/json"}, 400),
            ("not JSON", "POST", "/api/unlock", "{", {"Content-Type": "application/json"}, 400),
            ("too big", "POST", "/api/unlock", "{}",
             {"Content-Type": "application/json", "Content-Length": str(server.BODY_MAX + 1)}, 400),
            ("a path out of the logs", "GET", "/logs/../pids", None, {}, 404),
            ("an encoded path out", "GET", "/logs/..%2Fpids", None, {}, 404),
            ("a log not on the list", "GET", "/logs/pids", None, {}, 404),
        ]
        for name, method, path, body, headers, want in cases:
            status, text = self.request(method, path, body, headers)
            self.assertEqual(status, want, name)
            self.assertNotIn(b"secret", text, name)
        self.assertEqual(self.page.link.unlocked, [])

    def test_a_listed_log_reads(self):
        self.assertEqual(self.request("GET", "/logs/device.log"), (200, b"device line\n"))

    def test_every_log_the_ready_block_names_is_listed(self):
        # The logs scripts/run names when it is ready, in its "logs" lines.
        with open(os.path.join(HERE, "..", "..", "scripts", "run")) as f:
            text = f.read()
        block = text[text.index("  logs          "):text.index("  MQTT          ")]
        named = set(re.findall(r"\b([a-z]+\.(?:log|out))\b", block))
        self.assertTrue({"device.log", "gateway.log", "doorsim.out", "mqtt.log"} <= named, named)
        for name in sorted(named):
            with open(os.path.join(self.dir, "logs", name), "w") as f:
                f.write(name + " line\n")
            self.assertEqual(self.request("GET", "/logs/" + name), (200, (name + " line\n").encode()), name)
            self.assertIn(name, server.LOG_FILES)


class OldValues(unittest.TestCase):
    def test_values_from_before_are_marked_old(self):
        everything = ["firmware", "locks", "recording", "sd", "space"]
        rows = [
            # (case, online, connected at, data points' last reports, old)
            ("offline", False, 100, {"110": 200, "109": 200, "150": 200}, everything),
            ("never connected", True, None, {}, everything),
            ("reported before the connection", True, 100, {"110": 99, "109": 50, "150": 10}, ["recording", "sd", "space"]),
            ("reported since", True, 100, {"110": 100, "109": 101, "151": 150}, []),
            ("some since", True, 100, {"110": 120, "109": 99}, ["recording", "space"]),
        ]
        for case, online, connected, reported, old in rows:
            with self.subTest(case):
                self.assertEqual(server.old_values(online, connected, reported), old)


class Voice(unittest.TestCase):
    def test_the_level_of_what_the_door_station_plays(self):
        """A 1 kHz tone of half the full scale is -9 dBFS (its RMS is
        0.5/sqrt(2)); silence is the floor; a file that stopped growing is
        nobody talking."""
        import math
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "ao.pcm")
            tone = array.array("h", (int(16384 * math.sin(2 * math.pi * 1000 * i / 8000)) for i in range(8000)))
            rows = [("half-scale tone", bytes(16000) + tone.tobytes(), 0, -9.0),
                    ("silence after a tone", tone.tobytes() + bytes(16000), 0, voice.FLOOR_DB),
                    ("stopped growing", tone.tobytes(), 5, None)]
            for case, data, age, want in rows:
                with self.subTest(case):
                    with open(path, "wb") as f:
                        f.write(data)
                    now = os.stat(path).st_mtime + age
                    got = voice.level(path, now)
                    if want is None:
                        self.assertIsNone(got)
                    else:
                        self.assertAlmostEqual(got[0], want, delta=0.2)


class Forwarder(unittest.TestCase):
    def test_host_loopback_reaches_the_socket_and_ends_with_its_parent(self):
        with tempfile.TemporaryDirectory() as d:
            listener = forward.unix_listener(os.path.join(d, "page.sock"))

            def echo():
                conn, _ = listener.accept()
                with conn:
                    while True:
                        data = conn.recv(4096)
                        if not data:
                            return
                        conn.sendall(data.upper())
            threading.Thread(target=echo, daemon=True).start()
            # A parent of its own, which ends when told: the forwarder must follow.
            parent = subprocess.Popen(
                [sys.executable, "-c", "import subprocess, sys; p = subprocess.Popen(sys.argv[1:]);"
                 " sys.stdin.read()", sys.executable, os.path.join(HERE, "forward.py"), "host", "--dir", d,
                 "--web-port", "0", "--url-file", os.path.join(d, "web.url")],
                stdin=subprocess.PIPE)
            host_json = os.path.join(d, "host.json")
            wait_file(host_json, DEADLINE, what="the forwarder")
            with open(host_json) as f:
                ports = json.load(f)
            with open(os.path.join(d, "web.url")) as f:
                self.assertEqual(f.read(), "http://127.0.0.1:%d/\n" % ports["web"])
            with socket.create_connection(("127.0.0.1", ports["web"]), timeout=DEADLINE) as c:
                c.sendall(b"hello")
                self.assertEqual(c.recv(5), b"HELLO")
            # The page's server not (or no longer) there while the forwarder
            # is: the run is starting while its address file is there, then
            # gone; said to the page's script and to a person alike.
            listener.close()
            os.unlink(os.path.join(d, "page.sock"))
            for url_file, path, status, said in (
                    (True, "/api/state", 503, b'"run": "starting"'),
                    (True, "/", 503, b"The run is starting"),
                    (False, "/api/state", 503, b'"run": "gone"'),
                    (False, "/", 503, b"The run is gone")):
                if not url_file and os.path.exists(os.path.join(d, "web.url")):
                    os.unlink(os.path.join(d, "web.url"))
                conn = http.client.HTTPConnection("127.0.0.1", ports["web"], timeout=DEADLINE)
                conn.request("GET", path)
                resp = conn.getresponse()
                body = resp.read()
                conn.close()
                self.assertEqual(resp.status, status, (url_file, path))
                self.assertIn(said, body, (url_file, path))
                if path == "/":
                    self.assertIn(b'http-equiv="refresh"', body)
            # Nothing but loopback listens.
            out = subprocess.run(["ss", "-Hltn", "sport = :%d" % ports["web"]], capture_output=True, text=True).stdout
            self.assertEqual([line.split()[3] for line in out.splitlines()], ["127.0.0.1:%d" % ports["web"]])
            parent.stdin.close()
            parent.wait(DEADLINE)
            def refused():
                try:
                    socket.create_connection(("127.0.0.1", ports["web"]), timeout=1).close()
                except ConnectionRefusedError:
                    return True
                except OSError:
                    pass  # a time-out (a full accept queue) is no proof of its end
                return False
            wait_until(refused, DEADLINE, "the forwarder's end after its parent's")


if __name__ == "__main__":
    unittest.main(verbosity=2)
