"""The tunnel's far end, driven as the service's tunnel would drive it.

Runs inside testing/nsrun --net: the far end makes its TUN device in the
test's namespace; packets a client sends framed come out of that device to
the kernel, and the kernel's answers come back framed. Every other domain is
relayed to a plain recording server standing for the simulated gateway.
Standard TLS through Python's ssl; TLCP through the peer's own client tool."""

import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "gateway"))
from gwlib.certs import CertStore, Sm2Store  # noqa: E402

TUN = "qgfar0"
FAR_ADDR = "10.77.0.1"
CLIENT_ADDR = "10.77.0.2"
SID = bytes(range(1, 33))
REQUEST_SECONDS = 1


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


def ipv4(proto, src, dst, payload, ident=0x4242):
    head = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), ident, 0, 64, proto, 0,
                       socket.inet_aton(src), socket.inet_aton(dst))
    head = head[:10] + struct.pack("!H", checksum(head)) + head[12:]
    return head + payload


def echo_request(size, seq):
    """An ICMP echo request from the client's address whose IP packet is size bytes."""
    data = bytes((i * 7) & 0xFF for i in range(size - 28))
    icmp = struct.pack("!BBHHH", 8, 0, 0, 0x51, seq) + data
    icmp = icmp[:2] + struct.pack("!H", checksum(icmp)) + icmp[4:]
    return ipv4(1, CLIENT_ADDR, FAR_ADDR, icmp)


def udp(sport, dport, payload):
    seg = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    pseudo = socket.inet_aton(CLIENT_ADDR) + socket.inet_aton(FAR_ADDR) + struct.pack("!BBH", 0, 17, len(seg))
    seg = seg[:6] + struct.pack("!H", checksum(pseudo + seg) or 0xFFFF) + seg[8:]
    return ipv4(17, CLIENT_ADDR, FAR_ADDR, seg)


def tcp(sport, dport, seq, ack, flags, payload=b"", options=b""):
    off = (20 + len(options)) // 4
    seg = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, off << 4, flags, 65535, 0, 0) + options + payload
    pseudo = socket.inet_aton(CLIENT_ADDR) + socket.inet_aton(FAR_ADDR) + struct.pack("!BBH", 0, 6, len(seg))
    seg = seg[:16] + struct.pack("!H", checksum(pseudo + seg)) + seg[18:]
    return ipv4(6, CLIENT_ADDR, FAR_ADDR, seg)


def frame(pkt, length=None):
    return struct.pack("<H", len(pkt) if length is None else length) + pkt


def domain_request(domain):
    return bytes([1, 2]) + SID + bytes([domain])


def announcement(addr):
    text = addr.encode() + b"\0"
    return bytes([1]) + struct.pack("<H", len(text)) + text


