"""Domain 3 (application tunnel request and relay) and domain 6 (SSL tunnel)."""
import ipaddress
import select
import socket
import struct
import time

from .conn import Closed
from .wire import be16, be32, le16, length_field, num, raw_or, text_bytes, u8


def _readable(conn, others, timeout=0.2):
    """Sockets with data; a TLS socket counts when it holds decrypted bytes."""
    if hasattr(conn.sock, "pending") and conn.sock.pending():
        return [conn.sock]
    r, _, _ = select.select([conn.sock] + others, [], [], timeout)
    return r


# application tunnel ------------------------------------------------------------------
def _send_reply(conn, reply, stall_after):
    """The reply, or only its first stall_after bytes and then no more."""
    if stall_after is None:
        conn.send(reply)
        return
    conn.send(reply[:int(stall_after)])
    conn.stall()


def _refusal(conn, cfg, stall_after=None):
    text = text_bytes(cfg, "refused")

    def build():
        reply = u8(num(cfg.get("ver", 5))) + u8(num(cfg.get("rep", 1))) + bytes(8)
        return reply + be32(num(cfg.get("errno", 0xDDEEFFFE))) + length_field(cfg, len(text)) + text

    reply = raw_or(cfg, build)
    conn.record.message("app_tunnel_refusal", reply, errno=num(cfg.get("errno", 0xDDEEFFFE)),
                        text_len=len(text))
    _send_reply(conn, reply, stall_after)


def app_tunnel(conn, cfg, targets):
    head = conn.recv_exact(4)
    rest = conn.recv_exact(18 if head[3] == 4 else 6)
    if head[3] == 4:
        host, port = str(ipaddress.IPv6Address(rest[:16])), int.from_bytes(rest[16:18], "big")
    else:
        host, port = str(ipaddress.IPv4Address(rest[:4])), int.from_bytes(rest[4:6], "big")
    conn.record.message("app_tunnel_request", head + rest, version=head[0], command=head[1],
                        reserved=head[2], atyp=head[3], host=host, port=port)
    stall_after = cfg.get("stall_after")
    if cfg.get("refuse") is not None:
        _refusal(conn, cfg["refuse"], stall_after)
        return
    target = cfg.get("target", "request")
    mapped = cfg.get("map", {}).get("%s:%d" % (host, port))
    if mapped is not None:  # a destination stood for by a local server
        target = mapped
    if target == "request" or ":" in target:
        if target != "request":
            host, port = target.rsplit(":", 1)
            port = int(port)
        if not ipaddress.ip_address(host).is_loopback:  # nothing leaves loopback
            _refusal(conn, {"errno": 0xDDEEFFFE, "text": "destination outside loopback"})
            return
        address = (host, port)
    else:
        address = targets.address(target)
    try:
        upstream = socket.create_connection(address, timeout=2)
    except OSError as e:
        _refusal(conn, {"errno": 0xDDEEFFFE, "text": "connect failed: %s" % e})
        return
    reply = raw_or(cfg.get("reply", {}),
                   lambda: u8(5) + u8(0) + bytes([0, 1]) + bytes(4) + be16(0))
    conn.record.message("app_tunnel_reply", reply)
    with upstream:
        _send_reply(conn, reply, stall_after)
        if stall_after is None:
            relay(conn, upstream)
    return "close"  # the target closed: so does the gateway


def relay(conn, upstream):
    upstream.setblocking(False)
    while not conn.stop.is_set():
        for s in _readable(conn, [upstream]):
            if s is upstream:
                try:
                    data = upstream.recv(65536)
                except BlockingIOError:
                    continue
                if not data:
                    return
                conn.send(data)
            else:
                data = conn.recv_some()
                upstream.setblocking(True)
                upstream.sendall(data)
                upstream.setblocking(False)


