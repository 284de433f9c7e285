"""A small client for the gateway's tests, written from the client-side wire
formats on its own (it shares no code with the gateway)."""
import hashlib
import hmac
import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
GATEWAY = os.path.join(os.path.dirname(HERE), "qg_gateway.py")


class GatewayProcess:
    """Starts the gateway with a scenario and stops it; reads its records."""

    def __init__(self, workdir, scenario, extra=()):
        self.workdir = workdir
        path = os.path.join(workdir, "scenario.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(scenario, f)
        self.records = os.path.join(workdir, "records")
        args = [sys.executable, GATEWAY, "--scenario", path, "--records", self.records,
                "--watch-stdin"] + list(extra)
        self.started = time.monotonic()
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait(10)
            raise RuntimeError("gateway did not start (exit %s)" % self.proc.returncode)
        self.ready = json.loads(line)
        self.start_seconds = time.monotonic() - self.started

    def addr(self, name="main"):
        l = self.ready["listeners"][name]
        return l["host"], l["port"]

    def stop(self):
        """Closes its stdin; returns the seconds it took to exit."""
        t = time.monotonic()
        self.proc.stdin.close()
        self.proc.wait(10)
        self.proc.stdout.close()
        return time.monotonic() - t

    def record(self, n):
        with open(os.path.join(self.records, "conn-%04d.json" % n), encoding="utf-8") as f:
            return json.load(f)

    def received(self, n):
        with open(os.path.join(self.records, "conn-%04d.bin" % n), "rb") as f:
            return f.read()

    def wait_closed(self, n):
        """The record once the gateway has finished the connection."""
        for _ in range(500):
            try:
                rec = self.record(n)
                if rec["closed"]:
                    return rec
            except (OSError, ValueError):
                pass
            time.sleep(0.01)
        raise AssertionError("connection %d not closed by the gateway" % n)

    def messages(self, n, kind):
        return [m for m in self.record(n)["messages"] if m["kind"] == kind]


def be16(v):
    return struct.pack(">H", v)


def be32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


class Channel:
    """One connection: plain or TLS, with exact reads."""

    def __init__(self, addr, tls=None, timeout=5):
        raw = socket.create_connection(addr, timeout=timeout)
        self.sock = tls.wrap_socket(raw, server_hostname="localhost") if tls else raw
        self.sent = bytearray()

    def send(self, data):
        self.sock.sendall(data)
        self.sent += data

    def read(self, n):
        buf = bytearray()
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise EOFError("closed after %d of %d bytes" % (len(buf), n))
            buf += chunk
        return bytes(buf)

    def read_all(self):
        out = bytearray()
        while True:
            try:
                chunk = self.sock.recv(65536)
            except (ssl.SSLZeroReturnError, ConnectionResetError):
                break
            if not chunk:
                break
            out += chunk
        return bytes(out)

    def close(self):
        self.sock.close()

    # domain handshake ---------------------------------------------------------------
    def domain(self, dtype, session=bytes(32)):
        """(status, session id or error text)."""
        self.send(b"\x01\x05" + session + bytes([dtype]))
        if dtype == 10:
            return 0, None
        status = struct.unpack(">I", self.read(4))[0]
        length = struct.unpack(">h", self.read(2))[0]
        if status == 0:
            return 0, self.read(32)
        return status, self.read(length) if length > 0 else b""

    # login records ------------------------------------------------------------------
    def opening(self, atype, body):
        self.send(bytes([1, atype]) + be32(len(body)) + body)

    def final_reply(self, with_text=True, flag=False):
        head = self.read(6)
        err, state, nxt = struct.unpack(">IBB", head)
        out = {"errno": err, "state": state, "next": nxt}
        if err and with_text:
            n = struct.unpack(">H", self.read(2))[0]
            out["text"] = self.read(n)
        elif not err and state and nxt == 18 and flag:
            b = self.read(2)
            out["flag"] = b[0] | (b[1] << 8)
        return out

    def challenge_login(self, atype, name, secret, device=None, check_text=True):
        """Password (2) or fingerprint-key (4) login up to the proof; the challenge reply."""
        r1 = os.urandom(32)
        self.opening(atype, be16(32) + r1)
        err = struct.unpack(">I", self.read(4))[0]
        if err:
            out = {"errno": err}
            if atype == 2 and check_text:
                self.read(2)
                n = struct.unpack(">H", self.read(2))[0]
                out["text"] = self.read(n)
            return out
        n = struct.unpack(">H", self.read(2))[0]
        r2 = self.read(n)
        if atype == 2:
            key = r1 + r2
            msg = secret.encode()
            if n != 32:
                msg = hashlib.sha1(msg).hexdigest().upper().encode()
        else:
            key = r1 + (r2[:32] + bytes(32))[:32]
            msg = secret.encode()
        mac = hmac.new(key, msg, hashlib.sha1).digest()
        nm = name.encode() + b"\0"
        body = be16(len(nm)) + nm + be16(20) + mac
        if atype == 4:
            dv = device.encode() + b"\0"
            body += be16(len(dv)) + dv
        self.send(be32(len(body)) + body)
        return {"errno": 0, "r1": r1, "r2": r2, "hmac": mac}


def text_field(s):
    b = s.encode() + b"\0"
    return be16(len(b)) + b


def tls_client(ca, version=None, cert=None, key=None, check_hostname=True):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(ca)
    ctx.check_hostname = check_hostname
    if version == "1.2":
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    elif version == "1.3":
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    if cert:
        ctx.load_cert_chain(cert, key)
    return ctx