class PlainGateway:
    """Stands for the simulated gateway's plain listener: records what each
    connection sends and answers "seen:<n>" per read."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.received = []
        self.lock = threading.Lock()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        with conn:
            got = b""
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                got += data
                with self.lock:
                    self.received.append(got)
                conn.sendall(b"seen:%d" % len(got))

    def last(self):
        with self.lock:
            return self.received[-1] if self.received else b""


def read_exact(sock, n, what):
    buf = b""
    while len(buf) < n:
        data = sock.recv(n - len(buf))
        if not data:
            raise AssertionError("the far end closed while %s (%d of %d bytes)" % (what, len(buf), n))
        buf += data
    return buf


def read_frame(sock, what):
    n = struct.unpack("<H", read_exact(sock, 2, what))[0]
    return n, read_exact(sock, n, what)


def run(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class FarEndTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.environ.get("QG_NS_NET") != "1":
            raise unittest.SkipTest("must run under testing/nsrun --net")
        run(["ip", "link", "set", "lo", "up"])
        cls.work = tempfile.mkdtemp()
        cls.gateway = PlainGateway()
        store = CertStore(os.path.join(cls.work, "tls"))
        cls.ca = store.ca_path
        cert, key = store.server()
        sm2 = Sm2Store(os.path.join(cls.work, "sm2"), os.environ["QG_GMSSL_BIN"])
        cls.sm2 = sm2
        cls.proc = subprocess.Popen(
            [os.environ["QG_FAR_END"], "--forward", "127.0.0.1:%d" % cls.gateway.port, "--tun", TUN,
             "--tls", "127.0.0.1:0", "--tls-cert", cert, "--tls-key", key,
             "--tlcp", "127.0.0.1:0", "--certs", sm2.server_certs, "--keys", sm2.server_keys, "--pass", sm2.PASS,
             "--request-seconds", str(REQUEST_SECONDS)],
            stdout=subprocess.PIPE, text=True)
        line = cls.proc.stdout.readline()
        if not line:
            raise AssertionError("the far end did not start")
        cls.ports = json.loads(line)
        run(["ip", "addr", "add", FAR_ADDR + "/24", "dev", TUN])
        run(["ip", "link", "set", TUN, "up"])

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(10)
        cls.gateway.sock.close()

    def tls(self):
        ctx = ssl.create_default_context(cafile=self.ca)
        ctx.check_hostname = False
        raw = socket.create_connection(("127.0.0.1", self.ports["tls"]), timeout=10)
        sock = ctx.wrap_socket(raw)
        self.addCleanup(sock.close)
        return sock

    def open_tunnel(self):
        sock = self.tls()
        sock.sendall(domain_request(6))
        self.assertEqual(b"\0\0\0\0\0\x20" + SID, read_exact(sock, 38, "answering the domain request"))
        sock.sendall(announcement(CLIENT_ADDR))
        self.assertEqual(b"\0\0\0\0", read_exact(sock, 4, "answering the address"))
        return sock

    def test_packets_reach_the_device_and_its_answers_come_back_framed(self):
        sock = self.open_tunnel()
        # Smallest and largest echo requests; two in one write as well.
        for sizes in ([84], [1500], [100, 200]):
            sock.sendall(b"".join(frame(echo_request(n, i)) for i, n in enumerate(sizes)))
            for i, n in enumerate(sizes):
                while True:
                    length, pkt = read_frame(sock, "waiting for the echo reply")
                    if pkt[9] == 1:
                        break  # anything else the kernel sends on a new link is skipped
                self.assertEqual(n, length)
                self.assertEqual((0, i), (pkt[20], struct.unpack("!H", pkt[26:28])[0]), "echo reply %d" % i)
                self.assertEqual(echo_request(n, i)[28:], pkt[28:])

        # UDP both ways: the device hands the packet to a local socket, whose
        # answer goes out through the device, framed.
        listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(listener.close)
        listener.bind((FAR_ADDR, 0))
        listener.settimeout(10)
        sock.sendall(frame(udp(4000, listener.getsockname()[1], b"into the device")))
        data, peer = listener.recvfrom(100)
        self.assertEqual((b"into the device", (CLIENT_ADDR, 4000)), (data, peer))
        listener.sendto(b"out of the device", peer)
        while True:
            _, pkt = read_frame(sock, "waiting for the UDP answer")
            if pkt[9] == 17:
                break
        self.assertEqual(b"out of the device", pkt[28:])

    def connect_into_the_device(self, sock, sport, mss):
        """A TCP connection from the client's address to a socket behind the
        device, opened with the given MSS: (the accepted socket's listener,
        its port, our initial sequence number, the peer's)."""
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind((FAR_ADDR, 0))
        listener.listen(1)
        listener.settimeout(10)
        port, isn = listener.getsockname()[1], 1000
        sock.sendall(frame(tcp(sport, port, isn, 0, 0x02, options=struct.pack("!BBH", 2, 4, mss))))
        while True:
            _, pkt = read_frame(sock, "waiting for the SYN-ACK")
            if pkt[9] == 6 and pkt[33] == 0x12:
                break
        return listener, port, isn, struct.unpack("!I", pkt[24:28])[0]

    def test_tcp_segments_sent_together_reach_the_socket_as_the_stream(self):
        """The far end joins a run of one send's segments into one write; a
        stream with runs, a segment ahead of its place and one sent twice
        still reaches the receiving socket as the bytes sent."""
        sock = self.open_tunnel()
        sport = 40123
        listener, port, isn, peer_isn = self.connect_into_the_device(sock, sport, 1000)
        data = bytes((i * 31 + i // 997) & 0xFF for i in range(9000))
        seg = [data[i:i + 1000] for i in range(0, len(data), 1000)]

        def segment(k, flags=0x10):
            return tcp(sport, port, isn + 1 + 1000 * k, peer_isn + 1, flags, seg[k])

        order = [segment(0), segment(1), segment(2), segment(4), segment(3), segment(5), segment(5),
                 segment(6), segment(7), segment(8, 0x18)]
        sock.sendall(frame(tcp(sport, port, isn + 1, peer_isn + 1, 0x10)) + b"".join(frame(p) for p in order))
        conn, _ = listener.accept()
        self.addCleanup(conn.close)
        conn.settimeout(10)
        got = b""
        while len(got) < len(data):
            more = conn.recv(65536)
            if not more:
                break
            got += more
        self.assertEqual(data, got)

    def test_a_stream_from_behind_the_device_comes_out_as_packets_of_the_mss(self):
        """The kernel hands the device whole sends of many segments (TSO);
        the far end frames each segment alone, no larger than the MSS the
        client asked for, with its own sound checksums, and the segments
        carry the stream as the socket sent it."""
        sock = self.open_tunnel()
        sport, mss = 40124, 1000
        listener, port, isn, peer_isn = self.connect_into_the_device(sock, sport, mss)
        sock.sendall(frame(tcp(sport, port, isn + 1, peer_isn + 1, 0x10)))
        conn, _ = listener.accept()
        self.addCleanup(conn.close)
        data = bytes((i * 13 + i // 1009) & 0xFF for i in range(60000))
        threading.Thread(target=conn.sendall, args=(data,), daemon=True).start()
        got, stream, segments = {}, b"", 0
        while len(stream) < len(data):
            length, pkt = read_frame(sock, "waiting for the stream (%d of %d bytes)" % (len(stream), len(data)))
            if pkt[9] != 6 or struct.unpack("!HH", pkt[20:24]) != (port, sport):
                continue
            headers = 20 + (pkt[32] >> 4) * 4
            payload = pkt[headers:]
            segments += 1
            self.assertLessEqual(len(payload), mss, "a segment larger than the MSS")
            self.assertEqual(length, struct.unpack("!H", pkt[2:4])[0], "the IP length of a segment")
            self.assertEqual(0, checksum(pkt[:20]), "the IP checksum of a segment")
            pseudo = pkt[12:20] + struct.pack("!BBH", 0, 6, length - 20)
            self.assertEqual(0, checksum(pseudo + pkt[20:]), "the TCP checksum of a segment")
            seq = struct.unpack("!I", pkt[24:28])[0] - peer_isn - 1
            got[seq] = payload
            while len(stream) in got:
                stream += got.pop(len(stream))
            # Everything in order so far is acknowledged, so the sender goes on.
            sock.sendall(frame(tcp(sport, port, isn + 1, peer_isn + 1 + len(stream), 0x10)))
        self.assertEqual(data, stream)
        self.assertGreaterEqual(segments, len(data) // mss)

    def test_the_bulk_domain_streams_framed_packets_whatever_the_client_sends(self):
        """A benchmark's reference for the inbound direction: after the
        tunnel's answer, frames of 1400-byte UDP packets keep coming, and
        what the client sends meanwhile does not stop them."""
        sock = self.tls()
        sock.sendall(domain_request(0xB0))
        self.assertEqual(b"\0\0\0\0\0\x20" + SID, read_exact(sock, 38, "answering the domain request"))
        for i in range(200):
            if i == 100:
                sock.sendall(frame(echo_request(84, 1)))  # dropped, not answered
            length, pkt = read_frame(sock, "reading the bulk stream (frame %d)" % i)
            self.assertEqual((1400, 1400, 17, 9), (length, struct.unpack("!H", pkt[2:4])[0], pkt[9],
                                                   struct.unpack("!H", pkt[22:24])[0]), "frame %d" % i)

    def test_bad_packet_lengths_end_the_tunnel(self):
        for length in (0, 1501, 0xFFFF):
            with self.subTest(length=length):
                sock = self.open_tunnel()
                sock.sendall(frame(b"", length=length))
                # Packets the kernel sent to the device meanwhile may come first.
                sock.settimeout(10)
                closed = False
                for _ in range(100):
                    try:
                        if not sock.recv(65536):
                            closed = True
                            break
                    except (ConnectionResetError, ssl.SSLError):
                        closed = True
                        break
                self.assertTrue(closed, "the tunnel stayed open after a packet length of %d" % length)

    def test_an_incomplete_request_is_given_up(self):
        for partial in (domain_request(6)[:20], domain_request(6) + announcement(CLIENT_ADDR)[:2]):
            with self.subTest(sent=len(partial)):
                sock = self.tls()
                sock.sendall(partial)
                sock.settimeout(2 * REQUEST_SECONDS + 5)
                start = time.monotonic()
                try:
                    if len(partial) > 35:
                        read_exact(sock, 38, "answering the domain request")
                    rest = sock.recv(100)
                except (ConnectionResetError, ssl.SSLError):
                    rest = b""
                except socket.timeout:
                    self.fail("the far end still waits for the rest of the request after %.0f s"
                              % (time.monotonic() - start))
                self.assertEqual(b"", rest)

    def test_other_domains_reach_the_gateway_unchanged(self):
        sock = self.tls()
        sent = domain_request(1) + b"login body"
        sock.sendall(sent)
        self.assertTrue(read_exact(sock, 5, "waiting for the gateway's answer").startswith(b"seen:"))
        deadline = time.monotonic() + 10
        while self.gateway.last() != sent and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(sent, self.gateway.last())

    def tlcp_exchange(self, data):
        path = os.path.join(self.work, "tlcp-in.bin")
        with open(path, "wb") as f:
            f.write(data)
        done = subprocess.run([os.environ["QG_GMSSL_BIN"], "tlcp_client", "-host", "localhost",
                               "-port", str(self.ports["tlcp"]), "-cacert", self.sm2.ca_path, "-cipher_suite", "TLS_ECC_SM4_CBC_SM3", "-in", path],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(0, done.returncode, done.stderr.decode(errors="replace"))
        return done.stdout

    def test_tlcp_carries_the_tunnel_and_the_relay(self):
        out = self.tlcp_exchange(domain_request(6) + announcement(CLIENT_ADDR) + frame(echo_request(84, 9)))
        reply = b"\0\0\0\0\0\x20" + SID + b"\0\0\0\0"
        self.assertIn(reply, out)
        self.assertIn(echo_request(84, 9)[28:], out[out.index(reply):], "no echo reply over TLCP")
        sent = domain_request(1) + b"over tlcp"
        out = self.tlcp_exchange(sent)
        self.assertIn(b"seen:", out)
        self.assertEqual(sent, self.gateway.last())


if __name__ == "__main__":
    unittest.main(verbosity=2)
