"""Two instances of the library with a UDP relay of this test between them
that drops, repeats, reorders, truncates or damages chosen messages: each
negotiation ends in the error the library reports for it and recovers
through retransmission, never crashes or hangs. Through the same relay:
mode configuration seen as exchange type 6 by tshark, a phase-1 rekey driven
by the library's own timers, and unprotected messages that must change
nothing.

    initiator 10.85.0.1 -- 10.85.0.2 relay (this namespace) 10.86.0.2 -- 10.86.0.1 responder
"""

import os
import select
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from test_ikepeer import LIB, named_namespace, start_office_peer, veth_pair
from test_ikepeer_routed import Capture, PeersInNamespaces

INITIATOR, RELAY_I, RELAY_R, RESPONDER = "10.85.0.1", "10.85.0.2", "10.86.0.2", "10.86.0.1"
MARKER = bytes(4)
IKE_SA_ESTABLISHED = 5
IKE_SA_REKEYING = 6
IKE_SA_DELETED = 8
CHILD_ESTABLISHED = 10
PARSE_QUICK_MSG2_FAIL = 31
TUNNEL_COMPLETED = 3
EXCHANGE_TRANSACTION = 6


def isakmp_of(data, port):
    """The ISAKMP message in a datagram, or None for ESP and keep-alives."""
    if port == 4500:
        if len(data) < 4 or data[:4] != MARKER:
            return None
        data = data[4:]
    return data if len(data) >= 28 else None


class Relay:
    """Forwards datagrams between the two sides on ports 500 and 4500. The
    first copy of the n-th distinct ISAKMP message of one direction may be
    altered by `fault(data)`, which returns the datagrams to send instead;
    resends pass unchanged. `hold` keeps that copy back and sends it after
    the next datagram of the same direction. `match(direction, message)`,
    when given, names the message instead of its number: the first that
    matches."""

    def __init__(self, direction=None, number=0, fault=None, hold=False, match=None):
        self.direction, self.number, self.fault, self.hold, self.match = direction, number, fault, hold, match
        self.socks = {}
        for side, addr in (("i", RELAY_I), ("r", RELAY_R)):
            for port in (500, 4500):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.bind((addr, port))
                self.socks[side, port] = s
        self.seen = {"i2r": [], "r2i": []}  # distinct ISAKMP messages in order
        self.copies = {}  # (direction, message number): copies that arrived
        self.applied = False
        self.held = None
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def stop(self):
        self.running = False
        self.thread.join(timeout=10)
        for s in self.socks.values():
            s.close()

    def send(self, direction, port, data):
        """Sends a datagram of this test as the relay would forward it."""
        if direction == "i2r":
            self.socks["r", port].sendto(data, (RESPONDER, port))
        else:
            self.socks["i", port].sendto(data, (INITIATOR, port))

    def messages(self, direction):
        with self.lock:
            return list(self.seen[direction])

    def run(self):
        by_sock = {s: key for key, s in self.socks.items()}
        end = time.monotonic() + 300  # the relay never outlives a test
        while self.running and time.monotonic() < end:
            ready, _, _ = select.select(list(by_sock), [], [], 0.1)
            for s in ready:
                try:
                    data, _ = s.recvfrom(65535)
                except OSError:
                    continue
                side, port = by_sock[s]
                direction = "i2r" if side == "i" else "r2i"
                for out in self.filter(direction, port, data):
                    self.send(direction, port, out)

    def filter(self, direction, port, data):
        out = [data]
        message = isakmp_of(data, port)
        with self.lock:
            held, self.held = (self.held, None) if self.held and self.held[0] == direction else (None, self.held)
            if message is not None:
                if message not in self.seen[direction]:
                    self.seen[direction].append(message)
                key = (direction, self.seen[direction].index(message) + 1)
                self.copies[key] = self.copies.get(key, 0) + 1
                chosen = (not self.applied and self.match(direction, message)) if self.match \
                    else key == (self.direction, self.number)
                if chosen and self.copies[key] == 1:
                    self.applied = True
                    if self.hold:
                        self.held = (direction, data)
                        out = []
                    else:
                        out = self.fault(data)
        return out + ([held[1]] if held else [])

    def arrived(self, direction, number):
        """How many copies of that message its sender sent."""
        with self.lock:
            return self.copies.get((direction, number), 0)


def corrupt_last_byte(data):
    return [data[:-1] + bytes([data[-1] ^ 0x5A])]


