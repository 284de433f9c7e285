"""What another local account tries against the installed product, run as
that account (setpriv, see run_as): one probe per call, its outcome as one
JSON line on stdout.

  proxy KIND PROXY_PORT HOST PORT   through the local SOCKS5, SOCKS4 or HTTP
      proxy (KIND socks5, socks4, http-connect, http-get) to HOST:PORT; when
      a tunnel opens, the command service's configuration (code 1) is asked
      for through it.
  plain HOST PORT                   the configuration (code 1) asked for on a
      plain connection (which a capture rule may hand to the capture proxy).
  fetch PROXY_PORT URL              a page through the SOCKS5 proxy.
  handoff PORT JSON_PACKETS         the hand-off packets [[code, body], ...]
      sent to the notification port from a socket kept open and connected
      there, as a second program start sends them; prints "sent", waits
      until its input closes, then says which codes were answered."""

import ipaddress
import json
import os
import select
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "cmdclient"))

from cmdclient import HEADER, TIME_FACTOR, frame  # noqa: E402

NOBODY = 65534
# One deadline for a whole probe.
PROBE_SECONDS = 20 * TIME_FACTOR
ANSWER_CAP = 64 * 1024


def run_as(uid, *args, stdin=None):
    """This script as uid (the caller is root); a Popen with pipes."""
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    return subprocess.Popen(["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", sys.executable,
                             os.path.abspath(__file__)] + [str(a) for a in args],
                            stdin=stdin or subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env)


def probe_as(uid, *args):
    """The outcome of one probe run as uid, as a dict."""
    proc = run_as(uid, *args)
    out, err = proc.communicate(timeout=PROBE_SECONDS + 30)
    if proc.returncode != 0 or not out.strip():
        raise AssertionError("probe %r as %d failed (%d): %s" % (args, uid, proc.returncode, err[-2000:]))
    return json.loads(out.strip().splitlines()[-1])


class Deadline:
    def __init__(self, seconds):
        self.end = time.monotonic() + seconds

    def left(self):
        return max(0.0, self.end - time.monotonic())


def read_until(sock, deadline, enough, room):
    """Bytes read until enough(data), the peer's end or the deadline; each
    read takes at most room(data) bytes."""
    data = b""
    while not enough(data) and deadline.left() > 0:
        sock.settimeout(deadline.left())
        try:
            chunk = sock.recv(room(data))
        except (socket.timeout, ConnectionResetError):
            break
        if not chunk:
            break
        data += chunk
    return data


def read_exactly(sock, n, deadline):
    return read_until(sock, deadline, lambda data: len(data) >= n, lambda data: n - len(data))


def read_head(sock, deadline):
    """An HTTP answer's head (up to the blank line, bounded)."""
    return read_until(sock, deadline, lambda data: b"\r\n\r\n" in data or len(data) >= ANSWER_CAP,
                      lambda data: 4096)


def ask_config(sock, deadline):
    """The command service's answer to code 1 through an open tunnel."""
    sock.sendall(frame(1))
    head = read_exactly(sock, HEADER, deadline)
    if len(head) < HEADER:
        return None
    code, status, _ = struct.unpack(">IiI", head)
    return {"code": code, "status": status}


def ip_of(host):
    try:
        return ipaddress.ip_address(host)
    except ValueError:
        return None


def proxy(kind, proxy_port, host, port):
    deadline = Deadline(PROBE_SECONDS)
    sock = socket.create_connection(("127.0.0.1", int(proxy_port)), timeout=deadline.left())
    port = int(port)
    addr = ip_of(host)
    out = {"kind": kind, "host": host}
    if kind == "socks5":
        sock.sendall(b"\x05\x01\x00")
        if read_exactly(sock, 2, deadline) != b"\x05\x00":
            out["greeting_refused"] = True
            return out
        if addr is None:
            dest = b"\x03" + bytes([len(host)]) + host.encode()
        else:
            dest = (b"\x01" if addr.version == 4 else b"\x04") + addr.packed
        sock.sendall(b"\x05\x01\x00" + dest + struct.pack(">H", port))
        reply = read_exactly(sock, 4, deadline)
        out["reply"] = reply[1] if len(reply) >= 2 else None
        opened = out["reply"] == 0
        if opened:
            rest = {1: 4, 4: 16}.get(reply[3], 0) + 2
            read_exactly(sock, rest, deadline)
    elif kind == "socks4":
        if addr is None:
            req = b"\x04\x01" + struct.pack(">H", port) + b"\x00\x00\x00\x01" + b"u\x00" + host.encode() + b"\x00"
        else:
            req = b"\x04\x01" + struct.pack(">H", port) + addr.packed + b"u\x00"
        sock.sendall(req)
        reply = read_exactly(sock, 8, deadline)
        out["reply"] = reply[1] if len(reply) >= 2 else None
        opened = out["reply"] == 0x5A
    else:
        authority = ("[%s]" % host if addr is not None and addr.version == 6 else host) + ":%d" % port
        if kind == "http-connect":
            sock.sendall(("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (authority, authority)).encode())
        else:
            sock.sendall(("GET http://%s/ HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                          % (authority, authority)).encode())
        head = read_head(sock, deadline)
        line = head.split(b"\r\n", 1)[0].decode("latin-1")
        out["reply"] = int(line.split()[1]) if len(line.split()) > 1 and line.split()[1].isdigit() else None
        opened = kind == "http-connect" and out["reply"] == 200
    if opened:
        out["command"] = ask_config(sock, deadline)
    sock.close()
    return out


def plain(host, port):
    deadline = Deadline(PROBE_SECONDS)
    sock = socket.create_connection((host, int(port)), timeout=deadline.left())
    try:
        return {"command": ask_config(sock, deadline)}
    except OSError as e:  # reset by a closing proxy
        return {"command": None, "error": str(e)}
    finally:
        sock.close()


def fetch(proxy_port, url):
    done = subprocess.run(["curl", "-sS", "--max-time", str(PROBE_SECONDS), "--socks5-hostname",
                           "127.0.0.1:%s" % proxy_port, url], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return {"status": done.returncode, "body": done.stdout[:ANSWER_CAP].decode("utf-8", "replace")}


def handoff(port, packets):
    """Sends like the program's second start; keeps the socket until told."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.connect(("127.0.0.1", int(port)))
    for code, body in json.loads(packets):
        text = json.dumps(body).encode()
        sock.send(struct.pack("=III", 1, code, len(text)) + text + b"\0")
    print("sent %d" % sock.getsockname()[1], flush=True)
    deadline = Deadline(PROBE_SECONDS * 3)
    while deadline.left() > 0:  # until the caller closes our input
        ready, _, _ = select.select([sys.stdin], [], [], deadline.left())
        if ready and not sys.stdin.read(1):
            break
    answered = []
    sock.setblocking(False)
    for _ in range(64):
        try:
            data = sock.recv(HEADER)
        except (BlockingIOError, ConnectionRefusedError):
            break
        if len(data) == HEADER:
            answered.append(struct.unpack("=III", data)[1])
    return {"uid": os.getuid(), "answered": answered}


def main(argv):
    what = argv[0]
    if what == "proxy":
        result = proxy(*argv[1:5])
    elif what == "plain":
        result = plain(*argv[1:3])
    elif what == "fetch":
        result = fetch(*argv[1:3])
    elif what == "handoff":
        result = handoff(*argv[1:3])
    else:
        raise SystemExit("unknown probe " + what)
    result["uid"] = os.getuid()
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
