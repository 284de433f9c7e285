"""Listener transports: plain TCP, standard TLS (Python's ssl over OpenSSL),
and TLCP through the terminator fixture in front of a plain listener."""
import json
import os
import select
import socket
import ssl
import struct
import subprocess
import time

VERSIONS = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}
# A connection held by tls_stall_after is given up after this many seconds.
HOLD_LIMIT = 600


class TlsTransport:
    def __init__(self, cfg, certs):
        self.cfg = cfg
        self.certs = certs
        self.shared = self._context() if cfg.get("resumption", True) else None

    def _context(self):
        cfg = self.cfg
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = VERSIONS[str(cfg.get("min", "1.2"))]
        ctx.maximum_version = VERSIONS[str(cfg.get("max", "1.3"))]
        cert, key = self.certs.server(cfg.get("cert", "good"), cfg.get("key", "p256"))
        ctx.load_cert_chain(cert, key)
        mode = cfg.get("client_cert", "none")
        if mode != "none":
            ctx.verify_mode = ssl.CERT_REQUIRED if mode == "required" else ssl.CERT_OPTIONAL
            ctx.load_verify_locations(self.certs.ca_path)
        if not cfg.get("resumption", True):
            ctx.options |= ssl.OP_NO_TICKET
            ctx.num_tickets = 0
        return ctx

    def wrap(self, sock, fault, record=None):
        """Server handshake; the fields recorded about it."""
        ctx = self.shared or self._context()  # a fresh context has an empty session cache
        tls = BioTls(sock, ctx, fault, record)
        tls.handshake()
        info = {"tls_version": tls.obj.version(), "cipher": tls.obj.cipher()[0],
                "session_reused": tls.obj.session_reused}
        peer = tls.obj.getpeercert()
        if peer:
            info["client_cert_subject"] = dict(x[0] for x in peer.get("subject", ()))
        return tls, info


class BioTls:
    """TLS over memory buffers, so record-level faults can be made: the bytes
    of the records after the handshake may be cut (tls_cut_after), held in the
    middle (tls_stall_after), reset in the middle (tls_reset_after) or the first
    application record corrupted (tls_corrupt); or the handshake held before
    the server's Finished until a file exists, then closed (hold_finished).
    Offers the socket calls the handlers use."""

    def __init__(self, raw, ctx, fault, record=None):
        self.raw = raw
        self.record = record
        self.inc = ssl.MemoryBIO()
        self.out = ssl.MemoryBIO()
        self.obj = ctx.wrap_bio(self.inc, self.out, server_side=True)
        self.fault = fault or {}
        self.after_handshake = None  # record bytes sent since the handshake
        self.corrupted = False

    def _flush(self):
        data = self.out.read()
        if not data:
            return
        if self.after_handshake is not None:
            if self.fault.get("tls_corrupt") and not self.corrupted:
                data = data[:-1] + bytes([data[-1] ^ 0x01])  # breaks the record's MAC / tag
                self.corrupted = True
            limit = self.fault.get("tls_cut_after")
            if limit is not None:
                room = int(limit) - self.after_handshake
                if len(data) > room:
                    self.raw.sendall(data[:max(room, 0)])
                    self.raw.shutdown(socket.SHUT_RDWR)
                    raise OSError("TLS record cut by fault mode")
            reset = self.fault.get("tls_reset_after")
            if reset is not None:
                room = int(reset) - self.after_handshake
                if len(data) > room:
                    self.raw.sendall(data[:max(room, 0)])
                    self.raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    self.raw.close()
                    raise OSError("TLS record reset mid-way by fault mode")
            held = self.fault.get("tls_stall_after")
            if held is not None:
                room = int(held) - self.after_handshake
                if len(data) > room:
                    self.raw.sendall(data[:max(room, 0)])
                    self._hold()
                    raise OSError("TLS record held mid-way by fault mode")
            self.after_handshake += len(data)
        self.raw.sendall(data)

    def _hold(self):
        """Sends nothing more and reads until the client closes (at most
        HOLD_LIMIT seconds): a record that stops in the middle."""
        end = time.monotonic() + HOLD_LIMIT
        while time.monotonic() < end:
            try:
                if not self.raw.recv(65536):
                    return
            except socket.timeout:
                continue
            except OSError:
                return

    def _hold_finished(self, release_path):
        """The client's last flight has come (it has checked our certificate):
        records "held", sends nothing until release_path exists (or the
        client closes, at most HOLD_LIMIT seconds), then closes without the
        server's Finished."""
        if self.record is not None:
            self.record.set(held=True)
        end = time.monotonic() + HOLD_LIMIT
        while time.monotonic() < end and not os.path.exists(release_path):
            readable, _, _ = select.select([self.raw], [], [], 0.01)
            if readable and not self.raw.recv(65536):
                break
        self.raw.shutdown(socket.SHUT_RDWR)
        raise OSError("TLS handshake closed before the server's Finished by fault mode")

    def _fill(self):
        data = self.raw.recv(65536)
        if not data:
            self.inc.write_eof()
        else:
            self.inc.write(data)
        return data

    def handshake(self):
        # A client behind a key device can take seconds to answer on a loaded
        # machine; this only bounds a client that never finishes.
        self.raw.settimeout(30)
        while True:
            try:
                self.obj.do_handshake()
                if self.fault.get("hold_finished"):
                    self._hold_finished(self.fault["hold_finished"])
                self._flush()
                break
            except ssl.SSLWantReadError:
                self._flush()
                if not self._fill():
                    raise ssl.SSLEOFError("peer closed during the handshake")
            except ssl.SSLError:
                self._flush()  # the alert we answer with
                raise
        self.after_handshake = 0

    def recv(self, n):
        while True:
            try:
                data = self.obj.read(n)
                self._flush()
                return data
            except ssl.SSLWantReadError:
                self._flush()
                if not self._fill():
                    return b""
            except ssl.SSLZeroReturnError:
                return b""

    def sendall(self, data):
        self.obj.write(data)
        self._flush()

    def pending(self):
        return self.obj.pending() + self.inc.pending

    def unwrap(self):
        try:
            self.obj.unwrap()
        except ssl.SSLWantReadError:
            pass
        self._flush()

    def settimeout(self, t):
        self.raw.settimeout(t)

    def fileno(self):
        return self.raw.fileno()

    def shutdown(self, how):
        self.raw.shutdown(how)

    def close(self):
        self.raw.close()


