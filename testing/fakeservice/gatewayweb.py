#!/usr/bin/env python3
"""A gateway's own web service for the main panel's tests.

Usage: gatewayweb.py [--port N] [--addr A] --dir DIR
Listens on A (default 127.0.0.1), port N (default a free one) and prints
"PORT <n>" first. Routes (GET):
  /desktop/platform.json  the file DIR/platform.json (404 when missing); the
                          file is read on every request, so a test may
                          rewrite it between logins
  /blob                   200, 64 KiB of a pattern (a speed-test file)
  /hold                   200 with a length of 1 MiB, then 1 KiB every
                          100 ms for at most 20 s (a download that never
                          ends within a test)
  anything else           404
Every request is appended to DIR/requests.log as "<path>\n".
"""
import argparse
import http.server
import os
import sys
import time

BLOB = bytes(range(256)) * 256


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    folder = "."

    def log_message(self, fmt, *args):
        pass

    def reply(self, code, body):
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        with open(os.path.join(self.folder, "requests.log"), "a", encoding="utf-8") as f:
            f.write(path + "\n")
        if path == "/desktop/platform.json":
            try:
                with open(os.path.join(self.folder, "platform.json"), "rb") as f:
                    body = f.read()
            except OSError:
                self.reply(404, b"")
                return
            self.reply(200, body)
        elif path == "/blob":
            self.reply(200, BLOB)
        elif path == "/hold":
            self.send_response(200)
            self.send_header("Content-Length", str(1 << 20))
            self.end_headers()
            deadline = time.monotonic() + 20
            try:
                while time.monotonic() < deadline:
                    self.wfile.write(b"x" * 1024)
                    self.wfile.flush()
                    time.sleep(0.1)
            except OSError:
                pass
            self.close_connection = True
        else:
            self.reply(404, b"")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--addr", default="127.0.0.1")
    p.add_argument("--dir", required=True)
    a = p.parse_args()
    Handler.folder = a.dir
    server = http.server.ThreadingHTTPServer((a.addr, a.port), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
