"""Client of the service's loopback command socket and UDP notifications."""

import json
import os
import re
import select
import socket
import struct
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

HEADER = 12
DEFAULT_PORT = 10318
DEFAULT_PUSH_PORT = 10315
# The factor by which test deadlines stretch (set by the Makefile from the
# machine's cores and load; 1 to 20, as the C++ tests read it).
TIME_FACTOR = min(20, max(1, int(os.environ.get("QG_TIME_FACTOR", "1") or "1")))


class Reply:
    """A whole reply frame: code, signed status and body."""

    def __init__(self, code, status, body):
        self.code = code
        self.status = status
        self.body = body

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def xml(self):
        return ET.fromstring(self.body)

    def text(self):
        return self.body.decode("utf-8")

    def __repr__(self):
        return "Reply(code=%d, status=%d, body=%r)" % (self.code, self.status, self.body[:200])


class Closed:
    """The connection ended without a whole reply; partial holds what came."""

    def __init__(self, partial=b""):
        self.partial = partial

    def __repr__(self):
        return "Closed(partial=%r)" % (self.partial[:40],)


class Pending:
    """No reply within the time-out; the connection is still open."""

    def __init__(self, conn):
        self.conn = conn

    def wait(self, timeout):
        """The outcome after waiting up to timeout seconds more."""
        return self.conn.read_outcome(timeout)

    def close(self):
        self.conn.close()

    def __repr__(self):
        return "Pending()"


def frame(code, body=b"", version=1, version_order="big", length=None):
    """One request frame; length overrides the announced body length."""
    if isinstance(body, str):
        body = body.encode("utf-8")
    announced = len(body) if length is None else length
    order = ">" if version_order == "big" else "<"
    return struct.pack(order + "I", version) + struct.pack(">Ii", code, announced) + body


def json_body(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def xml_body(root, children=()):
    """<root><name>text</name>...</root> for (name, text) pairs."""
    top = ET.Element(root)
    for name, text in children:
        ET.SubElement(top, name).text = str(text)
    return ET.tostring(top, encoding="utf-8", xml_declaration=True)


class Connection:
    """One command connection."""

    def __init__(self, port=DEFAULT_PORT, host="127.0.0.1", connect_timeout=5.0):
        self.sock = socket.create_connection((host, port), timeout=connect_timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def send(self, data, pieces=None, gap=0.0):
        """Sends data whole, or cut at the given offsets with a pause between."""
        if not pieces:
            self.sock.sendall(data)
            return
        start = 0
        for cut in list(pieces) + [len(data)]:
            if cut > start:
                self.sock.sendall(data[start:cut])
                if gap:
                    time.sleep(gap)
            start = cut

    def read_outcome(self, timeout):
        """Reply, Closed or Pending after at most timeout seconds."""
        deadline = time.monotonic() + timeout
        while True:
            if len(self.buf) >= HEADER:
                code, status, length = struct.unpack(">IiI", self.buf[:HEADER])
                if len(self.buf) >= HEADER + length:
                    body = self.buf[HEADER:HEADER + length]
                    self.buf = self.buf[HEADER + length:]
                    return Reply(code, status, body)
            # No wait left still looks at what has come: a reply already
            # here is not Pending.
            left = max(0.0, deadline - time.monotonic())
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
                return Pending(self)
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                return Closed(self.buf)
            self.buf += chunk

    def closed_within(self, timeout):
        """True when the service ends the connection within timeout seconds."""
        outcome = self.read_outcome(timeout)
        return isinstance(outcome, Closed)

    def close(self):
        self.sock.close()


def request(code, body=b"", port=DEFAULT_PORT, timeout=5.0, version=1, version_order="big",
            length=None, pieces=None, gap=0.0, raw=None):
    """Sends one request (or the raw bytes) and returns its outcome.

    A Reply or Closed outcome closes the connection; a Pending one keeps it
    open for a later reply."""
    conn = Connection(port)
    data = raw if raw is not None else frame(code, body, version, version_order, length)
    conn.send(data, pieces, gap)
    outcome = conn.read_outcome(timeout)
    if not isinstance(outcome, Pending):
        conn.close()
    return outcome


def request_as(uid, code, body=b"", port=DEFAULT_PORT, timeout=10.0):
    """(code, status, body text) of one request sent by a client process that
    runs as uid (through setpriv, so the caller is root), or None when that
    client got no reply."""
    cmd = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", sys.executable, "-m", "cmdclient",
           "request", "--port", str(port), "--code", str(code), "--timeout", str(timeout)]
    if body:
        cmd += ["--text", body.decode("utf-8")]
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=timeout + 20)
    m = re.match(r"reply code=(-?\d+) status=(-?\d+) length=\d+\n?(.*)", out.stdout.decode("utf-8"), re.S)
    if m is None:
        return None
    return int(m.group(1)), int(m.group(2)), m.group(3).strip()


class Push:
    """One notification datagram."""

    def __init__(self, data, sender):
        self.sender = sender
        self.raw = data
        if len(data) >= HEADER:
            self.version, self.code, self.length = struct.unpack("=III", data[:HEADER])
        else:
            self.version = self.code = self.length = None
        self.payload = data[HEADER:]

    def json(self):
        return json.loads(self.payload.decode("utf-8"))

    def __repr__(self):
        return "Push(code=%r, length=%r, sender=%r)" % (self.code, self.length, self.sender)


class PushListener:
    """Receives notifications on 127.0.0.1:port and records each sender."""

    def __init__(self, port=DEFAULT_PUSH_PORT):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", port))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self.port = self.sock.getsockname()[1]
        self.received = []

    def next(self, timeout):
        """The next Push, or None after timeout seconds."""
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            return None
        data, sender = self.sock.recvfrom(65536)
        push = Push(data, sender)
        self.received.append(push)
        return push

    def wait_for(self, code, timeout):
        """The first Push of that code within timeout seconds (stretched by
        QG_TIME_FACTOR), or None."""
        deadline = time.monotonic() + timeout * TIME_FACTOR
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            push = self.next(left)
            if push is not None and push.code == code:
                return push

    def close(self):
        self.sock.close()
