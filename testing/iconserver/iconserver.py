#!/usr/bin/env python3
"""HTTP server of application icons for the desktop program's tests.

Usage: iconserver.py
Listens on 127.0.0.1 with a free port and prints "PORT <n>" on the first line.

Routes (GET; a query string is ignored, so one picture has many addresses):
  /good.png    200, a 16 x 16 PNG
  /broken.png  200, bytes that are no picture
  /missing     404
  /big.png     200, 5 MiB (a PNG header followed by padding)
  /huge.png    200, a small PNG whose header claims 4000 x 4000 pixels
  /slow.png    200, a PNG header, then one byte every 200 ms for at most 20 s
  /held.png    200, a 16 x 16 PNG, sent once /release was asked for (at most
               20 s later): a download that ends when the test says so
  /release     200, empty; every /held.png waiting or to come is answered
"""
import http.server
import struct
import sys
import threading
import time
import zlib


def png(width, height, rows=None):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    head = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    if rows is None:
        rows = b"".join(b"\x00" + b"\x20\x80\xe0" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(rows)) +
            chunk(b"IEND", b""))


GOOD = png(16, 16)
HUGE = png(4000, 4000, rows=b"\x00" * 16)
BIG = GOOD + b"\x00" * (5 * 1024 * 1024 - len(GOOD))
SLOW_LIMIT = 20.0
HOLD_LIMIT = 20.0
RELEASED = threading.Event()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, code, body):
        self.send_response(code)
        self.send_header("Content-Type", "image/png")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/good.png":
            self.reply(200, GOOD)
        elif path == "/broken.png":
            self.reply(200, b"this is not a picture at all")
        elif path == "/big.png":
            self.reply(200, BIG)
        elif path == "/huge.png":
            self.reply(200, HUGE)
        elif path == "/slow.png":
            self.slow()
        elif path == "/held.png":
            RELEASED.wait(HOLD_LIMIT)
            try:
                self.reply(200, GOOD)
            except OSError:
                pass  # the client gave up waiting
        elif path == "/release":
            RELEASED.set()
            self.reply(200, b"")
        else:
            self.reply(404, b"not found")

    def slow(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(GOOD)))
        self.end_headers()
        end = time.monotonic() + SLOW_LIMIT
        try:
            for i in range(len(GOOD)):
                if time.monotonic() > end:
                    break
                self.wfile.write(GOOD[i:i + 1])
                self.wfile.flush()
                time.sleep(0.2)
        except OSError:
            pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