# SSL tunnel ------------------------------------------------------------------------------
def _icmp_reply(pkt):
    """Answer an IPv4 ICMP echo request; None for anything else."""
    if len(pkt) < 28 or pkt[0] >> 4 != 4 or pkt[9] != 1:
        return None
    ihl = (pkt[0] & 0x0F) * 4
    if pkt[ihl] != 8:
        return None
    icmp = bytearray(pkt[ihl:])
    icmp[0], icmp[2], icmp[3] = 0, 0, 0
    icmp[2:4] = struct.pack(">H", _checksum(icmp))
    ip = bytearray(pkt[:ihl])
    ip[12:16], ip[16:20] = pkt[16:20], pkt[12:16]
    ip[10:12] = b"\0\0"
    ip[10:12] = struct.pack(">H", _checksum(ip))
    return bytes(ip + icmp)


def _checksum(data):
    if len(data) % 2:
        data = bytes(data) + b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), bytes(data)))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


def _frame(conn, pkt, length=None, later=False):
    frame = le16(len(pkt) if length is None else num(length)) + pkt
    conn.record.message("tunnel_packet_out", frame, later=later, length=len(pkt))
    conn.send(frame)


def _answers(conn, pkts, cut=None, together=False):
    """Frames sent in one write (one TLS record, or several past 16 KiB);
    with cut, the write is split cut bytes into its last frame and the rest
    follows after a pause, so the client holds a partial frame between two
    records. With together, the write's records leave the socket in one
    segment (corked until the last is written): the client finds them all
    arrived at once."""
    frames = b""
    for pkt in pkts:
        frames += le16(len(pkt)) + pkt
        conn.record.message("tunnel_packet_out", le16(len(pkt)) + pkt, length=len(pkt))
    if together:
        raw = getattr(conn.sock, "raw", conn.sock)  # the socket under the TLS layer
        # Room for the whole write: a send that waits for room pushes out
        # what is corked.
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
        try:
            conn.send(frames)
        finally:
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 0)
        return
    if cut is None or not pkts:
        conn.send(frames)
        return
    at = len(frames) - len(pkts[-1]) - 2 + int(cut)
    conn.send(frames[:at])
    time.sleep(0.05)
    conn.send(frames[at:])


def _ip4(src, dst, proto, ident, payload):
    ip = bytearray(struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), ident & 0xFFFF, 0x4000, 64, proto, 0,
                               src, dst))
    ip[10:12] = struct.pack(">H", _checksum(ip))
    return bytes(ip) + payload


def _l4_checksum(src, dst, proto, seg):
    return _checksum(src + dst + struct.pack(">BBH", 0, proto, len(seg)) + bytes(seg))


