"""A small D-Bus client (standard library only): method calls on a unix
socket bus with EXTERNAL authentication, the wire format of the types the
accessibility tree uses. Replies are read whole before they are decoded,
and every read is bounded."""

import os
import socket
import struct
import time

MAX_MESSAGE = 1 << 22
MAX_DEPTH = 32
_ALIGN = {"y": 1, "b": 4, "n": 2, "q": 2, "i": 4, "u": 4, "x": 8, "t": 8, "d": 8, "h": 4, "s": 4, "o": 4, "g": 1,
          "a": 4, "(": 8, "{": 8, "v": 1}
_FIXED = {"y": "B", "b": "I", "n": "h", "q": "H", "i": "i", "u": "I", "x": "q", "t": "Q", "d": "d", "h": "I"}


class DBusError(Exception):
    pass


def _one_type(sig, at):
    """The end of the single complete type that starts at sig[at]."""
    c = sig[at]
    if c == "a":
        return _one_type(sig, at + 1)
    if c in "({":
        close = ")" if c == "(" else "}"
        at += 1
        while sig[at] != close:
            at = _one_type(sig, at)
        return at + 1
    return at + 1


def split_types(sig):
    out, at = [], 0
    while at < len(sig):
        end = _one_type(sig, at)
        out.append(sig[at:end])
        at = end
    return out


class _Writer:
    def __init__(self):
        self.buf = bytearray()

    def pad(self, n):
        while len(self.buf) % n:
            self.buf.append(0)

    def put(self, t, value):
        c = t[0]
        self.pad(_ALIGN[c])
        if c in _FIXED:
            self.buf += struct.pack("<" + _FIXED[c], value)
        elif c in "so":
            data = value.encode()
            self.buf += struct.pack("<I", len(data)) + data + b"\0"
        elif c == "g":
            data = value.encode()
            self.buf += bytes([len(data)]) + data + b"\0"
        elif c == "v":
            sig, inner = value
            self.put("g", sig)
            self.put(sig, inner)
        elif c == "a":
            self.buf += b"\0\0\0\0"
            at = len(self.buf)
            self.pad(_ALIGN[t[1]])
            start = len(self.buf)
            for item in value:
                self.put(t[1:], item)
            struct.pack_into("<I", self.buf, at - 4, len(self.buf) - start)
        elif c in "({":
            for sub, item in zip(split_types(t[1:-1]), value):
                self.put(sub, item)
        else:
            raise DBusError("type %r not written" % t)


class _Reader:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def pad(self, n):
        self.at += (-self.at) % n

    def take(self, n):
        if self.at + n > len(self.data):
            raise DBusError("message shorter than its contents")
        out = self.data[self.at:self.at + n]
        self.at += n
        return out

    def get(self, t, depth=0):
        if depth > MAX_DEPTH:
            raise DBusError("nested too deep")
        c = t[0]
        self.pad(_ALIGN[c])
        if c in _FIXED:
            fmt = "<" + _FIXED[c]
            value = struct.unpack(fmt, self.take(struct.calcsize(fmt)))[0]
            return bool(value) if c == "b" else value
        if c in "so":
            n = struct.unpack("<I", self.take(4))[0]
            text = self.take(n + 1)[:-1]
            return text.decode("utf-8", "replace")
        if c == "g":
            n = self.take(1)[0]
            return self.take(n + 1)[:-1].decode()
        if c == "v":
            sig = self.get("g")
            return self.get(sig, depth + 1)
        if c == "a":
            n = struct.unpack("<I", self.take(4))[0]
            self.pad(_ALIGN[t[1]])
            end = self.at + n
            if end > len(self.data):
                raise DBusError("array past the message")
            items = []
            while self.at < end:
                items.append(self.get(t[1:], depth + 1))
            if t[1] == "{":
                return dict(items)
            return items
        if c in "({":
            return tuple(self.get(sub, depth + 1) for sub in split_types(t[1:-1]))
        raise DBusError("type %r not read" % t)


def _address_path(address):
    for part in address.split(";"):
        kind, _, rest = part.partition(":")
        if kind != "unix":
            continue
        keys = dict(kv.split("=", 1) for kv in rest.split(",") if "=" in kv)
        if "path" in keys:
            return keys["path"]
        if "abstract" in keys:
            return "\0" + keys["abstract"]
    raise DBusError("no unix address in %r" % address)


class Bus:
    """One connection; calls are answered in turn (signals are skipped)."""

    def __init__(self, address, timeout=10.0):
        self.timeout = timeout
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(_address_path(address))
        self.serial = 0
        self.pending = b""
        self.sock.sendall(b"\0AUTH EXTERNAL " + str(os.geteuid()).encode().hex().encode() + b"\r\n")
        line = self._line()
        if not line.startswith(b"OK"):
            raise DBusError("authentication refused: %r" % line)
        self.sock.sendall(b"BEGIN\r\n")
        self.name = self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello")[0]

    def close(self):
        self.sock.close()

    def _line(self):
        while b"\r\n" not in self.pending:
            if len(self.pending) > 4096:
                raise DBusError("authentication line too long")
            self._fill()
        line, _, self.pending = self.pending.partition(b"\r\n")
        return line

    def _fill(self):
        try:
            data = self.sock.recv(65536)
        except OSError as e:
            raise DBusError("bus read: %s" % e)
        if not data:
            raise DBusError("bus closed the connection")
        self.pending += data

    def _need(self, n):
        while len(self.pending) < n:
            self._fill()

    def _message(self):
        self._need(16)
        if self.pending[0:1] != b"l":
            raise DBusError("big-endian message not read")
        body_len, _, fields_len = struct.unpack_from("<III", self.pending, 4)
        total = 16 + fields_len + (-fields_len) % 8 + body_len
        if total > MAX_MESSAGE:
            raise DBusError("message of %d bytes" % total)
        self._need(total)
        data, self.pending = self.pending[:total], self.pending[total:]
        r = _Reader(data)
        r.at = 12
        fields = dict(r.get("a(yv)"))
        r.pad(8)
        body = []
        sig = fields.get(8, "")
        if sig:
            body = [r.get(t) for t in split_types(sig)]
        return data[1], fields, body

    def call(self, dest, path, iface, member, sig="", args=()):
        self.serial += 1
        body = _Writer()
        for t, a in zip(split_types(sig), args):
            body.put(t, a)
        fields = [(1, ("o", path)), (3, ("s", member)), (6, ("s", dest))]
        if iface:
            fields.append((2, ("s", iface)))
        if sig:
            fields.append((8, ("g", sig)))
        head = _Writer()
        head.buf += b"l\x01\x00\x01" + struct.pack("<II", len(body.buf), self.serial)
        head.put("a(yv)", fields)
        head.pad(8)
        self.sock.sendall(bytes(head.buf) + bytes(body.buf))
        deadline = time.monotonic() + self.timeout
        while time.monotonic() < deadline:
            kind, fields, values = self._message()
            if fields.get(5) != self.serial:
                continue
            if kind == 3:
                raise DBusError("%s: %s" % (fields.get(4), values[0] if values else ""))
            return values
        raise DBusError("no reply to %s within %s s" % (member, self.timeout))
