"""TCP peer for the socket tests: connects to 127.0.0.1:<port> and sends a
known byte pattern.

  stream_peer.py <port> trickle <total>   sends <total> bytes in small pieces
                                          with short pauses, then waits for EOF
  stream_peer.py <port> short <count>     sends <count> bytes, then closes

Byte i of the pattern is (i * 7 + 3) % 251.
"""
import random
import socket
import sys
import time


def pattern(n):
    return bytes((i * 7 + 3) % 251 for i in range(n))


def main():
    port, mode, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    data = pattern(count)
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if mode == "short":
            s.sendall(data)
            return 0
        rnd = random.Random(7)
        off = 0
        while off < len(data):
            piece = rnd.randint(1, 97)
            s.sendall(data[off:off + piece])
            off += piece
            time.sleep(rnd.choice((0, 0.001, 0.005, 0.02)))
        while s.recv(4096):
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
