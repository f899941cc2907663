#!/usr/bin/python3
"""Self-check of cloudsrv.py, apart from the device: curl (--resolve,
--cacert) and Python's http.client and raw sockets against every framing and
fault, Range, chunked request bodies, raw targets, scripts, state, plugins and
the journal."""

import argparse
import base64
import hashlib
import http.client
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PY = "/usr/bin/python3"
sys.path.insert(0, os.path.join(HERE, "..", "appsim"))
from run_link import wait_file  # noqa: E402


def server_folders(prefix):
    """A temporary folder with a test PKI and the server's own folder in it:
    (tmp, pki, srv)."""
    tmp = tempfile.mkdtemp(prefix=prefix)
    pki = os.path.join(tmp, "pki")
    subprocess.run(["/bin/bash", os.path.join(HERE, "make_pki.sh"), pki], check=True, stdout=subprocess.DEVNULL)
    srv = os.path.join(tmp, "srv")
    os.makedirs(srv)
    return tmp, pki, srv


def start_server(srv, pki, args, log):
    """cloudsrv.py on the folder srv; (process, its ports) once it listens."""
    ports = os.path.join(srv, "ports.json")
    if os.path.exists(ports):
        os.remove(ports)
    proc = subprocess.Popen([PY, os.path.join(HERE, "cloudsrv.py"), "--dir", srv, "--pki", pki] + args,
                            stdout=log, stderr=subprocess.STDOUT)
    wait_file(ports, 60, proc, "cloudsrv")
    with open(ports) as f:
        return proc, json.load(f)


class CloudSrvTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp, cls.pki, cls.dir = server_folders("ravu_cloudsrv_")
        fixture = os.path.join(cls.tmp, "fixture.json")
        with open(fixture, "w") as f:
            json.dump({"selfcheck": {"greeting": "hello"},
                       "scripts": [{"match": {"path": "/fixed"}, "answer": {"body_text": "from fixture"},
                                    "times": 0}]}, f)
        cls.log = open(os.path.join(cls.tmp, "srv.log"), "w")
        cls.proc, cls.ports = start_server(cls.dir, cls.pki, ["--sni", "localhost=ec", "--plugin", "selfcheck",
                                                              "--fixture", fixture], cls.log)
        with open(os.path.join(cls.dir, "files", "f.bin"), "wb") as f:
            f.write(bytes(range(256)) * 4)

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(10)
        cls.log.close()
        shutil.rmtree(cls.tmp)

    def setUp(self):
        self.ctl("POST", "/ctl/reset", {})

    # ---- helpers ----
    def ctl(self, method, path, body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.ports["ctl"], timeout=10)
        c.request(method, path, body=json.dumps(body) if body is not None else None)
        r = c.getresponse()
        data = json.loads(r.read())
        c.close()
        return data

    def script(self, match, answer, times=1):
        return self.ctl("POST", "/ctl/script", {"match": match, "answer": answer, "times": times})["id"]

    def journal(self, since=0):
        return self.ctl("GET", "/ctl/journal?since=%d" % since)["entries"]

    def raw(self, request, listener="http"):
        """Sends request bytes and returns every answer byte up to the close."""
        s = socket.create_connection(("127.0.0.1", self.ports[listener]), timeout=10)
        if listener == "https":
            ctx = ssl.create_default_context(cafile=os.path.join(self.pki, "ca.pem"))
            s = ctx.wrap_socket(s, server_hostname="api.test")
        s.sendall(request)
        out = b""
        while True:
            data = s.recv(65536)
            if not data:
                break
            out += data
        s.close()
        return out

    def curl(self, *args):
        p = subprocess.run(["curl", "-s", "-S", "--max-time", "10"] + list(args), capture_output=True)
        return p.returncode, p.stdout

    def url(self, path, listener="http"):
        if listener == "https":
            return "https://api.test:%d%s" % (self.ports["https"], path)
        return "http://127.0.0.1:%d%s" % (self.ports["http"], path)

    def tls(self, host="api.test"):
        return ["--resolve", "%s:%d:127.0.0.1" % (host, self.ports["https"]),
                "--cacert", os.path.join(self.pki, "ca.pem")]

    # ---- framing ----
    def test_framings(self):
        self.script({"path": "/len"}, {"status": 201, "reason": "Made", "headers": [["X-A", "1"]],
                                       "body_text": "hello"})
        self.script({"path": "/chunks"}, {"body_text": "abcdefg", "framing": "chunked", "chunk_sizes": [2, 3],
                                          "chunk_ext": "x=1"})
        self.script({"path": "/none"}, {"version": "HTTP/1.0", "body_text": "to the close", "framing": "none"})
        self.script({"path": "/raw"}, {"framing": "raw", "raw_b64": base64.b64encode(b"HTXP/9 x\r\n\r\n").decode()})
        req = b"GET %s HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"
        self.assertEqual(b"HTTP/1.1 201 Made\r\nX-A: 1\r\nContent-Length: 5\r\n\r\nhello", self.raw(req % b"/len"))
        self.assertEqual(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                         b"2;x=1\r\nab\r\n3;x=1\r\ncde\r\n2;x=1\r\nfg\r\n0\r\n\r\n", self.raw(req % b"/chunks"))
        self.assertEqual(b"HTTP/1.0 200 OK\r\n\r\nto the close", self.raw(req % b"/none"))
        self.assertEqual(b"HTXP/9 x\r\n\r\n", self.raw(req % b"/raw"))
        # Over TLS, read by an independent client.
        self.script({"path": "/chunks", "listener": "https"}, {"body_text": "tls body", "framing": "chunked"})
        code, out = self.curl(*self.tls(), self.url("/chunks", "https"))
        self.assertEqual((0, b"tls body"), (code, out))

    def test_faults(self):
        self.script({"path": "/split"}, {"body_text": "0123456789", "faults": {"split": [5], "pause_ms": 300}})
        s = socket.create_connection(("127.0.0.1", self.ports["http"]), timeout=10)
        s.sendall(b"GET /split HTTP/1.1\r\nHost: a\r\n\r\n")
        self.assertEqual(b"HTTP/", s.recv(100))
        t0 = time.time()
        rest = s.recv(100)
        self.assertGreater(time.time() - t0, 0.2)
        self.assertTrue(rest.endswith(b"\r\n\r\n0123456789"))
        s.close()

        self.script({"path": "/every"}, {"body_text": "xyz", "faults": {"split": "every"}})
        self.assertTrue(self.raw(b"GET /every HTTP/1.1\r\nConnection: close\r\n\r\n").endswith(b"\r\n\r\nxyz"))

        self.script({"path": "/cut"}, {"body_text": "0123456789", "faults": {"cut_after": 12}})
        self.assertEqual(b"HTTP/1.1 200", self.raw(b"GET /cut HTTP/1.1\r\n\r\n"))

        self.script({"path": "/announce"}, {"body_text": "abc", "faults": {"announce": 10}})
        self.assertEqual(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
                         self.raw(b"GET /announce HTTP/1.1\r\nConnection: close\r\n\r\n"))

        self.script({"path": "/hold"}, {"body_text": "late", "faults": {"hold_ms": 400}})
        t0 = time.time()
        c = http.client.HTTPConnection("127.0.0.1", self.ports["http"], timeout=10)
        c.request("GET", "/hold")
        self.assertEqual(b"late", c.getresponse().read())
        self.assertGreater(time.time() - t0, 0.35)
        c.close()

        self.script({"path": "/reset"}, {"faults": {"reset": True, "cut_after": 5}})
        s = socket.create_connection(("127.0.0.1", self.ports["http"]), timeout=10)
        s.sendall(b"GET /reset HTTP/1.1\r\n\r\n")
        with self.assertRaises(ConnectionResetError):
            got = b""
            while True:
                data = s.recv(100)
                got += data
                if not data:
                    break
        s.close()
        statuses = {e["target"]: e["fault"] for e in self.journal()}
        self.assertEqual(["cut_after", "reset"], statuses["/reset"])

    # ---- files and echo ----
    def test_files_and_ranges(self):
        with open(os.path.join(self.dir, "files", "f.bin"), "rb") as f:
            data = f.read()
        code, out = self.curl("-r", "10-19", self.url("/files/f.bin"))
        self.assertEqual((0, data[10:20]), (code, out))
        code, out = self.curl("-i", "-r", "1000-", self.url("/files/f.bin"))
        self.assertIn(b"206 Partial Content", out)
        self.assertIn(b"Content-Range: bytes 1000-1023/1024", out)
        code, out = self.curl("-i", "-r", "5000-", self.url("/files/f.bin"))
        self.assertIn(b"416", out.split(b"\r\n")[0])
        code, out = self.curl(*self.tls(), "-r", "-4", self.url("/files/f.bin", "https"))
        self.assertEqual(data[-4:], out)
        code, out = self.curl("-I", self.url("/files/f.bin"))
        self.assertIn(b"Content-Length: 1024", out)
        self.assertIn(b"Accept-Ranges: bytes", out)
        code, out = self.curl("-i", self.url("/files/../ports.json"), "--path-as-is")
        self.assertIn(b"404", out.split(b"\r\n")[0])

        self.ctl("POST", "/ctl/state/files", {"ranges": "ignore"})
        code, out = self.curl("-i", "-r", "10-19", self.url("/files/f.bin"))
        self.assertIn(b"200 OK", out)
        self.assertNotIn(b"Accept-Ranges", out)
        self.ctl("POST", "/ctl/state/files", {"ranges": "none"})
        code, out = self.curl("-i", "-r", "10-19", self.url("/files/f.bin"))
        self.assertIn(b"Accept-Ranges: none", out)
        self.assertTrue(out.endswith(data))

        # Every file answer cut 200 bytes in: the head and part of the body.
        self.ctl("POST", "/ctl/state/files", {"ranges": "bytes", "cut_after": 200})
        code, out = self.curl("-i", self.url("/files/f.bin"))
        self.assertNotEqual(0, code)
        self.assertEqual(200, len(out))
        self.assertIn(b"Content-Length: 1024", out)

    def test_echo_chunked_body_and_raw_target(self):
        body = os.urandom(100000)
        path = os.path.join(self.tmp, "up.bin")
        with open(path, "wb") as f:
            f.write(body)
        target = "/echo?a=1+2&b=%41&c"
        code, out = self.curl("--path-as-is", "-H", "Transfer-Encoding: chunked", "--data-binary", "@" + path,
                              self.url(target))
        echo = json.loads(out)
        self.assertEqual(len(body), echo["length"])
        self.assertEqual(hashlib.sha256(body).hexdigest(), echo["sha256"])
        self.assertEqual(body[:65536], base64.b64decode(echo["body_b64"]))
        self.assertEqual(target, echo["target"])
        entry = self.journal()[-1]
        self.assertEqual(target, entry["target"])
        self.assertEqual(body, base64.b64decode(entry["body_b64"]))
        raw = base64.b64decode(entry["raw_b64"])
        self.assertTrue(raw.startswith(b"POST /echo?a=1+2&b=%41&c HTTP/1.1\r\n"))
        self.assertIn(b"Transfer-Encoding: chunked\r\n", raw)
        self.assertGreater(len(raw), len(body))

        c = http.client.HTTPConnection("127.0.0.1", self.ports["http"], timeout=10)
        c.putrequest("PUT", "/echo", skip_host=True, skip_accept_encoding=True)
        c.putheader("Host", "api.test")
        c.putheader("x-lower", "Keep")
        c.putheader("Content-Length", "3")
        c.endheaders(b"a+b")
        echo = json.loads(c.getresponse().read())
        c.close()
        self.assertEqual([["Host", "api.test"], ["x-lower", "Keep"], ["Content-Length", "3"]], echo["headers"])

    # ---- scripts, journal, state and plugins ----
    def test_script_order_and_matching(self):
        first = self.script({"path": "/s*", "query": "k=1"}, {"body_text": "first"}, times=2)
        self.script({"path": "/s/x"}, {"body_text": "second"}, times=0)
        self.script({"path": "/s/x", "listener": "https", "host": "api.test", "method": "GET"},
                    {"body_text": "tls"}, times=0)
        self.assertGreater(first, 0)
        bodies = [self.curl(self.url("/s/x?k=1"))[1] for _ in range(3)]
        self.assertEqual([b"first", b"first", b"second"], bodies)
        self.assertEqual(b"second", self.curl(self.url("/s/x?k=1"))[1])
        # "https" scripts match only there: the earlier unlimited one still wins on http.
        self.assertEqual(b"second", self.curl(*self.tls(), self.url("/s/x", "https"))[1])
        self.assertEqual(b"from fixture", self.curl(self.url("/fixed"))[1])
        code, out = self.curl("-i", self.url("/nothing"))
        self.assertIn(b"404", out.split(b"\r\n")[0])
        self.ctl("POST", "/ctl/reset", {})
        self.assertEqual([], self.journal())
        self.assertIn(b"404", self.curl("-i", self.url("/s/x"))[1].split(b"\r\n")[0])
        self.assertEqual(b"from fixture", self.curl(self.url("/fixed"))[1])

    def test_journal_entries(self):
        code, _ = self.curl(*self.tls("localhost"), "--tls-max", "1.2", "--ciphers", "ECDHE-ECDSA-AES128-SHA",
                            "-H", "X-One: 1", "-d", "k=v",
                            "https://localhost:%d/echo?q" % self.ports["https"])
        self.assertEqual(0, code)
        self.curl(self.url("/gone"))
        entries = self.journal()
        self.assertEqual([1, 2], [e["seq"] for e in entries])
        e = entries[0]
        self.assertEqual(("https", "localhost", "POST", "/echo?q", "HTTP/1.1"),
                         (e["listener"], e["sni"], e["method"], e["target"], e["version"]))
        self.assertEqual("route:POST /echo", e["route"])
        self.assertEqual(200, e["status"])
        self.assertEqual(b"k=v", base64.b64decode(e["body_b64"]))
        names = [h[0] for h in e["headers"]]
        self.assertEqual(["Host", "User-Agent", "Accept", "X-One"], names[:4])
        self.assertTrue(base64.b64decode(e["raw_b64"]).endswith(b"\r\n\r\nk=v"))
        self.assertEqual(404, entries[1]["status"])
        self.assertEqual("none", entries[1]["route"])
        self.assertEqual([entries[1]], self.journal(since=1))
        with open(os.path.join(self.dir, "journal.jsonl")) as f:
            lines = [json.loads(line) for line in f]
        self.assertEqual(entries, lines)

    def test_state_and_plugin(self):
        self.assertEqual({"greeting": "hello"}, self.ctl("GET", "/ctl/state/selfcheck"))
        out = json.loads(self.curl(self.url("/selfcheck/a?one=1&two"))[1])
        self.assertEqual({"hits": 1, "greeting": "hello"}, out)
        self.assertEqual({"first": ["one", "1"]}, self.journal()[-1]["notes"])
        self.assertEqual({"hits": 4}, self.ctl("POST", "/ctl/selfcheck/bump", {"by": 3}))
        merged = self.ctl("POST", "/ctl/state/selfcheck", {"greeting": "hi", "extra": {"a": 1}})
        self.assertEqual({"greeting": "hi", "hits": 4, "extra": {"a": 1}}, merged)
        self.script({"path": "/tagged", "tag": "blue"}, {"body_text": "blue"}, times=0)
        self.assertEqual(b"blue", self.curl("-H", "X-Tag: blue", self.url("/tagged"))[1])
        self.assertIn(b"404", self.curl("-i", "-H", "X-Tag: red", self.url("/tagged"))[1])
        self.ctl("POST", "/ctl/reset", {})
        self.assertEqual({"greeting": "hello"}, self.ctl("GET", "/ctl/state/selfcheck"))

    def test_tls_names_and_ciphers(self):
        # The device's suites are offered by default; the EC certificate is picked by name.
        for host, cipher in (("api.test", "ECDHE-RSA-AES128-SHA256"), ("localhost", "ECDHE-ECDSA-AES128-SHA")):
            code, out = self.curl(*self.tls(host), "--tls-max", "1.2", "--ciphers", cipher,
                                  "https://%s:%d/fixed" % (host, self.ports["https"]))
            self.assertEqual((0, b"from fixture"), (code, out), host)
        code, _ = self.curl(*self.tls(), "--tls-max", "1.2", "--ciphers", "ECDHE-RSA-AES256-GCM-SHA384",
                            self.url("/fixed", "https"))
        self.assertNotEqual(0, code)