@unittest.skipUnless(LIB and os.path.exists(LIB), "IKEPEER_LIB names no library")
class RelayTest(PeersInNamespaces):
    FOLDER = "ikerelay_"
    NS_I = "ikli%d" % os.getpid()
    NS_R = "iklr%d" % os.getpid()


    def setUp(self):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=False)
        for ns, here, there, near, far in ((self.NS_I, "ikl0", "ikl1", RELAY_I, INITIATOR),
                                           (self.NS_R, "ikl2", "ikl3", RELAY_R, RESPONDER)):
            named_namespace(self, ns)
            veth_pair(self, here, there, ns)
            self.ip("addr", "add", near + "/24", "dev", here)
            self.ip("link", "set", here, "up")
            self.ip("addr", "add", far + "/24", "dev", there, ns=ns)
            self.ip("link", "set", there, "up", ns=ns)
            self.ip("link", "set", "lo", "up", ns=ns)
        self.runs = 0

    def start_pair(self, relay, ike=(), child_i=(), child_r=(), global_r=()):
        """Initiator and responder, each knowing the relay as its peer."""
        self.runs += 1
        work = tempfile.mkdtemp(prefix="run%d_" % self.runs, dir=self.dir)
        extra = [a for s in ike for a in ("--ike-setting", s)]
        # IKEPEER_TRACE names a folder for the library's debug traces of each run
        folder = os.environ.get("IKEPEER_TRACE")
        trace = (lambda role: ["--trace", os.path.join(folder, "%s%d.trace" % (role, self.runs))] if folder else [])
        initiator = start_office_peer(self, os.path.join(work, "i"), self.creds, "--local", INITIATOR, *trace("i"),
                                      "--remote", RELAY_I, *extra,
                                      *[a for s in child_i for a in ("--child-setting", s)],
                                      prefix=("ip", "netns", "exec", self.NS_I))
        responder = start_office_peer(self, os.path.join(work, "r"), self.creds, "--local", RESPONDER, *trace("r"),
                                      "--remote", RELAY_R, "--responder", "--local-net", "10.2.0.0/16",
                                      "--remote-net", "10.1.0.0/16", *extra,
                                      *[a for s in global_r for a in ("--global-setting", s)],
                                      *[a for s in child_r for a in ("--child-setting", s)],
                                      prefix=("ip", "netns", "exec", self.NS_R))
        return initiator, responder

    def test_altered_messages_end_in_errors_and_recover(self):
        # message numbers count the distinct messages of one direction:
        # initiator 1, 3, 5, quick mode 1, 3; responder 2, 4, 6, quick mode 2
        # (what, direction, number, fault (None: held back), whether the
        # message must be sent again, who logs an error, its code)
        rows = [
            ("message 3 dropped", "i2r", 2, lambda d: [], True, None, None),
            ("message 2 repeated", "r2i", 1, lambda d: [d, d], False, None, None),
            ("message 4 truncated", "r2i", 2, lambda d: [d[:len(d) // 2]], True, None, None),
            # (a damaged byte would garble the message, or now and then only its padding, which
            # nothing checks: taken, it chains the next IV from the damaged block and the exchange
            # fails on message 6 instead)
            ("message 5 a byte short", "i2r", 3, lambda d: [d[:-1]], True, None, None),
            ("message 6 delivered after its resend", "r2i", 3, None, True, None, None),
            ("quick-mode message 2 damaged", "r2i", 4, corrupt_last_byte, True, "i", PARSE_QUICK_MSG2_FAIL),
        ]
        for what, direction, number, fault, resent, who, code in rows:
            with self.subTest(what):
                relay = Relay(direction, number, fault, hold=fault is None)
                try:
                    initiator, responder = self.start_pair(relay)
                    self.assertEqual({"reply": "start", "result": 0}, initiator.ask("start office"))
                    self.tunnel_up(initiator, responder)
                    self.assertTrue(relay.applied)
                    # the loss is noticed and mended by a retransmission
                    self.assertEqual(resent, relay.arrived(direction, number) > 1, relay.copies)
                    if code is not None:
                        receiver = initiator if who == "i" else responder
                        self.assertTrue(self.logged_times(receiver, code, 1), receiver.events("log"))
                    self.assertEqual(TUNNEL_COMPLETED, initiator.ask("status office")["result"])
                    # one SA each way on each side, however often a message came
                    for peer in (initiator, responder):
                        self.assertEqual([0, 1], sorted(a["id"]["direction"] for a in peer.events("ipsec_add_sa")))
                    self.assertEqual(0, initiator.close())
                    self.assertEqual(0, responder.close())
                finally:
                    relay.stop()

    def test_mode_configuration_is_exchange_type_six(self):
        capture = Capture(None, "ikl0", os.path.join(self.dir, "modecfg.pcap"))
        self.addCleanup(capture.stop)
        relay = Relay()
        self.addCleanup(relay.stop)
        initiator, responder = self.start_pair(relay, child_i=("client-mode-config on",),
                                               child_r=("server-mode-config on", "dns-address 10.2.0.53"))
        self.assertEqual({"reply": "start", "result": 0}, initiator.ask("start office"))
        self.tunnel_up(initiator, responder)
        self.assertIn("8.0.0.2", [v["vip"] for v in initiator.wait_for("net_add_vip", 1)])
        self.assertIn("10.2.0.53", [v["vip"]["dns"] for v in initiator.wait_for("net_add_vip_dns", 1)])
        self.assertTrue(capture.seen("isakmp.exchangetype == %d" % EXCHANGE_TRANSACTION))
        capture.stop()
        exchanges = capture.fields("isakmp", "ip.src", "isakmp.exchangetype")
        transaction = {src for src, exchange in exchanges if exchange == str(EXCHANGE_TRANSACTION)}
        self.assertEqual({INITIATOR, RELAY_I}, transaction, "a request and its reply")

    @staticmethod
    def transactions(relay, direction):
        """Message ids of the distinct mode-configuration messages one side sent."""
        return [m[20:24] for m in relay.messages(direction) if m[18] == EXCHANGE_TRANSACTION]

    @staticmethod
    def times_logged(peer, code):
        return sum(r["code"] == code for r in peer.events("log"))

    @staticmethod
    def live_sas(peer):
        """SAs the host was given and not yet told to remove, by SPI."""
        gone = {d["id"]["spi"] for d in peer.events("ipsec_delete_sa")}
        return {a["id"]["spi"]: a for a in peer.events("ipsec_add_sa") if a["id"]["spi"] not in gone}

    def start_with_address_lifetime(self, relay, lifetime):
        """A tunnel up through relay, the responder handing out its address
        for lifetime seconds."""
        self.addCleanup(relay.stop)
        initiator, responder = self.start_pair(relay, child_i=("client-mode-config on",),
                                               child_r=("server-mode-config on", "dns-address 10.2.0.53"),
                                               global_r=("mode_config_lifetime %d" % lifetime,))
        self.assertEqual({"reply": "start", "result": 0}, initiator.ask("start office"))
        self.tunnel_up(initiator, responder)
        return initiator, responder

    def assertSasAgree(self, initiator, responder):
        """Each side holds an SA each way, and what one sends under the other
        receives under, keys and all."""
        live = {"i": self.live_sas(initiator), "r": self.live_sas(responder)}
        for sender, receiver in (("i", "r"), ("r", "i")):
            out = [a for a in live[sender].values() if a["id"]["direction"] == 1]
            self.assertTrue(out, (sender, live))
            for sa in out:
                self.assertIn(sa["id"]["spi"], live[receiver], (sender, live))
                self.assertEqual(sa["sa"]["enc_key"], live[receiver][sa["id"]["spi"]]["sa"]["enc_key"])

    def test_tunnel_outlives_short_address_lifetimes(self):
        lifetime = 5
        relay = Relay()
        initiator, responder = self.start_with_address_lifetime(relay, lifetime)
        begun = time.monotonic()
        # three address lifetimes pass and the phase 1 under each address
        # ends: the tunnel is carried on by successors, not rebuilt by hand
        end = begun + 3 * lifetime + 90
        while time.monotonic() < end and (time.monotonic() < begun + 3 * lifetime or
                                          self.times_logged(initiator, IKE_SA_DELETED) < 3):
            time.sleep(0.1)
        self.assertGreaterEqual(time.monotonic() - begun, 3 * lifetime)
        self.assertGreaterEqual(self.times_logged(initiator, IKE_SA_DELETED), 3,
                        "the address lifetime ends no phase 1: %s" % initiator.events("log"))
        self.assertEqual(TUNNEL_COMPLETED, initiator.ask("status office")["result"])
        self.assertIn("8.0.0.2", [v["vip"] for v in initiator.events("net_add_vip")])
        self.assertNotIn("8.0.0.2", [v["vip"] for v in initiator.events("net_del_vip")])
        self.assertSasAgree(initiator, responder)
        # one request and one reply per phase 1, the reply under its request's
        # message id; the latest phase 1 asks for its address once it is up,
        # which on a loaded machine may come after the deletion counted above
        factor = max(1, int(os.environ.get("QG_TIME_FACTOR", "1") or "1"))
        until = time.monotonic() + 30 * factor
        while time.monotonic() < until:
            requests, replies = self.transactions(relay, "i2r"), self.transactions(relay, "r2i")
            if len(requests) >= 4 and requests == replies:
                break
            time.sleep(0.1)
        self.assertGreaterEqual(len(requests), 4, (requests, replies))
        self.assertEqual(requests, replies)
        self.assertEqual(len(requests), len(set(requests)), "a fresh message id for each request")

    def test_children_outlive_a_phase_one_deleted_before_its_successor_is_up(self):
        # The initiator moves its children to the successor when it starts
        # it, and deletes the old phase 1 when that one's lifetime ends. The
        # successor's message 5 is held back here until the old phase 1's
        # DELETE has passed (a lost message 5 is resent only 5 s later): the
        # responder must not take its children down with the old phase 1,
        # or the initiator sends ESP under SAs the responder no longer has.
        lifetime = 5
        first = []

        def successor_message_5(direction, m):
            if direction != "i2r" or m[18] != 2:  # main mode only
                return False
            first[:] = first or [m[:8]]
            return m[:8] != first[0] and bool(m[19] & 1)  # the first encrypted one of a new initiator cookie

        relay = Relay(hold=True, match=successor_message_5)
        initiator, responder = self.start_with_address_lifetime(relay, lifetime)
        end = time.monotonic() + 3 * lifetime + 60
        while time.monotonic() < end and not (relay.applied and self.times_logged(responder, IKE_SA_ESTABLISHED) >= 3):
            time.sleep(0.1)
        self.assertTrue(relay.applied, relay.messages("i2r"))
        self.assertGreaterEqual(self.times_logged(responder, IKE_SA_ESTABLISHED), 3, responder.events("log"))
        self.assertEqual(TUNNEL_COMPLETED, initiator.ask("status office")["result"])
        self.assertSasAgree(initiator, responder)

    def test_phase_one_rekey_through_the_timers(self):
        relay = Relay()
        self.addCleanup(relay.stop)
        # a 12-second phase 1 under a child that outlives the test
        initiator, responder = self.start_pair(relay, ike=("ike-lifetime 12",))
        self.assertEqual({"reply": "start", "result": 0}, initiator.ask("start office"))
        self.tunnel_up(initiator, responder)
        first_sas = {a["id"]["spi"] for a in initiator.events("ipsec_add_sa")}
        self.assertTrue(self.logged_times(initiator, IKE_SA_REKEYING, 1))
        for peer in (initiator, responder):
            self.assertTrue(self.logged_times(peer, IKE_SA_ESTABLISHED, 2), peer.events("log"))
        # two phase 1s negotiated, each under cookies of its own
        cookies = {m[:8] for m in relay.messages("i2r") if m[18] == 2}
        self.assertEqual(2, len(cookies))
        # the old phase 1 goes once its children have moved; the tunnel stays
        end = time.monotonic() + 30
        while initiator.ask("count")["result"] != 1 and time.monotonic() < end:
            time.sleep(0.2)
        self.assertEqual(1, initiator.ask("count")["result"])
        self.assertEqual(TUNNEL_COMPLETED, initiator.ask("status office")["result"])
        live = {a["id"]["spi"] for a in initiator.events("ipsec_add_sa")} - \
            {d["id"]["spi"] for d in initiator.events("ipsec_delete_sa")}
        self.assertTrue(live, (first_sas, initiator.events("ipsec_add_sa")))

    def test_unprotected_messages_change_nothing(self):
        relay = Relay()
        self.addCleanup(relay.stop)
        initiator, responder = self.start_pair(relay)
        self.assertEqual({"reply": "start", "result": 0}, initiator.ask("start office"))
        self.tunnel_up(initiator, responder)
        first = relay.messages("i2r")[0]
        cookies = first[:8] + relay.messages("r2i")[0][8:16]
        # informational messages in the clear under the tunnel's cookies, as
        # if from the initiator, on both ports: a NOTIFY (type 14) and a
        # DELETE naming those cookies
        notify = struct.pack("!BBHIBBH", 0, 0, 12, 1, 1, 0, 14)
        delete = struct.pack("!BBHIBBH", 0, 0, 28, 1, 1, 16, 1) + cookies
        for next_payload, body in ((11, notify), (12, delete)):
            header = cookies + struct.pack("!BBBBII", next_payload, 0x10, 5, 0, 0x01020304, 28 + len(body))
            relay.send("i2r", 500, header + body)
            relay.send("i2r", 4500, MARKER + header + body)
        # nothing is to happen: a bounded wait before the state is read
        time.sleep(2)
        for peer in (initiator, responder):
            self.assertEqual(1, peer.ask("count")["result"])
            self.assertEqual(TUNNEL_COMPLETED, peer.ask("status office")["result"])
            self.assertEqual([], peer.events("ipsec_delete_sa"))


if __name__ == "__main__":
    unittest.main()
