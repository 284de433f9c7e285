#!/usr/bin/env python3
"""Update server for the upgrade tool's tests, and the publisher of what it serves.

Serve:
  update_server.py serve --root DIR [--tls CERT KEY] [--rules FILE] [--record FILE] [--port N]
  Serves the files under DIR on 127.0.0.1 (a free port unless --port; prints "PORT <n>"),
  HTTPS with --tls. "Range: bytes=N-" gives 206 with the rest. Rules, a JSON
  object keyed by request path and read again for every request, change one
  path's answer:
    status      answer with this status and no file
    cut_after   send only this many bytes of the body, then close; applies
                to the first "cut_times" requests (default 1)
    stall       accept the request and send nothing for this many seconds
    flood       claim no length and send this many bytes of filler
    trickle     claim a length of a mebibyte and send one byte every this
                many seconds, never stalling long enough to look dead
    ignore_range  answer every request with the whole file (200)
  Every request is appended to the record file as one JSON line
  {"path", "range"}; a request counts towards "cut_times" per path since the
  rules last changed.

publish.sh beside this file builds what it serves.
"""
import argparse
import http.server
import json
import os
import re
import socketserver
import ssl
import sys
import threading
import time

CHUNK = 1 << 18


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        srv = self.server
        path = self.path.split("?", 1)[0]
        rng = self.headers.get("Range", "")
        with srv.lock:
            rules = srv.load_rules()
            srv.count[path] = srv.count.get(path, 0) + 1
            nth = srv.count[path]
            if srv.record:
                with open(srv.record, "a", encoding="utf-8") as f:
                    f.write(json.dumps({"path": path, "range": rng}) + "\n")
        rule = rules.get(path, {})
        if "stall" in rule:
            time.sleep(rule["stall"])
            self.close_connection = True
            return
        if "status" in rule:
            self.send_error(rule["status"])
            return
        if "flood" in rule:
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            left = rule["flood"]
            try:
                while left > 0:
                    n = min(CHUNK, left)
                    self.wfile.write(b"{" * n)
                    left -= n
            except OSError:
                pass
            self.close_connection = True
            return
        if "trickle" in rule:
            self.send_response(200)
            self.send_header("Content-Length", str(1 << 20))
            self.end_headers()
            try:
                for _ in range(1 << 20):
                    self.wfile.write(b"t")
                    self.wfile.flush()
                    time.sleep(rule["trickle"])
            except OSError:
                pass
            self.close_connection = True
            return
        full = os.path.realpath(os.path.join(srv.root, path.lstrip("/")))
        if not full.startswith(srv.root + os.sep) or not os.path.isfile(full):
            self.send_error(404)
            return
        size = os.path.getsize(full)
        start = 0
        m = re.fullmatch(r"bytes=(\d+)-", rng)
        if m and int(m.group(1)) <= size and not rule.get("ignore_range"):
            start = int(m.group(1))
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))
        else:
            self.send_response(200)
        self.send_header("Content-Length", str(size - start))
        self.end_headers()
        left = size - start
        cut = rule.get("cut_after")
        if cut is not None and nth <= rule.get("cut_times", 1):
            left = min(left, cut)
            self.close_connection = True
        try:
            with open(full, "rb") as f:
                f.seek(start)
                while left > 0:
                    block = f.read(min(CHUNK, left))
                    if not block:
                        break
                    self.wfile.write(block)
                    left -= len(block)
        except OSError:
            self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    rules_path = ""
    rules_text = ""

    def load_rules(self):
        """The rules in force; called under the lock."""
        text = ""
        if self.rules_path:
            with open(self.rules_path, encoding="utf-8") as f:
                text = f.read()
        if text != self.rules_text:
            self.rules_text = text
            self.count = {}
        return json.loads(text) if text.strip() else {}


def serve(a):
    srv = Server(("127.0.0.1", a.port), Handler)
    srv.root = os.path.realpath(a.root)
    srv.rules_path = a.rules
    srv.record = a.record
    srv.lock = threading.Lock()
    srv.count = {}
    if a.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.tls[0], a.tls[1])
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print("PORT %d" % srv.server_address[1], flush=True)
    srv.serve_forever()


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="mode", required=True)
    s = sub.add_parser("serve")
    s.add_argument("--root", required=True)
    s.add_argument("--tls", nargs=2)
    s.add_argument("--rules", default="")
    s.add_argument("--record", default="")
    s.add_argument("--port", type=int, default=0)
    a = p.parse_args()
    serve(a)


if __name__ == "__main__":
    sys.exit(main())
