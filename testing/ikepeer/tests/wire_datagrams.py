"""Datagrams from outside, written with scapy, on both ports of one library
process hosted by the test peer in a namespace of its own: which first
main-mode messages are answered, which malformed ones are dropped, ESP-in-UDP
reaching the host byte for byte, the tunnel limit under a flood, and replies
leaving from the address the request was sent to (seen with tcpdump).

    this namespace 10.84.0.1 -- veth -- 10.84.0.2 and 10.84.0.3 library
"""

import os
import select
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from scapy.layers.isakmp import ISAKMP, ISAKMP_payload_Proposal, ISAKMP_payload_SA, ISAKMP_payload_Transform

from test_ikepeer import LIB, named_namespace, start_office_peer, veth_pair
from test_ikepeer_routed import CaptureTool, PeersInNamespaces, tool_env

SENDER, LIB_ADDR, LIB_ADDR2 = "10.84.0.1", "10.84.0.2", "10.84.0.3"
MARKER = bytes(4)
TUNNEL_LIMIT = 1040
CFG_NOT_MATCH = 19


def first_message(cookie):
    """Main-mode message 1 with one SM4/SM3 digital-envelope offer of eight hours under GMv1."""
    transform = ISAKMP_payload_Transform(num=0, id=1, transforms=[
        (1, 127), (20, 2), (2, 20), (3, 10), (4, 2), (11, 1), (12, 28800)])
    sa = ISAKMP_payload_SA(DOI=1, situation=1, prop=ISAKMP_payload_Proposal(proposal=0, proto=1, trans_nb=1,
                                                                             trans=transform))
    return bytes(ISAKMP(init_cookie=cookie, resp_cookie=bytes(8), exch_type=2, version=0x11) / sa)


def with_length(message, length):
    """The message with its header's length field set to `length`."""
    return message[:24] + struct.pack("!I", length) + message[28:]


def isakmp_of(data, port):
    """The ISAKMP message of a reply: on port 4500 behind the marker."""
    if port == 4500:
        return data[4:] if data[:4] == MARKER else None
    return data


class Sender:
    """UDP sockets of this namespace on ports 500 and 4500: what the library
    answers comes back to them."""

    def __init__(self, addr):
        self.socks = {}
        for port in (500, 4500):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((addr, port))
            self.socks[port] = s
        self.replies = []  # (source address, source port, our port, ISAKMP bytes or None)

    def close(self):
        for s in self.socks.values():
            s.close()

    def send(self, port, data, dst):
        self.socks[port].sendto(data, (dst, port))

    def collect(self, until, deadline_s=20.0):
        """Reads replies until `until(replies)` holds or the deadline passes."""
        end = time.monotonic() + deadline_s
        while not until(self.replies) and time.monotonic() < end:
            ready, _, _ = select.select(list(self.socks.values()), [], [], 0.2)
            for s in ready:
                data, (addr, sport) = s.recvfrom(65535)
                port = s.getsockname()[1]
                self.replies.append((addr, sport, port, isakmp_of(data, port)))
        return until(self.replies)

    def answered(self, cookie):
        return [r for r in self.replies if r[3] is not None and r[3][:8] == cookie]


class Tcpdump(CaptureTool):
    """tcpdump on one interface into a file, read back by tcpdump."""

    def __init__(self, iface, path):
        super().__init__(["tcpdump", "-i", iface, "-n", "-U", "--immediate-mode", "-Z", "root", "-w", path, "udp"],
                         b"listening on", path)

    def lines(self):
        out = subprocess.run(["tcpdump", "-r", self.path, "-n", "-t"], capture_output=True, text=True,
                             env=tool_env()).stdout
        return out.splitlines()

    def seen(self, wanted, deadline_s=10.0):
        """The lines once every wanted beginning is among them, re-reading the
        file as it grows; what was seen by the deadline otherwise."""
        end = time.monotonic() + deadline_s
        while True:
            lines = self.lines()
            if all(any(line.startswith(w) for line in lines) for w in wanted) or time.monotonic() >= end:
                return lines
            time.sleep(0.2)


