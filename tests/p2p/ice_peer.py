#!/usr/bin/python3
"""An independent ICE peer for the agent's tests: aioice or libnice (through
GObject introspection), driven by JSON lines on stdin, reporting on stdout.

Out: {"type": "local", "ufrag", "pwd", "candidates": [lines]} once gathered;
     {"type": "state", "state": "connected"|"failed", "role", "local", "remote"};
     {"type": "data", "data"} for every datagram (echoed back as "echo:" + data);
     {"type": "spoofed", "sent", "answers": [classes]};
     {"type": "error", "text"}.
     {"type": "created", "t"} (aioice): when the agent was made (CLOCK_MONOTONIC).
In:  {"cmd": "remote", "ufrag", "pwd", "candidates": [lines]};
     {"cmd": "send", "data"};
     {"cmd": "spoof", "target": "ip:port", "ufrag", "integrity": "wrong"|"none"|"key",
      "key" (for "key": the password to sign with), "near" (a near_miss.py kind
      applied to the fragment), "integrity_near" (one applied to the
      MESSAGE-INTEGRITY value, FINGERPRINT made after it), "count"}.
stdin closed: the peer ends.
"""

import argparse
import asyncio
import json
import os
import socket
import sys
import threading
import time

from aioice import stun

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "cloudsim"))
from near_miss import near_miss  # noqa: E402

_out_lock = threading.Lock()


def emit(**record):
    with _out_lock:
        sys.stdout.write(json.dumps(record) + "\n")
        sys.stdout.flush()


def split_addr(text):
    host, _, port = text.rpartition(":")
    return host.strip("[]"), int(port)


def spoof(cmd):
    """Binding requests naming the device's fragment (or one almost like it)
    with a user of our own, signed with a wrong key, the given one or not at
    all; reports the classes of answers."""
    host, port = split_addr(cmd["target"])
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.settimeout(0.05)
    answers = []
    for _ in range(int(cmd.get("count", 5))):
        msg = stun.Message(message_method=stun.Method.BINDING, message_class=stun.Class.REQUEST)
        ufrag = near_miss(cmd["ufrag"], cmd["near"]) if cmd.get("near") else cmd["ufrag"]
        msg.attributes["USERNAME"] = ufrag + ":evil"
        msg.attributes["PRIORITY"] = 0x6EFFFFFF
        msg.attributes["ICE-CONTROLLING"] = 0xFFFFFFFFFFFFFFFF
        msg.attributes["USE-CANDIDATE"] = None
        if cmd.get("integrity", "wrong") == "wrong":
            msg.add_message_integrity(b"not-the-password-at-all")  # adds FINGERPRINT too
        elif cmd.get("integrity") == "key":
            msg.add_message_integrity(cmd["key"].encode())
            if cmd.get("integrity_near"):
                del msg.attributes["FINGERPRINT"]
                mi = msg.attributes["MESSAGE-INTEGRITY"]
                msg.attributes["MESSAGE-INTEGRITY"] = near_miss(mi, cmd["integrity_near"])
                msg.attributes["FINGERPRINT"] = stun.message_fingerprint(bytes(msg))
        else:
            msg.attributes["FINGERPRINT"] = stun.message_fingerprint(bytes(msg))
        sock.sendto(bytes(msg), (host, port))
        deadline = time.monotonic() + 0.1
        while time.monotonic() < deadline:
            try:
                data, _ = sock.recvfrom(2048)
            except socket.timeout:
                continue
            try:
                name = stun.parse_message(data).message_class.name
                answers.append("success" if name == "RESPONSE" else name.lower())
            except ValueError:
                answers.append("garbage")
    sock.close()
    emit(type="spoofed", sent=int(cmd.get("count", 5)), answers=answers)


