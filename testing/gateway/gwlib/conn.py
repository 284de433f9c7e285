"""A client connection as the domain handlers see it: exact reads that are
recorded, and writes that pass through the connection's fault modes."""
import socket
import time


class Closed(Exception):
    """The client closed, or a fault mode ended the connection."""


class Connection:
    def __init__(self, sock, record, fault, stop_event):
        self.sock = sock
        self.record = record
        self.fault = fault or {}
        self.stop = stop_event
        self.sent_total = 0
        self._cut_after = self.fault.get("cut_after")

    # reading -----------------------------------------------------------------
    def recv_some(self, limit=65536):
        while True:
            if self.stop.is_set():
                raise Closed("gateway stopping")
            try:
                data = self.sock.recv(limit)
            except socket.timeout:
                continue
            except (OSError, ValueError) as e:
                raise Closed(str(e))
            if not data:
                raise Closed("peer closed")
            self.record.received(data)
            return data

    def recv_exact(self, n):
        buf = bytearray()
        while len(buf) < n:
            buf += self.recv_some(n - len(buf))
        return bytes(buf)

    def drain(self):
        """Read and record until the client closes."""
        try:
            while True:
                self.recv_some()
        except Closed:
            pass

    # writing -----------------------------------------------------------------
    def send(self, data):
        if not data:
            return
        if self._cut_after is not None:
            room = int(self._cut_after) - self.sent_total
            if room <= 0:
                raise Closed("cut by fault mode")
            if len(data) > room:
                self._write(data[:room])
                raise Closed("cut by fault mode")
        self._write(data)

    def _write(self, data):
        try:
            split = self.fault.get("split")
            if split:
                size = 1 if split is True else int(split)  # true: single bytes
                delay = float(self.fault.get("split_delay_ms", 1)) / 1000.0
                for i in range(0, len(data), size):
                    self.sock.sendall(data[i:i + size])
                    if delay:
                        time.sleep(delay)
            else:
                self._write_large(data)
        except (OSError, ValueError) as e:
            raise Closed(str(e))
        self.sent_total += len(data)
        self.record.sent(len(data))

    # Every write waits for a slow reader (at most 30 s a piece) instead of
    # failing once the socket's short wake-up time runs out: a client that
    # stops reading for a moment holds a real gateway back, it does not
    # lose the rest of the target's bytes.
    PIECE = 65536

    def _write_large(self, data):
        self.sock.settimeout(30)
        try:
            for i in range(0, len(data), self.PIECE):
                if self.stop.is_set():
                    raise Closed("gateway stopping")
                self.sock.sendall(data[i:i + self.PIECE])
        finally:
            self.sock.settimeout(0.2)

    def stall(self):
        """Keep the connection open without answering; record what arrives."""
        self.drain()
