"""Domain 2 policy exchanges, domain 3 application tunnels, domain 6 SSL tunnel."""
import ipaddress
import os
import socket
import struct
import threading
import time
import unittest
import xml.etree.ElementTree as ET

from gwtest import GatewayTest
from wireclient import be16, be32


def policy_request(cmd, h=bytes(31)):
    return bytes([1, cmd, 0, 0]) + h + b"\0"


class Policies(GatewayTest):
    def fetch(self, gw, cmd, h=bytes(31)):
        ch = self.channel(gw.addr())
        self.assertEqual(ch.domain(2)[0], 0)
        ch.send(policy_request(cmd, h))
        head = ch.read(40)
        n = struct.unpack(">i", head[36:40])[0]
        body = ch.read(n) if n > 0 and not head[1:5] == be32(0xEEDDCC01) else b""
        return head, body

    def test_documents_unchanged_errors_and_heartbeat(self):
        gw = self.start({"domains": {"2": {"policies": {
            "2": [{"hash": "h1", "body": "<NetCfg/>"}, {}],
            "6": {"vnic": {"ip": "10.0.0.2", "mask": "255.255.255.0", "mtu": 1400}},
            "7": {"errno": 0xDDEEFFFE, "errors": ["one", "two"]},
            "3": {"errno": 0xEEDDCC01, "length": 0}}}}})
        head, body = self.fetch(gw, 2)
        self.assertEqual(head[0], 2)
        self.assertEqual(head[1:5], be32(0))
        self.assertEqual(head[5:36], b"h1" + bytes(29))
        self.assertEqual(body, b"<NetCfg/>")
        head, body = self.fetch(gw, 2, b"h1" + bytes(29))
        self.assertEqual((head[1:5], head[36:40], body), (be32(0), be32(0), b""))
        self.assertEqual(bytes.fromhex(gw.messages(1, "policy_request")[0]["hash"]), b"h1" + bytes(29))
        _, body = self.fetch(gw, 6)
        vnic = ET.fromstring(body).find("VNIC")
        self.assertEqual((vnic.get("ip"), vnic.get("mtu")), ("10.0.0.2", "1400"))
        head, body = self.fetch(gw, 7)
        self.assertEqual(head[1:5], be32(0xDDEEFFFE))
        self.assertEqual([e.text for e in ET.fromstring(body).findall("ErrorInfo")], ["one", "two"])
        head, _ = self.fetch(gw, 3)
        self.assertEqual((head[1:5], head[36:40]), (be32(0xEEDDCC01), be32(0)))
        head, _ = self.fetch(gw, 1)
        self.assertEqual((head[0], head[1:5], head[36:40]), (1, be32(0), be32(0)))
        self.assertEqual(gw.received(5)[35:], policy_request(1))

    def test_documents_padded_to_a_size(self):
        gw = self.start({"domains": {"2": {"policies": {
            "7": {"body": "<SysCfg/>", "pad_to": 64},
            "6": {"errno": 0xDDEEFFFE, "errors": ["x"], "pad_to": 300},
            "2": {"body": "<NetCfg/>", "pad_to": 4}}}}})
        cases = [(7, 64, b"<SysCfg/>"), (6, 300, b"<?xml")]
        for cmd, size, start in cases:
            head, body = self.fetch(gw, cmd)
            self.assertEqual(struct.unpack(">i", head[36:40])[0], size)
            self.assertEqual(len(body), size)
            self.assertTrue(body.startswith(start), body[:20])
            self.assertEqual(body[body.rindex(b">") + 1:].strip(b" "), b"")
        # A size below the document's is the scenario's mistake: no reply.
        ch = self.channel(gw.addr())
        self.assertEqual(ch.domain(2)[0], 0)
        ch.send(policy_request(2))
        self.assertEqual(ch.read_all(), b"")

    def test_held_hash_gets_unchanged_and_timing_faults(self):
        gw = self.start({"domains": {"2": {"policies": {
            "7": {"hash": "s1", "body": "<SysCfg/>"},
            "4": {"hash": "m1", "body": "<M/>", "always_send": True},
            "1": [{"delay_ms": 300}, {"stall": True}]}}}})
        held = b"s1" + bytes(29)
        cases = [(7, bytes(31), b"<SysCfg/>"), (7, held, b""), (7, b"other" + bytes(26), b"<SysCfg/>"),
                 (4, b"m1" + bytes(29), b"<M/>")]
        for cmd, h, want in cases:
            head, body = self.fetch(gw, cmd, h)
            self.assertEqual((head[1:5], body), (be32(0), want), (cmd, h))
            self.assertEqual(struct.unpack(">i", head[36:40])[0], len(want))
        sent = time.time()
        self.fetch(gw, 1)
        self.assertGreaterEqual(time.time() - sent, 0.3)
        self.assertAlmostEqual(gw.messages(4, "policy_request")[0]["time"], sent, delta=0.25)
        ch = self.channel(gw.addr(), timeout=1)
        self.assertEqual(ch.domain(2)[0], 0)
        ch.send(policy_request(1))
        with self.assertRaises(socket.timeout):
            ch.read(1)

    def test_heartbeat_sequence_over_connections(self):
        gw = self.start({"domains": {"2": [{"handshake": {"status": 0xEEDDCCB9, "text": "t"}}, {}]}})
        ch = self.channel(gw.addr())
        self.assertEqual(ch.domain(2), (0xEEDDCCB9, b"t"))
        head, _ = self.fetch(gw, 1)
        self.assertEqual(head[1:5], be32(0))