def read_commands(handle):
    """Runs handle(cmd) for every line of stdin, then handle(None)."""

    def reader():
        for line in sys.stdin:
            line = line.strip()
            if line:
                try:
                    handle(json.loads(line))
                except ValueError:
                    emit(type="error", text="bad command line")
        handle(None)

    threading.Thread(target=reader, daemon=True).start()


def run_aioice(args):
    from aioice import Candidate, Connection

    async def main():
        loop = asyncio.get_running_loop()
        queue = asyncio.Queue()
        read_commands(lambda cmd: loop.call_soon_threadsafe(queue.put_nowait, cmd))
        turn = {}
        if args.turn:
            host, port = split_addr(args.turn)
            turn = dict(turn_server=(host, port), turn_username=args.turn_user, turn_password=args.turn_password)
        conn = Connection(ice_controlling=args.role == "controlling", components=1, use_ipv6=False, **turn)
        emit(type="created", t=time.monotonic())
        await conn.gather_candidates()
        emit(
            type="local",
            ufrag=conn.local_username,
            pwd=conn.local_password,
            candidates=["a=candidate:" + c.to_sdp() for c in conn.local_candidates],
        )
        connected = asyncio.Event()

        async def connect(cmd):
            conn.remote_username = cmd["ufrag"]
            conn.remote_password = cmd["pwd"]
            for line in cmd["candidates"]:
                text = line.strip()
                if text.startswith("a="):
                    text = text[2:]
                if text.startswith("candidate:"):
                    await conn.add_remote_candidate(Candidate.from_sdp(text[len("candidate:"):]))
            await conn.add_remote_candidate(None)
            try:
                await conn.connect()
            except ConnectionError as exc:
                emit(type="state", state="failed", role=role_of(), text=str(exc))
                return
            pair = conn._nominated.get(1)
            local = pair.protocol.local_candidate if pair else None
            emit(
                type="state",
                state="connected",
                t=time.monotonic(),
                role=role_of(),
                local="%s:%d" % (local.host, local.port) if local else "",
                remote="%s:%d" % pair.remote_addr if pair else "",
            )
            connected.set()
            while True:
                try:
                    data = await conn.recv()
                except ConnectionError:
                    return
                text = data.decode("utf-8", "replace")
                emit(type="data", data=text)
                if not text.startswith("echo:"):
                    await conn.send(("echo:" + text).encode())

        def role_of():
            return "controlling" if conn.ice_controlling else "controlled"

        tasks = []
        while True:
            cmd = await queue.get()
            if cmd is None:
                break
            if cmd.get("cmd") == "remote":
                tasks.append(asyncio.ensure_future(connect(cmd)))
            elif cmd.get("cmd") == "send":
                await connected.wait()
                await conn.send(cmd["data"].encode())
            elif cmd.get("cmd") == "spoof":
                await loop.run_in_executor(None, spoof, cmd)
        for task in tasks:
            task.cancel()
        await conn.close()

    asyncio.run(main())


