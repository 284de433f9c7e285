#!/usr/bin/env python3
"""HTTP(S) test server for the desktop program's download and HTTP client tests.

Usage: http_peer.py [--cert CERT --key KEY] [--body-size N]
Listens on 127.0.0.1 with a free port and prints "PORT <n>" on the first line.

Routes:
  /body      200, the body "hello from the peer" (or N bytes of a pattern with --body-size)
  /redirect  302 to /body
  /dup       200 with two X-Dup fields ("first", then "second")
  /missing   404 Not Found
  /echo      POST: 200 with the request body sent back
  /flood     200 with no length: 64 KiB pieces until the client goes or 10 s
             have passed
"""
import argparse
import http.server
import ssl
import sys
import time

BODY = b"hello from the peer"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    body = BODY

    def log_message(self, fmt, *args):
        pass

    def reply(self, code, body, fields=()):
        self.send_response(code)
        for name, value in fields:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/body":
            self.reply(200, self.body)
        elif self.path == "/redirect":
            self.reply(302, b"", [("Location", "/body")])
        elif self.path == "/dup":
            self.reply(200, b"dup", [("X-Dup", "first"), ("X-Dup", "second")])
        elif self.path == "/flood":
            self.flood()
        else:
            self.reply(404, b"not here")

    def flood(self):
        self.send_response(200)
        self.send_header("Connection", "close")
        self.end_headers()
        piece = bytes(range(256)) * 256
        deadline = time.monotonic() + 10
        try:
            while time.monotonic() < deadline:
                self.wfile.write(piece)
        except OSError:
            pass
        self.close_connection = True

    def do_POST(self):
        length = min(int(self.headers.get("Content-Length", "0")), 1 << 20)
        data = self.rfile.read(length)
        self.reply(200, data if self.path == "/echo" else b"")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--body-size", type=int, default=0)
    args = parser.parse_args()
    if args.body_size > 0:
        pattern = bytes(range(256))
        Handler.body = (pattern * (args.body_size // 256 + 1))[: args.body_size]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