class KeptStateTest(unittest.TestCase):
    """What the api, enrol and p2p plugins keep in the server's folder across
    restarts (the activation, the accepted P2P passwords) is read back at
    start, and a reset forgets it for good: a restart after the reset finds
    the fixture's state, not the one from before it."""

    def setUp(self):
        self.tmp, self.pki, self.dir = server_folders("ravu_cloudsrv_kept_")
        self.fixture = os.path.join(self.tmp, "fixture.json")
        subprocess.run([PY, os.path.join(HERE, "run_fixture.py"), self.fixture, "--uuid", "keptuuid",
                        "--authkey", "k" * 32], check=True)
        self.log = open(os.path.join(self.tmp, "srv.log"), "w")
        self.proc = None

    def tearDown(self):
        self.stop()
        self.log.close()
        shutil.rmtree(self.tmp)

    def start(self):
        self.proc, ports = start_server(self.dir, self.pki, ["--plugin", "api", "--plugin", "enrol", "--plugin", "p2p",
                                                             "--fixture", self.fixture], self.log)
        self.ctl_port = ports["ctl"]

    def stop(self):
        if self.proc is not None:
            self.proc.terminate()
            self.proc.wait(10)
            self.proc = None

    def ctl(self, method, path):
        c = http.client.HTTPConnection("127.0.0.1", self.ctl_port, timeout=10)
        c.request(method, path, body="{}" if method == "POST" else None)
        data = json.loads(c.getresponse().read())
        c.close()
        return data

    def kept(self):
        return (self.ctl("GET", "/ctl/state/p2p").get("passwords", []),
                self.ctl("GET", "/ctl/state/enrol").get("stat", "registered"))

    def test_reset_forgets_what_restarts_keep(self):
        # What a run before left in the folder.
        with open(os.path.join(self.dir, "p2p_state.json"), "w") as f:
            json.dump({"passwords": ["pw000001"]}, f)
        with open(os.path.join(self.dir, "enrol_state.json"), "w") as f:
            json.dump({"stat": "activated", "activations": ["keptuuid"]}, f)
        self.start()
        self.assertEqual((["pw000001"], "activated"), self.kept())
        self.ctl("POST", "/ctl/reset")
        self.assertEqual(([], "registered"), self.kept())
        self.stop()
        self.start()
        self.assertEqual(([], "registered"), self.kept())