class AppTunnel(GatewayTest):
    def open(self, gw, host, port, cmd=1):
        ch = self.channel(gw.addr())
        self.assertEqual(ch.domain(3)[0], 0)
        ip = ipaddress.ip_address(host)
        atyp = 4 if ip.version == 6 else 1
        ch.send(bytes([5, cmd, 0, atyp]) + ip.packed + be16(port))
        return ch

    def test_relay_to_echo_and_http_targets(self):
        gw = self.start({})
        echo = gw.ready["targets"]["echo"]
        ch = self.open(gw, "127.0.0.1", echo)
        reply = ch.read(10)
        self.assertEqual(reply[:2], b"\x05\x00")
        ch.send(b"ping through the tunnel")
        self.assertEqual(ch.read(23), b"ping through the tunnel")
        rec = gw.messages(0, "app_tunnel_request")[0]
        self.assertEqual((rec["command"], rec["atyp"], rec["host"], rec["port"]), (1, 1, "127.0.0.1", echo))
        self.assertEqual(gw.received(0)[35:45], bytes([5, 1, 0, 1, 127, 0, 0, 1]) + be16(echo))
        ch = self.open(gw, "127.0.0.1", gw.ready["targets"]["http"])
        ch.read(10)
        ch.send(b"GET /x HTTP/1.0\r\n\r\n")
        self.assertIn(b"qg gateway target: /x", ch.read_all())

    def test_ipv6_request_is_22_bytes_and_named_target_overrides(self):
        gw = self.start({"domains": {"3": {"target": "echo"}}})
        ch = self.open(gw, "2001:db8::1", 443)
        self.assertEqual(ch.read(10)[:2], b"\x05\x00")
        ch.send(b"x")
        self.assertEqual(ch.read(1), b"x")
        rec = gw.messages(0, "app_tunnel_request")[0]
        self.assertEqual((rec["atyp"], rec["host"], rec["port"]), (4, "2001:db8::1", 443))
        self.assertEqual(len(bytes.fromhex(rec["hex"])), 22)

    def test_mapped_destinations_reach_local_servers_only(self):
        local = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(local.close)
        gw = self.start({"domains": {"3": {"map": {
            "10.9.9.9:80": "echo", "10.9.9.9:81": "127.0.0.1:%d" % local.getsockname()[1],
            "10.9.9.9:82": "10.1.1.1:80"}}}})
        ch = self.open(gw, "10.9.9.9", 80)
        self.assertEqual(ch.read(10)[:2], b"\x05\x00")
        ch.send(b"mapped")
        self.assertEqual(ch.read(6), b"mapped")
        ch = self.open(gw, "10.9.9.9", 81)
        served, _ = local.accept()
        with served:
            served.sendall(b"local server")
            self.assertEqual(ch.read(10)[:2], b"\x05\x00")
            self.assertEqual(ch.read(12), b"local server")
        # A map never leads off loopback, nor does an unmapped destination.
        for port in (82, 83):
            ch = self.open(gw, "10.9.9.9", port)
            self.assertEqual(ch.read(2), b"\x05\x01")
        self.assertEqual([m["host"] for i in range(4) for m in gw.messages(i, "app_tunnel_request")],
                         ["10.9.9.9"] * 4)

    def test_a_reader_that_pauses_still_gets_every_byte(self):
        # A client that stops reading for a while holds the gateway's writes
        # back: the gateway waits for it, as a real one does, rather than
        # ending the tunnel in the middle of the target's bytes.
        payload = os.urandom(1 << 20) * 8
        local = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(local.close)

        def serve():
            served, _ = local.accept()
            with served:
                served.sendall(payload)

        server = threading.Thread(target=serve, daemon=True)
        server.start()
        gw = self.start({"domains": {"3": {"map": {"10.9.9.9:81": "127.0.0.1:%d" % local.getsockname()[1]}}}})
        ch = self.open(gw, "10.9.9.9", 81)
        ch.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        self.assertEqual(ch.read(10)[:2], b"\x05\x00")
        time.sleep(1.0)  # the pause is the misbehaviour under test, not a wait for state
        ch.sock.settimeout(30)
        self.assertEqual(ch.read(len(payload)) == payload, True)
        self.assertEqual(ch.read_all(), b"")
        server.join(30)

    def test_refusals_of_every_length_class(self):
        cases = [("empty", {"text": "", "errno": 7}, 0),
                 ("one", {"text": "e", "errno": 7}, 1),
                 ("max", {"text": {"repeat": 10240}, "errno": 7}, 10240),
                 ("over", {"text": "e", "errno": 7, "length": 10241}, 1),
                 ("not-five", {"ver": 4, "rep": 0, "text": "v", "errno": 7}, 1)]
        gw = self.start({"domains": {"3": [{"refuse": c} for _, c, _ in cases]}})
        for name, cfg, n in cases:
            with self.subTest(name):
                ch = self.open(gw, "127.0.0.1", 9)
                reply = ch.read(10)
                self.assertEqual(reply[:2], bytes([cfg.get("ver", 5), cfg.get("rep", 1)]))
                self.assertEqual(ch.read(4), be32(7))
                self.assertEqual(ch.read(2), be16(cfg.get("length", n)))
                self.assertEqual(len(ch.read(n)), n)

    def test_stall_after_sends_part_of_the_reply_then_nothing(self):
        gw = self.start({"domains": {"3": [{"stall_after": 5}, {"refuse": {"text": "no"}, "stall_after": 12}]}})
        for n in (5, 12):
            with self.subTest(n):
                ch = self.open(gw, "127.0.0.1", gw.ready["targets"]["echo"])
                self.assertEqual(len(ch.read(n)), n)
                ch.sock.settimeout(0.3)
                with self.assertRaises(socket.timeout):
                    ch.sock.recv(1)

    def test_http_target_echoes_posts_and_redirects(self):
        gw = self.start({})
        http = gw.ready["targets"]["http"]
        body = os.urandom(70000)
        ch = self.open(gw, "127.0.0.1", http)
        ch.read(10)
        ch.send(b"POST /p HTTP/1.0\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        self.assertTrue(ch.read_all().endswith(b"\r\n\r\n" + body))
        ch = self.open(gw, "127.0.0.1", http)
        ch.read(10)
        ch.send(b"GET /redirect?to=http%3A%2F%2F10.0.0.5%3A8080%2Fa HTTP/1.0\r\n\r\n")
        answer = ch.read_all()
        self.assertTrue(answer.startswith(b"HTTP/1.0 302"))
        self.assertIn(b"\r\nLocation: http://10.0.0.5:8080/a\r\n", answer)

    def test_destinations_outside_loopback_are_refused(self):
        gw = self.start({})
        ch = self.open(gw, "192.0.2.1", 80)
        self.assertEqual(ch.read(10)[:2], b"\x05\x01")
        err, n = struct.unpack(">IH", ch.read(6))
        self.assertIn(b"loopback", ch.read(n))


def checksum(data):
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    s = (s >> 16) + (s & 0xFFFF)
    return ~(s + (s >> 16)) & 0xFFFF


def icmp_echo(src, dst):
    icmp = bytearray(b"\x08\x00\x00\x00\x12\x34\x00\x01" + b"abcdefgh")
    icmp[2:4] = struct.pack(">H", checksum(bytes(icmp)))
    ip = bytearray(struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(icmp), 1, 0, 64, 1, 0,
                               socket.inet_aton(src), socket.inet_aton(dst)))
    ip[10:12] = struct.pack(">H", checksum(bytes(ip)))
    return bytes(ip + icmp)


