#!/usr/bin/env python3
"""Update server for the upgrade tool's tests, and the publisher of what it serves.

Serve:
  update_server.py serve --root DIR [--tls CERT KEY] [--rules FILE] [--record FILE]
  Serves the files under DIR on 127.0.0.1 (free port; prints "PORT <n>"),
  HTTPS with --tls. "Range: bytes=N-" gives 206 with the rest. Rules, a JSON
  object keyed by request path, change one path's answer:
    status      answer with this status and no file
    cut_after   send only this many bytes of the body, then close; applies
                to the first "cut_times" requests (default 1)
    stall       accept the request and send nothing for this many seconds
    flood       claim no length and send this many bytes of filler
  Every request is appended to the record file as one JSON line
  {"path", "range"}.

Publish:
  update_server.py publish --root DIR --platform KEY --version V --key PEM
                   [--sign-for FILE] [--desc LINE ...] [--name NAME]
  Builds a Debian package of that version with dpkg-deb, puts it under
  DIR/upgrade/KEY/ and writes velmar-update.json beside it: "CheckSum" by
  openssl dgst -md5, "FileVerify" by openssl pkeyutl (PKCS#1 v1.5) over the
  raw 16-byte MD5 of --sign-for (default: the package itself).

Key:
  update_server.py key --out PEM   prints the modulus of a new RSA-1024 key (hex).
"""
import argparse
import http.server
import json
import os
import re
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time

CHUNK = 1 << 16


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        srv = self.server
        path = self.path.split("?", 1)[0]
        rng = self.headers.get("Range", "")
        with srv.lock:
            srv.count[path] = srv.count.get(path, 0) + 1
            nth = srv.count[path]
            if srv.record:
                with open(srv.record, "a", encoding="utf-8") as f:
                    f.write(json.dumps({"path": path, "range": rng}) + "\n")
        rule = srv.rules.get(path, {})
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
        full = os.path.realpath(os.path.join(srv.root, path.lstrip("/")))
        if not full.startswith(srv.root + os.sep) or not os.path.isfile(full):
            self.send_error(404)
            return
        with open(full, "rb") as f:
            data = f.read()
        start = 0
        m = re.fullmatch(r"bytes=(\d+)-", rng)
        if m and int(m.group(1)) <= len(data):
            start = int(m.group(1))
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
        else:
            self.send_response(200)
        body = data[start:]
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        cut = rule.get("cut_after")
        if cut is not None and nth <= rule.get("cut_times", 1):
            body = body[:cut]
            self.close_connection = True
        try:
            for i in range(0, len(body), CHUNK):
                self.wfile.write(body[i:i + CHUNK])
        except OSError:
            self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def serve(a):
    srv = Server(("127.0.0.1", 0), Handler)
    srv.root = os.path.realpath(a.root)
    srv.rules = {}
    if a.rules:
        with open(a.rules, encoding="utf-8") as f:
            srv.rules = json.load(f)
    srv.record = a.record
    srv.lock = threading.Lock()
    srv.count = {}
    if a.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.tls[0], a.tls[1])
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print("PORT %d" % srv.server_address[1], flush=True)
    srv.serve_forever()


def run(*cmd, stdin=None):
    return subprocess.run(cmd, check=True, capture_output=True, input=stdin).stdout


def md5_of(path):
    out = run("openssl", "dgst", "-md5", "-r", path).decode()
    return out.split()[0]


def publish(a):
    folder = os.path.join(a.root, "upgrade", a.platform)
    os.makedirs(folder, exist_ok=True)
    name = a.name or "velmar_%s_amd64.deb" % a.version
    with tempfile.TemporaryDirectory() as tmp:
        os.makedirs(os.path.join(tmp, "DEBIAN"))
        os.makedirs(os.path.join(tmp, "opt", "velmar-test"))
        with open(os.path.join(tmp, "DEBIAN", "control"), "w") as f:
            f.write("Package: velmar-test\nVersion: %s\nArchitecture: all\n"
                    "Maintainer: test <test@localhost>\nDescription: upgrade test package\n" % a.version)
        with open(os.path.join(tmp, "opt", "velmar-test", "payload"), "wb") as f:
            f.write(os.urandom(a.payload))
        run("dpkg-deb", "--build", "-Znone", tmp, os.path.join(folder, name))
    package = os.path.join(folder, name)
    checksum = md5_of(package)
    signed = md5_of(a.sign_for) if a.sign_for else checksum
    signature = run("openssl", "pkeyutl", "-sign", "-inkey", a.key, "-pkeyopt", "rsa_padding_mode:pkcs1",
                    stdin=bytes.fromhex(signed)).hex()
    index = {"Platform": a.platform, "File": name, "Version": a.index_version or a.version,
             "CheckSum": checksum, "FileVerify": signature, "Desc": a.desc or []}
    with open(os.path.join(folder, "velmar-update.json"), "w", encoding="utf-8") as f:
        json.dump(index, f, ensure_ascii=False)
    print(package)


def key(a):
    run("openssl", "genrsa", "-out", a.out, "1024")
    out = run("openssl", "rsa", "-in", a.out, "-noout", "-modulus").decode().strip()
    print(out.split("=", 1)[1].lower())


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="mode", required=True)
    s = sub.add_parser("serve")
    s.add_argument("--root", required=True)
    s.add_argument("--tls", nargs=2)
    s.add_argument("--rules", default="")
    s.add_argument("--record", default="")
    b = sub.add_parser("publish")
    b.add_argument("--root", required=True)
    b.add_argument("--platform", required=True)
    b.add_argument("--version", required=True)
    b.add_argument("--index-version", default="")
    b.add_argument("--key", required=True)
    b.add_argument("--sign-for", default="")
    b.add_argument("--name", default="")
    b.add_argument("--desc", nargs="*")
    b.add_argument("--payload", type=int, default=300000)
    k = sub.add_parser("key")
    k.add_argument("--out", required=True)
    a = p.parse_args()
    {"serve": serve, "publish": publish, "key": key}[a.mode](a)


if __name__ == "__main__":
    sys.exit(main())
