#!/usr/bin/python3
"""Byte forwarding between the host's loopback and the run's namespaces
through Unix sockets on the shared file system: a path-named Unix socket is
reachable from any network namespace that sees the file, so neither side
needs root or a port outside loopback.

  forward.py host --dir DIR --web-port N [--url-file FILE] [--parent PID]
      on the host: 127.0.0.1:N goes to DIR/page.sock (the page's server),
      127.0.0.1:<free port> to DIR/turn.sock (the run's TURN server over
      TCP); once both listen, DIR/host.json holds {"web": N, "turn": M} and
      FILE the page's address. Ends with the process that started it.

The run's side (server.py) serves DIR/page.sock and DIR/turn.sock.
Standard library only.
"""
import argparse
import ctypes
import json
import os
import select
import signal
import socket
import sys
import threading

# A Unix socket's path is bounded by sockaddr_un.
SUN_PATH_MAX = 107


def pipe(src, dst):
    """Copies src to dst until either ends; then both are shut down."""
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def splice(a, b):
    """Both directions of a connection pair; the sockets close when both end."""
    def run():
        back = threading.Thread(target=pipe, args=(b, a), daemon=True)
        back.start()
        pipe(a, b)
        back.join()
        a.close()
        b.close()
    threading.Thread(target=run, daemon=True).start()


def serve(listener, connect, log, unserved=None):
    """Accepts on listener for ever; each connection is spliced to connect(),
    or, where that fails, given to unserved (else closed)."""
    while True:
        try:
            conn, _ = listener.accept()
        except OSError as exc:
            log("accept failed: %s" % exc)
            continue
        try:
            peer = connect()
        except OSError as exc:
            if unserved:
                threading.Thread(target=unserved, args=(conn,), daemon=True).start()
            else:
                log("no way through for a connection: %s" % exc)
                conn.close()
            continue
        splice(conn, peer)


def run_unserved(conn, url_file):
    """The page's server does not answer, but the run's forwarder does: the
    run is starting (its server not up yet) while its address file exists,
    else stopping (the file goes first). Said as the page reads its state,
    or as a page that loads again by itself: never as a dead connection,
    which means the run is gone."""
    phase = "starting" if os.path.exists(url_file) else "gone"
    try:
        conn.settimeout(5)
        head = b""
        while b"\r\n\r\n" not in head and len(head) < 8192:
            chunk = conn.recv(4096)
            if not chunk:
                break
            head += chunk
        parts = head.split(b" ", 2)
        path = parts[1].decode("latin-1") if len(parts) > 2 else "/"
        if path.startswith("/api/"):
            body = json.dumps({"run": phase, "error": "the run is %s" % phase}).encode()
            ctype = "application/json"
        else:
            text = ("The run is starting: the page comes once its server is up." if phase == "starting" else
                    "The run is gone (scripts/run was stopped); this page loads again once it runs.")
            body = ('<!doctype html><meta charset="utf-8"><meta http-equiv="refresh" content="2">'
                    "<title>Intercom</title><p>%s</p>" % text).encode()
            ctype = "text/html; charset=utf-8"
        conn.sendall(b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: %s\r\nContent-Length: %d\r\n"
                     b"Cache-Control: no-store\r\nConnection: close\r\n\r\n" % (ctype.encode(), len(body)) + body)
    except OSError:
        pass
    finally:
        conn.close()


def unix_listener(path):
    """A Unix socket listening at path (a stale socket file replaced)."""
    if len(path.encode()) > SUN_PATH_MAX:
        raise OSError("the socket path %s is longer than %d bytes: use a shorter --work" % (path, SUN_PATH_MAX))
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    os.chmod(path, 0o600)
    s.listen(64)
    return s


def unix_connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(path)
    except OSError:
        s.close()
        raise
    return s


def tcp_connect(host, port):
    return socket.create_connection((host, port), timeout=10)


def loopback_listener(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(64)
    return s


def die_with_parent():
    """The forwarder never outlives the run that started it."""
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def write_atomic(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.rename(tmp, path)


def host(args):
    def log(text):
        print("forward: " + text, file=sys.stderr, flush=True)

    die_with_parent()
    parent = os.getppid()
    if args.parent and parent != args.parent:
        return 0  # the run ended before the forwarder was set up
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    try:
        web = loopback_listener(args.web_port)
    except OSError as exc:
        log("cannot listen on 127.0.0.1:%d: %s" % (args.web_port, exc.strerror or exc))
        return 1
    turn = loopback_listener(0)
    web_port, turn_port = web.getsockname()[1], turn.getsockname()[1]
    page_sock = os.path.join(args.dir, "page.sock")
    turn_sock = os.path.join(args.dir, "turn.sock")
    # The threads block SIGTERM (theirs, and the splicers they start, inherit
    # the mask): Python runs a handler only on the main thread, and a signal
    # the kernel gave a thread in accept() would leave the main thread
    # waiting for ever, the forwarder outliving its run.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
    unserved = (lambda conn: run_unserved(conn, args.url_file)) if args.url_file else None
    threading.Thread(target=serve, args=(web, lambda: unix_connect(page_sock), log, unserved), daemon=True).start()
    threading.Thread(target=serve, args=(turn, lambda: unix_connect(turn_sock), log), daemon=True).start()
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})
    url = "http://127.0.0.1:%d/" % web_port
    write_atomic(os.path.join(args.dir, "host.json"), json.dumps({"web": web_port, "turn": turn_port}))
    if args.url_file:
        write_atomic(args.url_file, url + "\n")
    # The death signal ends it at once; should it be lost, the parent's end
    # still wakes this wait (its pidfd turns readable when it exits).
    try:
        parent_fd = os.pidfd_open(parent)
    except OSError:
        return 0  # gone already
    select.select([parent_fd], [], [])
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = ap.add_subparsers(dest="mode", required=True)
    h = sub.add_parser("host")
    h.add_argument("--dir", required=True)
    h.add_argument("--web-port", type=int, default=8080)
    h.add_argument("--url-file", default="")
    h.add_argument("--parent", type=int, default=0, help="the run's process: the forwarder ends with it")
    args = ap.parse_args()
    return host(args)


if __name__ == "__main__":
    sys.exit(main())