@unittest.skipUnless(LIB and os.path.exists(LIB), "IKEPEER_LIB names no library")
class DatagramTest(PeersInNamespaces):
    FOLDER = "ikedgram_"
    NS = "ikdg%d" % os.getpid()


    def setUp(self):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=False)
        named_namespace(self, self.NS)
        veth_pair(self, "ikd0", "ikd1", self.NS)
        self.ip("addr", "add", SENDER + "/24", "dev", "ikd0")
        self.ip("link", "set", "ikd0", "up")
        for addr in (LIB_ADDR, LIB_ADDR2):
            self.ip("addr", "add", addr + "/24", "dev", "ikd1", ns=self.NS)
        self.ip("link", "set", "ikd1", "up", ns=self.NS)
        self.ip("link", "set", "lo", "up", ns=self.NS)
        self.work = tempfile.mkdtemp(prefix="ikedgram_run_", dir=self.dir)
        self.sender = Sender(SENDER)
        self.addCleanup(self.sender.close)

    def start_library(self, *extra):
        """The library in the namespace, with the sender as its configured peer
        under the product version of the offer."""
        return start_office_peer(self, os.path.join(self.work, "lib"), self.creds, "--local", LIB_ADDR,
                                 "--remote", SENDER, "--ike-setting", "local-product-version GMv1", *extra,
                                 prefix=("ip", "netns", "exec", self.NS))

    def test_first_messages_are_dropped_unless_the_responder_role_is_on(self):
        peer = self.start_library()
        cookies = [os.urandom(8), os.urandom(8)]
        self.sender.send(500, first_message(cookies[0]), LIB_ADDR)
        self.sender.send(4500, MARKER + first_message(cookies[1]), LIB_ADDR)
        # ESP after them on port 4500: once it reaches the host the port's
        # earlier datagram has been handled
        esp = b"\x00\x00\x10\x01" + os.urandom(40)
        self.sender.send(4500, esp, LIB_ADDR)
        self.assertEqual([esp.hex()], [e["data"] for e in peer.wait_for("ipsec_write_esp_in_udp_packet", 1)])
        # port 500 has no such marker: a bounded wait for an answer that must not come
        self.assertFalse(self.sender.collect(lambda r: r, deadline_s=1.0), self.sender.replies)
        self.assertEqual(0, peer.ask("count")["result"], "no half-open entry")

    def test_datagrams_on_both_ports(self):
        peer = self.start_library("--responder")
        first = first_message(os.urandom(8))
        esp = b"\x00\x00\x20\x02" + os.urandom(60)
        rows = [
            # (what, port, datagram, answered)
            ("short", 500, first_message(os.urandom(8))[:20], False),
            ("over 10000 bytes", 500, with_length(first + bytes(10001 - len(first)), 10001), False),
            ("length field one too many", 500, with_length(first_message(os.urandom(8)), len(first) + 1), False),
            ("length field one too few", 500, with_length(first_message(os.urandom(8)), len(first) - 1), False),
            ("version 3", 500, first_message(os.urandom(8))[:17] + b"\x30" + first[18:], False),
            ("marker on port 500", 500, MARKER + first_message(os.urandom(8)), False),
            ("keep-alive on port 500", 500, b"\xff", False),
            ("first message on 500", 500, first_message(os.urandom(8)), True),
            ("no marker on 4500 is ESP", 4500, first_message(os.urandom(8)), False),
            ("keep-alive on 4500", 4500, b"\xff", False),
            ("ESP-in-UDP", 4500, esp, False),
            ("marker and first message on 4500", 4500, MARKER + first_message(os.urandom(8)), True),
        ]
        for _, port, data, _ in rows:
            self.sender.send(port, data, LIB_ADDR)
        wanted = [data[4:12] if port == 4500 else data[:8] for _, port, data, answered in rows if answered]
        # each port's socket is read in order: once its last, answered, row
        # has its reply the earlier rows of that port have been handled
        self.assertTrue(self.sender.collect(lambda r: all(self.sender.answered(c) for c in wanted)),
                        (self.sender.replies, peer.events("log")))
        for what, port, data, answered in rows:
            with self.subTest(what):
                cookie = data[4:12] if data[:4] == MARKER else data[:8]
                replies = self.sender.answered(cookie) if len(data) >= 8 else []
                self.assertEqual(answered, bool(replies), self.sender.replies)
                for addr, sport, to_port, reply in replies:
                    self.assertEqual((LIB_ADDR, port, port), (addr, sport, to_port))
                    self.assertEqual(2, reply[18], "main mode")
                    self.assertNotEqual(bytes(8), reply[8:16], "the responder's cookie")
        # what port 4500 takes for ESP reaches the host byte for byte, in order
        to_host = [data.hex() for _, port, data, _ in rows if port == 4500 and data[:4] != MARKER]
        self.assertEqual(to_host, [e["data"] for e in peer.wait_for("ipsec_write_esp_in_udp_packet", len(to_host))])
        self.assertEqual(len(wanted), peer.ask("count")["result"], "one half-open entry per answer")

    def test_unknown_peer_gets_no_answer_and_keeps_no_place(self):
        peer = self.start_library("--responder")
        unknown = os.urandom(8)
        self.sender.send(500, first_message(unknown), LIB_ADDR2)  # no gateway on that address
        self.assertTrue(peer.logged(CFG_NOT_MATCH), peer.events("log"))
        end = time.monotonic() + 10
        while peer.ask("count")["result"] != 0 and time.monotonic() < end:
            time.sleep(0.05)
        self.assertEqual(0, peer.ask("count")["result"], "the unknown peer's connection is gone")
        known = os.urandom(8)
        self.sender.send(500, first_message(known), LIB_ADDR)
        self.assertTrue(self.sender.collect(lambda r: self.sender.answered(known)), self.sender.replies)
        self.assertFalse(self.sender.answered(unknown))
        self.assertEqual(1, peer.ask("count")["result"])

    def test_flood_of_first_messages_stops_at_the_tunnel_limit(self):
        peer = self.start_library("--responder")
        for _ in range(TUNNEL_LIMIT + 60):
            self.sender.send(500, first_message(os.urandom(8)), LIB_ADDR)
            # the library's 1 MiB receive buffer keeps a burst; pace against
            # the sender's own buffer only
        end = time.monotonic() + 120
        while peer.ask("count")["result"] < TUNNEL_LIMIT and time.monotonic() < end:
            time.sleep(0.2)
        self.assertEqual(TUNNEL_LIMIT, peer.ask("count")["result"])
        # a late first message finds the table full; the library still serves its host
        late = os.urandom(8)
        self.sender.send(500, first_message(late), LIB_ADDR)
        self.sender.collect(lambda r: False, deadline_s=1.0)
        self.assertFalse(self.sender.answered(late))
        self.assertEqual(TUNNEL_LIMIT, peer.ask("count")["result"])
        self.assertEqual(0, peer.ask("status office")["result"])

    def test_replies_leave_from_the_address_the_request_was_sent_to(self):
        dump = Tcpdump("ikd0", os.path.join(self.work, "replies.pcap"))
        self.addCleanup(dump.stop)
        # a gateway configured on each address: the peer may reach either
        self.start_library("--responder", "--also-local", LIB_ADDR2)
        cookies = {}
        for addr in (LIB_ADDR, LIB_ADDR2):
            cookies[addr] = os.urandom(8)
            self.sender.send(500, first_message(cookies[addr]), addr)
        self.assertTrue(self.sender.collect(lambda r: all(self.sender.answered(c) for c in cookies.values())),
                        self.sender.replies)
        for addr, cookie in cookies.items():
            self.assertEqual({addr}, {r[0] for r in self.sender.answered(cookie)})
        # on the wire: each request and the reply from the address it was sent to
        wanted = []
        for addr in (LIB_ADDR, LIB_ADDR2):
            wanted += ["IP %s.500 > %s.500: isakmp: phase 1 I ident" % (SENDER, addr),
                       "IP %s.500 > %s.500: isakmp: phase 1 R ident" % (addr, SENDER)]
        lines = dump.seen(wanted)
        dump.stop()
        for line in wanted:
            self.assertTrue(any(seen.startswith(line) for seen in lines), (line, lines))
        self.assertEqual(4, len(lines), "no reply from another address")


if __name__ == "__main__":
    unittest.main()
