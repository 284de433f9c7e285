#!/usr/bin/env python3
"""Stand-in for the root service's loopback command socket and notification sender.

Serve mode (default):
  fakeservice.py [--scenario FILE] [--record FILE] [--port N] [--notify-port N]
  Listens on 127.0.0.1 (a free port unless --port) and prints "PORT <n>" first.
  Each connection carries one request: 12-byte header of three big-endian words
  (version, command, body length), then the body. The answer comes from the
  scenario, a JSON object keyed "<cmd>:<action>" (action of a command 99 body,
  compared without letter case) or "<cmd>", falling back to "*"; the keep-alive
  (command 19) is answered with status 0 when nothing else matches it:
    status     signed reply status (default 0)
    body       reply body text (default empty)
    reply_cmd  command written into the reply header (default the request's)
    length     length field written instead of the body's size
    nul        true: a NUL byte and "tail" follow the body
    delay_ms   wait before answering
    split      list of chunk sizes; the frame is written in these pieces with
               "split_gap_ms" (default 50) between them
    segment    write the whole frame in pieces of this many bytes, each its
               own TCP segment, "split_gap_ms" (default 1) between them
    close      true: close the connection without any reply
    copy_to    a folder: the file the body names, and "<file>.verify" when
               there is one, are copied into it before the reply or the
               close (as the service stages an upgrade package)
    hold_ms    keep the connection open without replying, then close
    linger_ms  keep the connection open this long after the reply
    notify     list of {"code", "body" (text or JSON), "src_port"} sent to the
               notification port after the request has been read
    totals     traffic totals of command 18, [tunnel send, tunnel recv, proxy
               send, proxy recv] as numbers or decimal texts (exact up to
               2^64 - 1); the body becomes the statistics object
  An entry may also be a list of such objects: the n-th request matching the
  key gets the n-th object, and the last one answers every later request.
  A request whose command has no entry and no "*" is closed without reply.
  The scenario file is read again when it has been replaced (a new file
  renamed over it), which also starts every sequence from its beginning.
  Every request is appended to the record file as one JSON line:
  {"version", "cmd", "length", "action", "body", "t"} ("t": seconds on the
  monotonic clock when the request had been read).

Notify mode:
  fakeservice.py notify --port N --code C [--body TEXT] [--version 2]
                 [--src-port P] [--src-addr A] [--count K] [--raw-hex HEX]
  Sends notification datagrams: three words in host byte order (version, code,
  body length) and the UTF-8 body, as the service does. --raw-hex sends the
  given bytes as the datagram instead.
"""
import argparse
import json
import os
import shutil
import socket
import struct
import sys
import threading
import time

MAX_BODY = 1 << 20
READ_DEADLINE = 10.0


KEEP_ALIVE_CMD = 19


def stage_copy(path, folder):
    os.makedirs(folder, exist_ok=True)
    for name in (path, path + ".verify"):
        if os.path.isfile(name):
            shutil.copyfile(name, os.path.join(folder, os.path.basename(name)))


def recv_exact(conn, n, deadline):
    data = b""
    while len(data) < n:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        conn.settimeout(left)
        try:
            chunk = conn.recv(n - len(data))
        except (socket.timeout, OSError):
            return None
        if not chunk:
            return None
        data += chunk
    return data


def packet(version, code, body):
    return struct.pack("=III", version, code, len(body)) + body


def send_datagram(data, port, src_addr="127.0.0.1", src_port=0):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((src_addr, src_port))
        s.sendto(data, ("127.0.0.1", port))


def body_bytes(value):
    if value is None:
        return b""
    if isinstance(value, str):
        return value.encode("utf-8")
    return json.dumps(value, ensure_ascii=False).encode("utf-8")


def traffic_body(totals):
    """The body of command 18 with the given totals, written as exact integers."""
    ts, tr, ps, pr = (int(v) for v in totals)
    return ('{"tunnel_traffic":{"send":%d,"recv":%d},"proxy_traffic":{"send":%d,"recv":%d}}'
            % (ts, tr, ps, pr)).encode("ascii")


def action_of(body):
    try:
        doc = json.loads(body.decode("utf-8", "replace"))
    except ValueError:
        return ""
    if not isinstance(doc, dict):
        return ""
    for key, value in doc.items():
        if key.lower() == "action" and isinstance(value, str):
            return value
    return ""


def file_id(path):
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_ino, st.st_mtime_ns, st.st_size)


def load_scenario(path):
    if not path:
        return {}
    with open(path, encoding="utf-8") as f:
        return json.load(f)