class MqttCloudCommandLineTest(unittest.TestCase):
    def test_a_bad_command_line_is_told_in_plain_words(self):
        """What a person wrote to cloud.in that is no command: its answer in
        mqtt.log names what is wrong, never a Python exception."""
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import mqtt_cloud
        args = argparse.Namespace(device="dev1", local_key="0123456789abcdef", codec_version="2.2",
                                  announced=None, gateway=None)
        rows = [("hello", "not JSON"), ("[1]", "a command is a JSON object"),
                ('{"op": "send"}', "the member 'protocol' is missing"),
                ('{"protocol": 5}', "the member 'op' is missing"),
                ('{"op": "unlock"}', 'the op "unlock" is none of send'),
                ('{"op": "send", "protocol": "x"}', "the member 'protocol' is a whole number, not \"x\""),
                ('{"op": "send", "protocol": 5.5}', "the member 'protocol' is a whole number"),
                ('{"op": "send", "protocol": true}', "the member 'protocol' is a whole number"),
                ('{"op": "send", "protocol": 5, "seq": -1}', "the member 'seq' is a whole number"),
                ('{"op": "send", "protocol": 5, "t": "now"}', "the member 't' is a whole number"),
                ('{"op": "send", "protocol": 5, "data": [1]}', "the member 'data' is a JSON object"),
                ('{"op": "send", "protocol": 5, "extra": "a"}', "the member 'extra' is a JSON object"),
                ('{"op": "send", "protocol": 5, "qos": 3}', "the member 'qos' is 0, 1 or 2"),
                ('{"op": "send", "protocol": 5, "topic": 7}', "the member 'topic' is a text"),
                ('{"op": "send", "text": {"a": 1}}', "the member 'text' is a text"),
                ('{"op": "send_raw", "hex": "zz"}', "the member 'hex' is hex digits in pairs"),
                ('{"op": "send", "text_hex": "abc"}', "the member 'text_hex' is hex digits in pairs"),
                ('{"op": "send_raw", "fill": 100000000000}', "the member 'fill' is at most"),
                ('{"op": "version", "version": 2.2}', "the member 'version' is a text")]
        for raw, says in rows:
            with self.subTest(raw):
                try:
                    mqtt_cloud.command_body(mqtt_cloud.read_command(raw), args)
                except (ValueError, KeyError, TypeError, AttributeError) as exc:
                    text = mqtt_cloud.plain_error(exc)
                else:
                    self.fail("no error")
                self.assertIn(says, text)
                for internal in ("Error", "Traceback", "char ", "format", "required", "arg "):
                    self.assertNotIn(internal, text)
        # A good command passes as it is.
        cmd = mqtt_cloud.read_command('{"op": "send", "protocol": 5, "data": {"dps": {"241": true}}, "t": 1, "qos": 1}')
        topic, body = mqtt_cloud.command_body(cmd, args)
        self.assertEqual("smart/device/in/dev1", topic)
        self.assertTrue(body.startswith(b"2.2"))
        # A stamp no clock holds is the tests' own hostile input: it is sent.
        cmd = mqtt_cloud.read_command('{"op": "send", "protocol": 5, "data": {"dps": {"241": true}}, "t": -5}')
        self.assertTrue(mqtt_cloud.command_body(cmd, args)[1].startswith(b"2.2"))

if __name__ == "__main__":
    unittest.main(verbosity=1)