def run_libnice(args):
    import gi

    gi.require_version("Nice", "0.1")
    from gi.repository import GLib, Nice

    ctx = GLib.MainContext.default()
    mainloop = GLib.MainLoop.new(ctx, False)
    agent = Nice.Agent.new(ctx, Nice.Compatibility.RFC5245)
    agent.set_property("controlling-mode", args.role == "controlling")
    agent.set_property("ice-tcp", False)
    agent.set_property("upnp", False)
    stream = agent.add_stream(1)
    state = {"connected": False, "pair": ("", "")}

    # The property keeps the role it was given; a role conflict shows only in
    # libnice's own debug messages.
    state["role"] = args.role

    def on_log(domain, level, message, user_data=None):
        for role in ("controlling", "controlled"):
            if 'changing agent role to "%s"' % role in message:
                state["role"] = role

    Nice.debug_enable(False)
    GLib.log_set_handler("libnice", GLib.LogLevelFlags.LEVEL_DEBUG, on_log, None)

    def role_of():
        return state["role"]

    def addr_of(cand):
        return "%s:%d" % (cand.addr.dup_string(), cand.addr.get_port())

    def on_gathered(agent_, stream_id):
        ok, ufrag, pwd = agent.get_local_credentials(stream)
        lines = [agent.generate_local_candidate_sdp(c) for c in agent.get_local_candidates(stream, 1)]
        lines = [line for line in lines if ":" not in line.split()[4]]  # IPv4 only, like the device's list
        emit(type="local", ufrag=ufrag, pwd=pwd, candidates=lines)

    def on_pair(agent_, stream_id, component, local, remote):
        state["pair"] = (addr_of(local), addr_of(remote))

    def on_state(agent_, stream_id, component, new_state):
        if new_state == Nice.ComponentState.READY and not state["connected"]:
            state["connected"] = True
            emit(type="state", state="connected", role=role_of(), local=state["pair"][0], remote=state["pair"][1])
        elif new_state == Nice.ComponentState.FAILED:
            emit(type="state", state="failed", role=role_of())

    agent.connect("candidate-gathering-done", on_gathered)
    agent.connect("new-selected-pair-full", on_pair)
    agent.connect("component-state-changed", on_state)

    # nice_agent_attach_recv is not introspectable, and recv_nonblocking
    # through introspection hands libnice an uninitialised buffer size: the
    # receive callback is attached through ctypes instead.
    import ctypes

    libnice = ctypes.CDLL("libnice.so.10")
    libglib = ctypes.CDLL("libglib-2.0.so.0")
    libglib.g_main_context_default.restype = ctypes.c_void_p
    recv_func = ctypes.CFUNCTYPE(
        None, ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint, ctypes.c_void_p, ctypes.c_void_p
    )
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    agent_ptr = get_pointer(agent.__gpointer__, None)

    def on_recv(agent_, stream_id, component, length, buf, user_data):
        text = ctypes.string_at(buf, length).decode("utf-8", "replace")
        emit(type="data", data=text)
        if not text.startswith("echo:"):
            reply = "echo:" + text
            agent.send(stream, 1, len(reply), reply)

    state["recv_cb"] = recv_func(on_recv)  # kept alive as long as the agent
    libnice.nice_agent_attach_recv.argtypes = [
        ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint, ctypes.c_void_p, recv_func, ctypes.c_void_p
    ]
    libnice.nice_agent_attach_recv(
        ctypes.c_void_p(agent_ptr), stream, 1, ctypes.c_void_p(libglib.g_main_context_default()), state["recv_cb"], None
    )

    def handle(cmd):
        if cmd is None:
            mainloop.quit()
            return False
        if cmd.get("cmd") == "remote":
            agent.set_remote_credentials(stream, cmd["ufrag"], cmd["pwd"])
            cands = []
            for line in cmd["candidates"]:
                text = line.strip()
                if "candidate:" in text:
                    cand = agent.parse_remote_candidate_sdp(stream, text)
                    if cand is not None:
                        cands.append(cand)
            agent.set_remote_candidates(stream, 1, cands)
        elif cmd.get("cmd") == "send":
            agent.send(stream, 1, len(cmd["data"]), cmd["data"])
        elif cmd.get("cmd") == "spoof":
            threading.Thread(target=spoof, args=(cmd,), daemon=True).start()
        return False

    read_commands(lambda cmd: GLib.idle_add(handle, cmd))
    agent.gather_candidates(stream)
    mainloop.run()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--backend", choices=["aioice", "libnice"], required=True)
    parser.add_argument("--role", choices=["controlling", "controlled"], required=True)
    parser.add_argument("--turn", help="aioice only: TURN server host:port")
    parser.add_argument("--turn-user", default="")
    parser.add_argument("--turn-password", default="")
    args = parser.parse_args()
    if args.backend == "aioice":
        run_aioice(args)
    else:
        run_libnice(args)
    os._exit(0)


if __name__ == "__main__":
    main()
