"""Listener transports: plain TCP, standard TLS (Python's ssl over OpenSSL),
and TLCP through the terminator fixture in front of a plain listener."""
import json
import select
import socket
import ssl
import subprocess
import time

VERSIONS = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}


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

    def wrap(self, sock):
        """Server handshake; the fields recorded about it."""
        ctx = self.shared or self._context()  # a fresh context has an empty session cache
        tls = ctx.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        tls.settimeout(5)
        tls.do_handshake()
        info = {"tls_version": tls.version(), "cipher": tls.cipher()[0],
                "session_reused": tls.session_reused}
        peer = tls.getpeercert()
        if peer:
            info["client_cert_subject"] = dict(x[0] for x in peer.get("subject", ()))
        return tls, info


def send_plain_alert(sock, description):
    """Reads the ClientHello record and answers it with a fatal alert in the clear."""
    sock.settimeout(5)
    head = b""
    while len(head) < 5:
        chunk = sock.recv(5 - len(head))
        if not chunk:
            return
        head += chunk
    remaining = int.from_bytes(head[3:5], "big")
    while remaining > 0:
        chunk = sock.recv(min(remaining, 65536))
        if not chunk:
            break
        remaining -= len(chunk)
    sock.sendall(bytes([0x15, 0x03, 0x03, 0x00, 0x02, 0x02, description & 0xFF]))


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
