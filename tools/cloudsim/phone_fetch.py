#!/usr/bin/python3
"""The phone's fetch of a presigned snapshot URL: HTTPS to 127.0.0.1:443 with
the URL's host as SNI and Host, trusting the given CA file. Prints the status
and writes the body to OUT.

Usage: phone_fetch.py URL CAFILE OUT
"""
import http.client
import socket
import ssl
import sys
import urllib.parse


class LoopbackConnection(http.client.HTTPSConnection):
    """Names the URL's host (SNI, certificate check, Host) but connects to loopback."""

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", 443), timeout=10)
        self.sock = self._context.wrap_socket(sock, server_hostname=self.host)


def main():
    url, cafile, out = sys.argv[1:4]
    parts = urllib.parse.urlsplit(url)
    ctx = ssl.create_default_context(cafile=cafile)
    conn = LoopbackConnection(parts.hostname, 443, context=ctx, timeout=10)
    conn.request("GET", parts.path + ("?" + parts.query if parts.query else ""))
    resp = conn.getresponse()
    body = resp.read()
    with open(out, "wb") as f:
        f.write(body)
    print(resp.status)


if __name__ == "__main__":
    main()
