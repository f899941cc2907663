#!/usr/bin/python3
"""The phone's relay link (p2p_relay.py) against the relay double in echo
mode on loopback, apart from the device: the handshake and datagrams over TCP
and UDP with a token given at start or added to the token file later, and the
refusals the phone's end must report."""

import asyncio
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import p2p_relay  # noqa: E402
from run_link import wait_file  # noqa: E402

DOUBLE = os.path.join(HERE, "..", "cloudsim", "relay_server.py")


class RelayLinkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ravu_relay_link_")
        cls.tokens = os.path.join(cls.tmp, "tokens")
        cls.control = os.path.join(cls.tmp, "control.json")
        open(cls.tokens, "w").close()
        ports = os.path.join(cls.tmp, "ports")
        cls.proc = subprocess.Popen(["/usr/bin/python3", DOUBLE, "--echo", "--token", "given:phone:given-credential",
                                     "--tokens", cls.tokens, "--control", cls.control, "--port-file", ports,
                                     "--transcript", os.path.join(cls.tmp, "transcript.jsonl")])
        wait_file(ports, 20, cls.proc, "the relay double")
        with open(ports) as f:
            cls.ports = json.load(f)

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(10)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.knobs({})

    def knobs(self, knobs):
        with open(self.control, "w") as f:
            json.dump(knobs, f)

    def add_token(self, token):
        with open(self.tokens, "a") as f:
            f.write(token + "\n")

    def link(self, proto, token):
        return p2p_relay.RelayLink(proto, "127.0.0.1:%d" % self.ports[proto], p2p_relay.parse_token(token),
                                   "phone1", "dev1")

    async def echo(self, link, sizes=(24, 100, 1400)):
        await link.connect()
        try:
            for n in sizes:
                data = bytes(4) + os.urandom(n - 4)  # as a KCP datagram begins: conv 0
                await link.send(data)
                self.assertEqual(await asyncio.wait_for(link.recv(), 10), data)
        finally:
            await link.close()

    def test_datagrams_echo_through_each_protocol(self):
        self.add_token("filed:phone:filed-credential")
        for proto in ("tcp", "udp"):
            for token in ("given:phone:given-credential", "filed:phone:filed-credential"):
                with self.subTest(proto=proto, token=token):
                    asyncio.run(self.echo(self.link(proto, token)))

    def test_token_filed_after_the_first_request(self):
        """UDP asks again every 50 ms: a token that reaches the double later
        still lets the same socket through."""
        async def run():
            link = self.link("udp", "late:phone:late-credential")
            task = asyncio.ensure_future(self.echo(link))
            await asyncio.sleep(0.5)
            self.add_token("late:phone:late-credential")
            await task
        asyncio.run(run())

    def test_refusals_end_the_link(self):
        rows = [
            ("udp", "unknown:phone:credential", {}),
            ("tcp", "given:phone:given-credential", {"response_sig": "wrong"}),
            ("udp", "given:phone:given-credential", {"response_sig": "wrong"}),
            ("tcp", "given:phone:given-credential", {"complete_status": 201}),
        ]
        step = p2p_relay.STEP_S
        p2p_relay.STEP_S = 1.0
        try:
            for proto, token, knobs in rows:
                with self.subTest(proto=proto, token=token, knobs=knobs):
                    self.knobs(knobs)
                    with self.assertRaises(ConnectionError):
                        asyncio.run(self.echo(self.link(proto, token)))
        finally:
            p2p_relay.STEP_S = step


if __name__ == "__main__":
    unittest.main(verbosity=1)