def read_client_hello(sock):
    """Reads the ClientHello record; False when the client closed first."""
    sock.settimeout(5)
    head = b""
    while len(head) < 5:
        chunk = sock.recv(5 - len(head))
        if not chunk:
            return False
        head += chunk
    remaining = int.from_bytes(head[3:5], "big")
    while remaining > 0:
        chunk = sock.recv(min(remaining, 65536))
        if not chunk:
            return False
        remaining -= len(chunk)
    return True


def send_plain_alert(sock, description):
    """Reads the ClientHello record and answers it with a fatal alert in the clear."""
    if read_client_hello(sock):
        sock.sendall(bytes([0x15, 0x03, 0x03, 0x00, 0x02, 0x02, description & 0xFF]))


def send_warning_storm(sock, count):
    """Reads the ClientHello record and answers it with count warning alerts
    (user_canceled) in the clear, and nothing else."""
    if read_client_hello(sock):
        sock.sendall(bytes([0x15, 0x03, 0x03, 0x00, 0x02, 0x01, 90]) * int(count))


def reset_after_client_hello(sock):
    """Reads the ClientHello record and drops the connection with a reset."""
    read_client_hello(sock)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


class Terminator:
    """The TLCP terminator process: real TLCP on the public port, plain bytes
    relayed to the gateway's internal listener."""

    def __init__(self, binary, host, port, inner_port, sm2, cfg, log_path):
        args = [binary, "--listen", "%s:%d" % (host, port), "--forward", "127.0.0.1:%d" % inner_port,
                "--certs", sm2.server_certs, "--keys", sm2.server_keys, "--pass", sm2.PASS]
        for suite in cfg.get("suites", []):
            args += ["--suite", suite]
        args += ["--cacert", sm2.ca_path]  # ECDHE suites always ask for the client's pair
        if cfg.get("client_cert", "none") != "none":
            args += ["--verify-client"]
        self.log_path = log_path
        with open(log_path, "ab") as log:
            self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=log)
        line = self._ready_line()
        self.port = int(json.loads(line)["port"])

    def _ready_line(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            r, _, _ = select.select([self.proc.stdout], [], [], 0.1)
            if r:
                line = self.proc.stdout.readline()
                if line:
                    return line
                break
        self.stop()
        with open(self.log_path, "rb") as f:
            err = f.read().decode(errors="replace")
        raise RuntimeError("TLCP terminator did not start: %s" % err)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(2)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def reserve_closed_port(host):
    """A port that was free a moment ago and now has no listener: connections are refused."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.bind((host, 0))
    port = s.getsockname()[1]
    s.close()
    return port
