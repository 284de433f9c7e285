#!/usr/bin/env python3
"""A Wi-Fi hotspot's sign-in portal, for the portal guide's tests.

Usage: portal_peer.py --probe-port N --mode-file FILE
Listens on 127.0.0.1: the probe port (80 in a network namespace) and a free
page port, and prints "PORT <page port>" first. The probe port answers by
the first line of the mode file, read for every request:
  redirect  302 to http://127.0.0.1:<page port>/login?ap=1
  broken    302 to http://127.0.0.1:<page port>/gone, which closes without an answer
  plain     200 "no portal here", no redirect
The page port answers /login?ap=1 with 200 "PORTAL PAGE <n>", n counting
the pages served.
"""
import argparse
import http.server
import socketserver
import sys
import threading


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def handler(args, page_port, counter):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        timeout = 10

        def log_message(self, fmt, *a):
            pass

        def reply(self, code, body, fields=()):
            self.send_response(code)
            for name, value in fields:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            if self.server.server_address[1] == page_port[0]:
                if self.path == "/gone":
                    self.close_connection = True
                    return
                counter[0] += 1
                self.reply(200, ("PORTAL PAGE %d" % counter[0]).encode())
                return
            try:
                with open(args.mode_file, encoding="utf-8") as f:
                    mode = f.readline().strip()
            except OSError:
                mode = "plain"
            if mode == "plain":
                self.reply(200, b"no portal here")
                return
            target = "/login?ap=1" if mode == "redirect" else "/gone"
            self.reply(302, b"", [("Location", "http://127.0.0.1:%d%s" % (page_port[0], target))])

    return Handler


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--probe-port", type=int, default=80)
    p.add_argument("--mode-file", required=True)
    args = p.parse_args()
    page_port = [0]
    counter = [0]
    h = handler(args, page_port, counter)
    page = Server(("127.0.0.1", 0), h)
    page_port[0] = page.server_address[1]
    probe = Server(("127.0.0.1", args.probe_port), h)
    threading.Thread(target=page.serve_forever, daemon=True).start()
    print("PORT %d" % page_port[0], flush=True)
    probe.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