def _tcp(src, dst, ports, seq, ack, flags, data=b"", options=b""):
    seg = bytearray(struct.pack(">HHIIBBHHH", ports[0], ports[1], seq & 0xFFFFFFFF, ack & 0xFFFFFFFF,
                                (20 + len(options)) // 4 << 4, flags, 65535, 0, 0) + options + data)
    seg[16:18] = struct.pack(">H", _l4_checksum(src, dst, 6, seg))
    return bytes(seg)


def _udp(src, dst, ports, data):
    seg = bytearray(struct.pack(">HHHH", ports[0], ports[1], 8 + len(data), 0) + data)
    seg[6:8] = struct.pack(">H", _l4_checksum(src, dst, 17, seg))
    return bytes(seg)


class _TcpSender:
    """The "tcp" mode: answers the client's SYN as a TCP server would, and
    once the handshake is done sends cfg's stream in one write (one TLS
    record, or several past 16 KiB, which leave together with "corked"):
    runs of segments of mss bytes whose sequence numbers follow on, with a
    UDP datagram to udp_port between two runs when there are several.
    Everything after that is taken and ignored."""

    def __init__(self, cfg):
        self.cfg = cfg
        self.isn = num(cfg.get("isn", 0xFFFFF000))
        self.peer = None  # (client address, our address, client port, our port, client's next sequence number)
        self.sent = False

    def answers(self, pkt):
        if len(pkt) < 40 or pkt[0] != 0x45 or pkt[9] != 6:
            return []
        src, dst = pkt[12:16], pkt[16:20]
        sport, dport, seq, ack = struct.unpack(">HHII", pkt[20:32])
        flags = pkt[33]
        ident = seq & 0xFFFF
        if flags & 0x12 == 0x02:  # the client's SYN: MSS option, as a server answers
            self.peer = (src, dst, sport, dport, (seq + 1) & 0xFFFFFFFF)
            mss = struct.pack(">BBH", 2, 4, int(self.cfg.get("mss", 1000)))
            return [[_ip4(dst, src, 6, ident, _tcp(dst, src, (dport, sport), self.isn, seq + 1, 0x12, b"", mss))]]
        if self.peer is None or self.sent or flags & 0x10 == 0 or ack != (self.isn + 1) & 0xFFFFFFFF:
            return []
        self.sent = True
        return [self._record()]

    def _record(self):
        client, ours, cport, oport, theirs = self.peer
        stream = bytes.fromhex(self.cfg["stream"])
        mss = int(self.cfg.get("mss", 1000))
        runs = [int(n) for n in self.cfg.get("runs", [len(stream) // mss])]
        pkts, at, ident = [], 0, 1
        for i, n in enumerate(runs):
            if i > 0:
                pkts.append(_ip4(ours, client, 17, ident, _udp(ours, client, (9, int(self.cfg["udp_port"])),
                                                                b"between %d" % i)))
                ident += 1
            for _ in range(n):
                data = stream[at:at + mss]
                last = at + len(data) >= len(stream)
                seg = _tcp(ours, client, (oport, cport), self.isn + 1 + at, theirs, 0x18 if last else 0x10, data)
                pkts.append(_ip4(ours, client, 6, ident, seg))
                ident += 1
                at += len(data)
        return pkts


def ssl_tunnel(conn, cfg, tun=None):
    head = conn.recv_exact(3)
    n = int.from_bytes(head[1:3], "little")
    addr = conn.recv_exact(n)
    conn.record.message("vip_announcement", head + addr, type=head[0], length=n,
                        address=addr.split(b"\0", 1)[0].decode("utf-8", "replace"),
                        nul_terminated=addr.endswith(b"\0"))
    reply = raw_or(cfg, lambda: be32(num(cfg.get("result", 0))))
    conn.record.message("vip_reply", reply)
    conn.send(reply)
    for p in cfg.get("packets", []):
        if isinstance(p, dict):
            _frame(conn, bytes.fromhex(p.get("hex", "")), p.get("length"))
        else:
            _frame(conn, bytes.fromhex(p))
    mode = cfg.get("mode", "sink")
    held = []  # icmp answers waiting to leave together
    sender = _TcpSender(cfg) if mode == "tcp" else None
    taken = 0
    others = [tun.fd] if tun is not None else []
    # A TUN device's traffic is recorded while the loop has nothing to do:
    # a file written at each packet would pace the tunnel.
    later = tun is not None
    while not conn.stop.is_set():
        ready = _readable(conn, others, 0)
        if not ready:
            conn.record.flush()
            ready = _readable(conn, others)
        for s in ready:
            if tun is not None and s == tun.fd:
                _frame(conn, tun.read(), later=later)
                continue
            lh = conn.recv_exact(2)
            length = int.from_bytes(lh, "little")
            pkt = conn.recv_exact(length) if 0 < length <= 1500 else b""
            conn.record.message("tunnel_packet_in", lh + pkt, later=later, length=length,
                                valid=0 < length <= 1500)
            if not pkt:
                raise Closed("bad tunnel packet length %d" % length)
            taken += 1
            if cfg.get("close_after_packets") is not None and taken >= int(cfg["close_after_packets"]):
                return "close"  # in the middle of the client's traffic
            if tun is not None:
                tun.write(pkt)
            elif mode == "echo":
                _frame(conn, pkt)
            elif sender is not None:
                for write in sender.answers(pkt):
                    _answers(conn, write, together=bool(cfg.get("corked")))
            elif mode == "icmp":
                answer = _icmp_reply(pkt)
                if answer:
                    held.append(answer)
                if len(held) >= int(cfg.get("together", 1)):
                    _answers(conn, held, cfg.get("cut"))
                    held = []