class Service:
    def __init__(self, scenario_path, record, notify_port):
        self.path = scenario_path
        self.seen = file_id(scenario_path)
        self.scenario = {k.lower(): v for k, v in load_scenario(scenario_path).items()}
        self.record = record
        self.notify_port = notify_port
        self.lock = threading.Lock()
        self.used = {}

    def reload_if_replaced(self):
        if not self.path:
            return
        now = file_id(self.path)
        with self.lock:
            if now is None or now == self.seen:
                return
            try:
                scenario = load_scenario(self.path)
            except (OSError, ValueError):
                return
            self.seen = now
            self.scenario = {k.lower(): v for k, v in scenario.items()}
            self.used = {}

    def entry(self, cmd, action):
        self.reload_if_replaced()
        for key in ("%d:%s" % (cmd, action.lower()), str(cmd), "*"):
            if key in self.scenario:
                rule = self.scenario[key]
                if not isinstance(rule, list):
                    return rule
                if not rule:
                    return None
                with self.lock:
                    n = self.used.get(key, 0)
                    self.used[key] = n + 1
                return rule[min(n, len(rule) - 1)]
        # The service answers its keep-alive whatever else it does; the
        # desktop program counts a service that does not as stopped.
        if cmd == KEEP_ALIVE_CMD:
            return {}
        return None

    def log(self, item):
        if not self.record:
            return
        with self.lock, open(self.record, "a", encoding="utf-8") as f:
            f.write(json.dumps(item, ensure_ascii=False) + "\n")

    def handle(self, conn):
        deadline = time.monotonic() + READ_DEADLINE
        head = recv_exact(conn, 12, deadline)
        if head is None:
            return
        version, cmd, length = struct.unpack(">III", head)
        if length > MAX_BODY:
            return
        body = recv_exact(conn, length, deadline) if length else b""
        if body is None:
            return
        action = action_of(body) if cmd == 99 else ""
        self.log({"version": version, "cmd": cmd, "length": length, "action": action,
                  "body": body.decode("utf-8", "replace"), "t": time.monotonic()})
        rule = self.entry(cmd, action)
        if rule is None:
            return
        for note in rule.get("notify", []):
            send_datagram(packet(2, note["code"], body_bytes(note.get("body"))), self.notify_port,
                          src_port=note.get("src_port", 0))
        time.sleep(rule.get("delay_ms", 0) / 1000.0)
        if "copy_to" in rule:
            stage_copy(body.decode("utf-8", "replace").rstrip("\0"), rule["copy_to"])
        if rule.get("close"):
            return
        if "hold_ms" in rule:
            time.sleep(rule["hold_ms"] / 1000.0)
            return
        payload = traffic_body(rule["totals"]) if "totals" in rule else body_bytes(rule.get("body", ""))
        if rule.get("nul"):
            payload += b"\0" + body_bytes(rule.get("tail", ""))
        size = rule.get("length", len(payload))
        frame = struct.pack(">IiI", rule.get("reply_cmd", cmd), rule.get("status", 0),
                            size & 0xFFFFFFFF) + payload
        self.write(conn, frame, rule)
        time.sleep(rule.get("linger_ms", 0) / 1000.0)

    @staticmethod
    def write(conn, frame, rule):
        pieces = rule.get("split")
        if rule.get("segment"):
            size = max(1, int(rule["segment"]))
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            pieces = [size] * ((len(frame) + size - 1) // size)
            rule = dict(rule, split_gap_ms=rule.get("split_gap_ms", 1))
        if not pieces:
            conn.sendall(frame)
            return
        pos = 0
        gap = rule.get("split_gap_ms", 50) / 1000.0
        for n in pieces:
            conn.sendall(frame[pos:pos + n])
            pos += n
            time.sleep(gap)
        if pos < len(frame):
            conn.sendall(frame[pos:])

    def serve(self, port):
        srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind(("127.0.0.1", port))
        srv.listen(16)
        print("PORT %d" % srv.getsockname()[1], flush=True)
        while True:
            conn, _ = srv.accept()
            threading.Thread(target=self.run_one, args=(conn,), daemon=True).start()

    def run_one(self, conn):
        try:
            self.handle(conn)
        except OSError:
            pass
        finally:
            conn.close()


def notify_main(argv):
    p = argparse.ArgumentParser(prog="fakeservice.py notify")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--code", type=int, default=0)
    p.add_argument("--body", default="")
    p.add_argument("--version", type=int, default=2)
    p.add_argument("--src-port", type=int, default=0)
    p.add_argument("--src-addr", default="127.0.0.1")
    p.add_argument("--count", type=int, default=1)
    p.add_argument("--raw-hex", default="")
    a = p.parse_args(argv)
    data = bytes.fromhex(a.raw_hex) if a.raw_hex else packet(a.version, a.code, a.body.encode("utf-8"))
    for _ in range(max(1, min(a.count, 1000000))):
        send_datagram(data, a.port, a.src_addr, a.src_port)
    return 0


def watch_parent():
    """Ends this fake once the test that started it is gone: a test program
    that dies on a sanitizer report runs no destructor, and a fake left
    behind would hold the test's output open for ever."""
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "notify":
        return notify_main(sys.argv[2:])
    p = argparse.ArgumentParser()
    p.add_argument("--scenario", default="")
    p.add_argument("--record", default="")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--notify-port", type=int, default=10315)
    a = p.parse_args()
    watch_parent()
    Service(a.scenario, a.record, a.notify_port).serve(a.port)
    return 0


if __name__ == "__main__":
    sys.exit(main())
