#!/usr/bin/python3
"""A scripted TURN server on loopback for the TURN client tests.

Answers an Allocate without credentials with 401 and a long REALM and NONCE,
checks the credentialed Allocate's MESSAGE-INTEGRITY with MD5(user:realm:password),
and answers it by --mode:
  relay        success with XOR-RELAYED-ADDRESS (the default)
  no-relay     success without XOR-RELAYED-ADDRESS
  reject-again 401 again
Refresh and CreatePermission with a good MESSAGE-INTEGRITY get a success.
A Send indication with data is answered by two Data indications carrying it:
first one from a second socket on 127.0.0.2 (not the server), then one from the server.

Every message received is written to --records as one JSON line:
{"method", "class", "lifetime", "attrs", "peers", "data_len", "integrity", "source", "tsx"}
(a retransmitted request shows again with the same "tsx").
Prints "ready <port>" once listening. Shares no code with the device side.
"""
import argparse
import asyncio
import hashlib
import json
import struct
import sys

from aioice import stun

DATA_ATTR = 0x0013
LIFETIME_ATTR = 0x000D


def raw_attributes(data):
    """(type, value) of every attribute, including those aioice does not know."""
    out = []
    pos = stun.HEADER_LENGTH
    while pos + 4 <= len(data):
        attr_type, attr_len = struct.unpack("!HH", data[pos : pos + 4])
        out.append((attr_type, data[pos + 4 : pos + 4 + attr_len]))
        pos += 4 + attr_len + stun.padding_length(attr_len)
    return out


def with_data(message, payload):
    """The message's bytes with a DATA attribute appended (aioice lacks DATA)."""
    raw = bytes(message)
    pad = stun.padding_length(len(payload))
    raw += struct.pack("!HH", DATA_ATTR, len(payload)) + payload + bytes(pad)
    return stun.set_body_length(raw, len(raw) - stun.HEADER_LENGTH)


class Challenger(asyncio.DatagramProtocol):
    def __init__(self, args, records, side):
        self.args = args
        self.records = records
        self.side = side  # the second endpoint, for the Data indication from elsewhere
        self.realm = "r" * args.realm_len
        self.nonce = b"n" * args.nonce_len
        self.key = hashlib.md5(f"{args.user}:{self.realm}:{args.password}".encode()).digest()
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def record(self, message, data, addr, integrity):
        raw = raw_attributes(data)
        names = [stun.ATTRIBUTES_BY_TYPE[t][1] if t in stun.ATTRIBUTES_BY_TYPE else f"0x{t:04x}" for t, _ in raw]
        lifetime = message.attributes.get("LIFETIME")
        peers = [f"{h}:{p}" for t, v in raw if t == 0x0012 for h, p in [stun.unpack_xor_address(v, message.transaction_id)]]
        data_len = next((len(v) for t, v in raw if t == DATA_ATTR), None)
        line = {
            "method": message.message_method.name.lower(),
            "class": message.message_class.name.lower(),
            "lifetime": lifetime,
            "attrs": names,
            "peers": peers,
            "data_len": data_len,
            "integrity": integrity,
            "source": f"{addr[0]}:{addr[1]}",
            "tsx": message.transaction_id.hex(),
        }
        self.records.write(json.dumps(line) + "\n")
        self.records.flush()

    def reply(self, message, addr, klass, attributes, sign):
        out = stun.Message(message.message_method, klass, message.transaction_id, attributes)
        if sign:
            out.add_message_integrity(self.key)
        self.transport.sendto(bytes(out), addr)

    def datagram_received(self, data, addr):
        try:
            message = stun.parse_message(data)
        except ValueError:
            return
        integrity = None
        if "MESSAGE-INTEGRITY" in message.attributes:
            try:
                stun.parse_message(data, integrity_key=self.key)
                integrity = True
            except ValueError:
                integrity = False
        self.record(message, data, addr, integrity)
        if message.message_class == stun.Class.INDICATION:
            payload = next((v for t, v in raw_attributes(data) if t == DATA_ATTR), b"")
            peer = message.attributes.get("XOR-PEER-ADDRESS")
            if message.message_method == stun.Method.SEND and payload and peer is not None:
                echo = stun.Message(stun.Method.DATA, stun.Class.INDICATION, attributes={"XOR-PEER-ADDRESS": peer})
                self.side.sendto(with_data(echo, b"forged:" + payload), addr)
                self.transport.sendto(with_data(echo, payload), addr)
            return
        if message.message_class != stun.Class.REQUEST:
            return
        challenge = {"ERROR-CODE": (401, "Unauthorized"), "REALM": self.realm, "NONCE": self.nonce}
        if integrity is not True:
            self.reply(message, addr, stun.Class.ERROR, challenge, False)
            return
        if message.message_method == stun.Method.ALLOCATE:
            if self.args.mode == "reject-again":
                self.reply(message, addr, stun.Class.ERROR, challenge, False)
                return
            attrs = {"XOR-MAPPED-ADDRESS": addr, "LIFETIME": 600}
            if self.args.mode == "relay":
                attrs["XOR-RELAYED-ADDRESS"] = ("127.0.0.1", self.args.relay_port)
            self.reply(message, addr, stun.Class.RESPONSE, attrs, True)
        elif message.message_method in (stun.Method.REFRESH, stun.Method.CREATE_PERMISSION):
            attrs = {"LIFETIME": message.attributes.get("LIFETIME", 600)} if message.message_method == stun.Method.REFRESH else {}
            self.reply(message, addr, stun.Class.RESPONSE, attrs, True)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--records", required=True)
    parser.add_argument("--mode", choices=["relay", "no-relay", "reject-again"], default="relay")
    parser.add_argument("--user", default="alice")
    parser.add_argument("--password", default="wonderland")
    parser.add_argument("--realm-len", type=int, default=100)
    parser.add_argument("--nonce-len", type=int, default=300)
    parser.add_argument("--relay-port", type=int, default=49999)
    args = parser.parse_args()
    loop = asyncio.get_running_loop()
    with open(args.records, "w") as records:
        side, _ = await loop.create_datagram_endpoint(asyncio.DatagramProtocol, local_addr=("127.0.0.2", 0))
        # Port 0 takes one the kernel picks: the line below tells it.
        server, _ = await loop.create_datagram_endpoint(
            lambda: Challenger(args, records, side), local_addr=("127.0.0.1", args.port)
        )
        print(f"ready {server.get_extra_info('sockname')[1]}", flush=True)
        await asyncio.Event().wait()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
