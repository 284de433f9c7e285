#!/usr/bin/env python3
"""Stand-in for the configuration server of the zero-configuration start.

Usage:
  confserver.py --cert CERT --key KEY --sign-key RSA_PEM --salt SALT
                --config FILE [--mode MODE | --mode-file FILE] [--tid TID]
                [--record FILE]
Listens with TLS on 127.0.0.1 (free port) and prints "PORT <n>" first.

GET /api/clientAuth/cfg?tid=<tid>&h1=<digest>: "h1" must be the base64 of
the SM3 digest of SALT followed by "tid", and "tid" must equal --tid
(default empty); otherwise the answer is {"ret_code": 7, "ret_msg": ...}.
A good request is answered by MODE (with --mode-file: the file's first line,
read again for every request, so that one server serves many cases):
  good      {"ret_code": 0, "ret_data": {"sign": hex, "sign_cert": "",
            "qg_conf": base64 of the config file}}
  nocode    as good without "ret_code"
  retcode   {"ret_code": 5, "ret_msg": "bad"}
  notjson   a body that is not JSON
  signcert  as good with "sign_cert": "x"
  tampered  as good with "qg_conf" changed after signing
  empty     an empty body
  stall     the head only; the body never comes (connection held 60 s)
  trickle   a body of one byte every 0.3 s, never ending (60 s)
  huge      a body of 5 MiB
The signature is RSA PKCS#1 v1.5 type 1 over the 16 raw bytes of the MD5 of
the base64 text, made by "openssl pkeyutl", written as lower-case hex.
Every request is appended to --record as one JSON line {"path", "tid", "h1",
"digest_ok"}.
"""
import argparse
import base64
import hashlib
import http.server
import json
import socketserver
import ssl
import subprocess
import sys
import time
import urllib.parse

MAX_REQUEST_LINE = 8192


def sm3_b64(text):
    return base64.b64encode(hashlib.new("sm3", text.encode("utf-8")).digest()).decode("ascii")


def sign_md5_hex(key_path, md5_hex):
    out = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", key_path,
                          "-pkeyopt", "rsa_padding_mode:pkcs1"],
                         input=bytes.fromhex(md5_hex), capture_output=True, check=True, timeout=20)
    return out.stdout.hex()


def signed_data(args, conf_b64):
    md5_hex = hashlib.md5(conf_b64.encode("ascii")).hexdigest()
    return {"sign": sign_md5_hex(args.sign_key, md5_hex), "sign_cert": "", "qg_conf": conf_b64}


def current_mode(args):
    if not args.mode_file:
        return args.mode
    try:
        with open(args.mode_file, encoding="utf-8") as f:
            return f.readline().strip()
    except OSError:
        return args.mode


def answer(args, mode, conf_b64):
    """The body for a good request, by mode (None: stall)."""
    if mode in ("stall", "trickle"):
        return None
    if mode == "huge":
        return b" " * (5 << 20)
    if mode == "empty":
        return b""
    if mode == "notjson":
        return b"<html>not json</html>"
    if mode == "retcode":
        return json.dumps({"ret_code": 5, "ret_msg": "bad"}).encode()
    data = signed_data(args, conf_b64)
    if mode == "signcert":
        data["sign_cert"] = "x"
    if mode == "tampered":
        # Still valid base64, but not the text that was signed.
        data["qg_conf"] = base64.b64encode(base64.b64decode(conf_b64) + b" ").decode("ascii")
    doc = {"ret_data": data}
    if mode != "nocode":
        doc = {"ret_code": 0, "ret_msg": "", "ret_data": data}
    return json.dumps(doc).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 10

    def log_message(self, fmt, *args):
        pass

    def reply(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        args = self.server.args
        url = urllib.parse.urlsplit(self.path[:MAX_REQUEST_LINE])
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        tid = query.get("tid", [None])[0]
        h1 = query.get("h1", [None])[0]
        ok = (url.path == "/api/clientAuth/cfg" and tid == args.tid and h1 is not None
              and h1 == sm3_b64(args.salt + tid))
        if args.record:
            with open(args.record, "a", encoding="utf-8") as f:
                f.write(json.dumps({"path": url.path, "tid": tid, "h1": h1, "digest_ok": ok}) + "\n")
        if not ok:
            self.reply(json.dumps({"ret_code": 7, "ret_msg": "digest refused"}).encode())
            return
        mode = current_mode(args)
        body = answer(args, mode, self.server.conf_b64)
        if body is None:
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.flush()
            for _ in range(200 if mode == "trickle" else 1):
                if mode == "trickle":
                    self.wfile.write(b" ")
                    self.wfile.flush()
                time.sleep(0.3 if mode == "trickle" else 60)
            return
        self.reply(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--sign-key", required=True)
    p.add_argument("--salt", required=True)
    p.add_argument("--config", required=True)
    p.add_argument("--mode", default="good")
    p.add_argument("--mode-file", default="")
    p.add_argument("--tid", default="")
    p.add_argument("--record", default="")
    args = p.parse_args()
    with open(args.config, "rb") as f:
        conf_b64 = base64.b64encode(f.read()).decode("ascii")
    srv = Server(("127.0.0.1", 0), Handler)
    srv.args = args
    srv.conf_b64 = conf_b64
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print("PORT %d" % srv.server_address[1], flush=True)
    srv.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