class SslTunnel(GatewayTest):
    def open(self, gw, vip="10.0.0.2"):
        ch = self.channel(gw.addr())
        self.assertEqual(ch.domain(6)[0], 0)
        text = vip.encode() + b"\0"
        ch.send(b"\x04" + struct.pack("<H", len(text)) + text)
        return ch

    def test_announcement_and_packets_both_ways(self):
        gw = self.start({"domains": {"6": {"mode": "icmp", "packets": ["45000014", {"hex": "aa", "length": 1501}]}}})
        ch = self.open(gw)
        self.assertEqual(ch.read(4), be32(0))
        self.assertEqual(ch.read(6), b"\x04\x00" + bytes.fromhex("45000014"))
        self.assertEqual(ch.read(3), struct.pack("<H", 1501) + b"\xaa")
        ping = icmp_echo("10.0.0.2", "10.1.0.1")
        ch.send(struct.pack("<H", len(ping)) + ping)
        n = struct.unpack("<H", ch.read(2))[0]
        pong = ch.read(n)
        self.assertEqual((pong[12:16], pong[16:20], pong[20]),
                         (socket.inet_aton("10.1.0.1"), socket.inet_aton("10.0.0.2"), 0))
        ann = gw.messages(0, "vip_announcement")[0]
        self.assertEqual((ann["type"], ann["length"], ann["address"], ann["nul_terminated"]),
                         (4, 9, "10.0.0.2", True))
        self.assertEqual(gw.received(0)[35:47], b"\x04\x09\x0010.0.0.2\0")
        pkt = gw.messages(0, "tunnel_packet_in")[0]
        self.assertEqual((pkt["length"], bytes.fromhex(pkt["hex"])[2:]), (len(ping), ping))

    @unittest.skipUnless(os.environ.get("QG_NS_NET") == "1", "needs the test's own network namespace")
    def test_packets_through_a_tun_device_reach_the_kernel(self):
        gw = self.start({"tun": {"name": "qggw0", "address": "10.99.0.1/24"}})
        ch = self.open(gw, "10.99.0.2")
        self.assertEqual(ch.read(4), be32(0))
        ping = icmp_echo("10.99.0.2", "10.99.0.1")
        ch.send(struct.pack("<H", len(ping)) + ping)
        while True:  # the kernel may send other packets (router solicitations) first
            n = struct.unpack("<H", ch.read(2))[0]
            pkt = ch.read(n)
            if pkt[0] >> 4 == 4 and pkt[9] == 1:
                break
        self.assertEqual((pkt[12:16], pkt[16:20], pkt[20]),
                         (socket.inet_aton("10.99.0.1"), socket.inet_aton("10.99.0.2"), 0))
        self.assertEqual(pkt[28:], b"abcdefgh")

    def test_invalid_client_packet_length_is_recorded_and_ends_the_tunnel(self):
        gw = self.start({"domains": {"6": {"result": 5}}})
        ch = self.open(gw)
        self.assertEqual(ch.read(4), be32(5))
        ch.send(struct.pack("<H", 0))
        self.assertEqual(ch.read_all(), b"")
        pkt = gw.wait_closed(0)["messages"][-1]
        self.assertEqual((pkt["kind"], pkt["length"], pkt["valid"]), ("tunnel_packet_in", 0, False))


if __name__ == "__main__":
    unittest.main()
