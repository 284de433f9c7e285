"""Two instances of the library with a router namespace between them that
masquerades the initiator's side: NAT traversal seen on the wire and
replayed by the independent decoder, ESP sealed by an independent codec
under the SAs the library installed, and dead-peer detection when the
router drops the tunnel's packets.

    initiator (this namespace) 10.78.0.1 -- 10.78.0.2 router 10.79.0.1 -- 10.79.0.2 responder
"""

import importlib.util
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from test_ikepeer import LIB, make_creds, named_namespace, start_office_peer, veth_pair

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..")
DECODER = os.path.join(ROOT, "ike", "tests", "mm_decoder.py")
ESP_CODEC = os.path.join(ROOT, "service", "IPSecModule", "tests", "peers", "esp_codec.py")

AUTO_RECONNECT = 50
IKE_SA_ESTABLISHED = 5
CHILD_ESTABLISHED = 10
DPD_LIMIT = 49
TUNNEL_COMPLETED = 3
PRODUCT_GMV2 = 2  # the decoder's number of the default product version
ENC_MODE_NAT_TUNNEL = 3

INITIATOR, ROUTER_IN, ROUTER_OUT, RESPONDER = "10.78.0.1", "10.78.0.2", "10.79.0.1", "10.79.0.2"


def load_esp_codec():
    spec = importlib.util.spec_from_file_location("routed_esp_codec", ESP_CODEC)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def tool_env():
    """The environment for outside tools: the sanitizer runtimes preloaded
    for the library stay out of them (tshark does not capture under them)."""
    return {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}


def wire_spi(sa_id):
    """The SPI as the packet carries it: the host gets it in network order."""
    return struct.unpack(">I", struct.pack("<I", sa_id["spi"]))[0]


class CaptureTool:
    """A capture program writing into a file: running once it says `ready` on
    standard error (a deadline for the whole wait), stopped by SIGINT."""

    def __init__(self, command, ready, path):
        self.path = path
        self.proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=tool_env())
        end, said = time.monotonic() + 20, b""
        while ready not in said and time.monotonic() < end and self.proc.poll() is None:
            if select.select([self.proc.stderr], [], [], 0.2)[0]:
                said += os.read(self.proc.stderr.fileno(), 4096)
        if ready not in said:
            self.stop()
            raise AssertionError("%s did not start: %r" % (command[0], said))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stderr.close()


class Capture(CaptureTool):
    """tshark on one interface of a namespace (None: this one), into a file
    read back by tshark."""

    def __init__(self, ns, iface, path):
        super().__init__((["ip", "netns", "exec", ns] if ns else []) +
                         ["tshark", "-i", iface, "-w", path, "-f", "udp"], b"Capturing on", path)

    def fields(self, display_filter, *names):
        """One tuple of the named fields per packet that passes the filter."""
        args = ["tshark", "-r", self.path, "-Y", display_filter, "-T", "fields", "-E", "separator=|"]
        for name in names:
            args += ["-e", name]
        out = subprocess.run(args, capture_output=True, text=True, env=tool_env()).stdout
        return [tuple(line.split("|")) for line in out.splitlines() if line]

    def seen(self, display_filter, deadline_s=10.0):
        """The packets that pass the filter once there is one, re-reading the
        file as it grows: packets still in tshark's buffers are lost on stop."""
        end = time.monotonic() + deadline_s
        while True:
            found = self.fields(display_filter, "frame.number")
            if found or time.monotonic() >= end:
                return found
            time.sleep(0.2)


class PeersInNamespaces(unittest.TestCase):
    """Peers in namespaces of the test's own: one set of credentials for the
    class in a folder of its own, and `ip` here or in another namespace."""

    FOLDER = "ikepeers_"

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix=cls.FOLDER)
        cls.creds = os.path.join(cls.dir, "creds")
        make_creds(cls.creds)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["rm", "-rf", cls.dir], check=False)

    def ip(self, *args, ns=None):
        subprocess.run((["ip", "netns", "exec", ns] if ns else []) + ["ip"] + list(args), check=True)

    def tunnel_up(self, initiator, responder, times=1):
        for peer in (initiator, responder):
            for code in (IKE_SA_ESTABLISHED, CHILD_ESTABLISHED):
                self.assertTrue(self.logged_times(peer, code, times),
                                (code, initiator.events("log"), responder.events("log")))

    @staticmethod
    def logged_times(peer, code, times, deadline_s=30.0):
        end = time.monotonic() + deadline_s
        while time.monotonic() < end:
            if sum(r["code"] == code for r in peer.events("log")) >= times:
                return True
            time.sleep(0.05)
        return False


@unittest.skipUnless(LIB and os.path.exists(LIB), "IKEPEER_LIB names no library")
class RoutedPeersTest(PeersInNamespaces):
    FOLDER = "ikerouted_"
    NS_ROUTER = "ikrt%d" % os.getpid()
    NS_RESP = "ikrs%d" % os.getpid()

    def router(self, *command):
        subprocess.run(["ip", "netns", "exec", self.NS_ROUTER] + list(command), check=True,
                       stdout=subprocess.DEVNULL)

    def setUp(self):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=False)
        for ns in (self.NS_ROUTER, self.NS_RESP):
            named_namespace(self, ns)
        veth_pair(self, "ikr0", "ikr1", self.NS_ROUTER)
        veth_pair(self, "ikr2", "ikr3", self.NS_RESP, here_ns=self.NS_ROUTER)
        self.ip("addr", "add", INITIATOR + "/24", "dev", "ikr0")
        self.ip("link", "set", "ikr0", "up")
        self.ip("route", "add", "10.79.0.0/24", "via", ROUTER_IN)
        for ns, addr, dev in ((self.NS_ROUTER, ROUTER_IN, "ikr1"), (self.NS_ROUTER, ROUTER_OUT, "ikr2"),
                              (self.NS_RESP, RESPONDER, "ikr3")):
            self.ip("addr", "add", addr + "/24", "dev", dev, ns=ns)
            self.ip("link", "set", dev, "up", ns=ns)
            self.ip("link", "set", "lo", "up", ns=ns)
        self.router("sysctl", "-w", "net.ipv4.ip_forward=1")
        self.router("iptables", "-t", "nat", "-A", "POSTROUTING", "-o", "ikr2", "-j", "MASQUERADE")
        self.work = tempfile.mkdtemp(prefix="ikerouted_run_", dir=self.dir)

    def start_peer(self, name, *extra, prefix=()):
        return start_office_peer(self, os.path.join(self.work, name), self.creds, *extra, prefix=prefix)

    def start_pair(self, ike=(), child=()):
        """Initiator and responder with these extra settings on both sides."""
        extra = [a for s in ike for a in ("--ike-setting", s)] + [a for s in child for a in ("--child-setting", s)]
        initiator = self.start_peer("initiator", "--local", INITIATOR, "--remote", RESPONDER, *extra)
        # the responder knows its peer by the address the router gives it
        responder = self.start_peer("responder", "--local", RESPONDER, "--remote", ROUTER_OUT, "--responder",
                                    "--local-net", "10.2.0.0/16", "--remote-net", "10.1.0.0/16", *extra,
                                    prefix=("ip", "netns", "exec", self.NS_RESP))
        return initiator, responder

    @staticmethod
    def status_leaves(peer, status, deadline_s=10.0):
        """The tunnel's status once it is no longer `status`, or `status` still at the deadline."""
        end = time.monotonic() + deadline_s
        while True:
            seen = peer.ask("status office")["result"]
            if seen != status or time.monotonic() >= end:
                return seen
            time.sleep(0.05)

    @staticmethod
    def host_got(peer, packet, deadline_s=10.0):
        """Whether the host was handed exactly these ESP-in-UDP bytes by the deadline."""
        end = time.monotonic() + deadline_s
        while time.monotonic() < end:
            if packet.hex() in (e["data"] for e in peer.events("ipsec_write_esp_in_udp_packet")):
                return True
            time.sleep(0.05)
        return False

    def isakmp_messages(self, capture):
        """(exchange type, source, destination, bytes) of each distinct ISAKMP
        message, the non-ESP marker taken off those on port 4500."""
        out, seen = [], set()
        rows = capture.fields("isakmp", "ip.src", "udp.srcport", "ip.dst", "udp.dstport", "udp.payload")
        for src, sport, dst, dport, payload in rows:
            data = bytes.fromhex(payload.replace(":", ""))
            if "4500" in (sport, dport):
                self.assertEqual(bytes(4), data[:4], "the marker before ISAKMP on port 4500")
                data = data[4:]
            if data in seen:
                continue  # a resend
            seen.add(data)
            out.append((data[18], "%s:%s" % (src, sport), "%s:%s" % (dst, dport), data))
        return out

    def test_nat_traversal_on_the_wire_and_esp_under_the_installed_keys(self):
        capture = Capture(self.NS_ROUTER, "ikr2", os.path.join(self.work, "nat.pcap"))
        self.addCleanup(capture.stop)
        initiator, responder = self.start_pair(ike=("nat-keepalive 1",))
        self.assertEqual({"reply": "start", "result": 0}, initiator.ask("start office"))
        self.tunnel_up(initiator, responder)
        self.assertEqual(TUNNEL_COMPLETED, initiator.ask("status office")["result"])
        # keep-alives from behind the NAT reach the responder's host, which drops one-byte datagrams
        self.assertTrue(self.host_got(responder, b"\xff"), responder.events("ipsec_write_esp_in_udp_packet"))

        # ESP sealed under the initiator's outbound SA reaches the responder's
        # host byte for byte, and opens under the responder's inbound one
        sas = {}
        for role, peer in (("i", initiator), ("r", responder)):
            for added in peer.wait_for("ipsec_add_sa", 2):
                sas[role, added["id"]["direction"]] = added
        out, inb = sas["i", 1], sas["r", 0]
        self.assertEqual(ENC_MODE_NAT_TUNNEL, out["sa"]["mode"])
        self.assertEqual((4500, 4500), (out["id"]["sport"], out["id"]["dport"]))
        codec = load_esp_codec()
        spi = wire_spi(out["id"])
        inner = bytes.fromhex("4500001c0001000040010000") + socket.inet_aton("10.1.0.5") + \
            socket.inet_aton("10.2.0.9") + bytes(8)
        packet = codec.seal(spi, 1, bytes.fromhex(out["sa"]["enc_key"]), bytes.fromhex(out["sa"]["int_key"]),
                            os.urandom(16), inner)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(packet, (RESPONDER, 4500))
        self.assertTrue(self.host_got(responder, packet), responder.events("ipsec_write_esp_in_udp_packet"))
        opened = codec.open_packet(bytes.fromhex(inb["sa"]["enc_key"]), bytes.fromhex(inb["sa"]["int_key"]), packet)
        self.assertEqual("%d 1" % spi, " ".join(opened.split()[:2]), opened)
        self.assertEqual(inner.hex(), opened.split()[-1])

        self.assertTrue(capture.seen("esp.spi == %d" % spi))
        capture.stop()
        # the wire behind the NAT: main mode starts on port 500 from the
        # router's address and moves to 4500 from message 5 on
        messages = self.isakmp_messages(capture)
        main_mode = [m for m in messages if m[0] == 2]
        quick_mode = [m for m in messages if m[0] == 32]
        self.assertEqual(6, len(main_mode), [m[:3] for m in messages])
        self.assertEqual(3, len(quick_mode), [m[:3] for m in messages])
        ends = [(m[1], m[2]) for m in main_mode]
        i500, r500 = ROUTER_OUT + ":500", RESPONDER + ":500"
        i4500, r4500 = ROUTER_OUT + ":4500", RESPONDER + ":4500"
        self.assertEqual([(i500, r500), (r500, i500)] * 2 + [(i4500, r4500), (r4500, i4500)], ends)
        marked = capture.fields("udpencap.non_esp_marker && isakmp", "udp.srcport", "udp.dstport")
        self.assertEqual({("4500", "4500")}, set(marked))
        self.assertIn(spi, [int(v, 0) for v, in capture.fields("udp.port == 4500 && esp", "esp.spi")])
        self.assertTrue(capture.fields("udpencap.nat_keepalive && ip.src == %s" % ROUTER_OUT, "frame.number"))

        # the decoder replays the capture: NAT-D of messages 3 and 4 name the
        # initiator as behind the NAT, and the quick mode's keys are the SAs'
        folder = os.path.join(self.work, "wire")
        os.makedirs(folder)
        for name, message in zip(["msg%d" % n for n in range(1, 7)] + ["qm1", "qm2", "qm3"], main_mode + quick_mode):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(message[3])
        enc_key = os.path.join(self.creds, "enc.key")
        decoded = subprocess.run([sys.executable, DECODER, folder, str(PRODUCT_GMV2), enc_key, enc_key,
                                  ROUTER_OUT + ":500", RESPONDER + ":500"], capture_output=True, text=True,
                                 env=tool_env())
        self.assertEqual(0, decoded.returncode, decoded.stdout + decoded.stderr)
        lines = dict(line.split(" ", 1) for line in decoded.stdout.splitlines() if " " in line)
        self.assertEqual("1", lines["behind_nat_i"])
        self.assertEqual("0", lines["behind_nat_r"])
        for role, direction in (("i", 0), ("r", 0)):
            sa = sas[role, direction]
            spi_hex = "%08x" % wire_spi(sa["id"])
            self.assertEqual(sa["sa"]["enc_key"] + sa["sa"]["int_key"], lines["keymat_" + spi_hex])

    def test_dead_peer_is_detected_and_the_tunnel_comes_back(self):
        initiator, responder = self.start_pair(ike=("dpd-enable on", "dpd-interval 1", "dpd-timeout 2"),
                                               child=("auto-reconnect on",))
        self.assertEqual({"reply": "start", "result": 0}, initiator.ask("start office"))
        self.tunnel_up(initiator, responder)
        first_sas = [a["id"]["spi"] for a in initiator.wait_for("ipsec_add_sa", 2)]

        self.router("iptables", "-I", "FORWARD", "-j", "DROP")
        self.assertTrue(self.logged_times(initiator, DPD_LIMIT, 1), initiator.events("log"))
        # the dead connection is gone with its SAs, and a new phase 1 is
        # started in its place
        self.assertNotEqual(TUNNEL_COMPLETED, self.status_leaves(initiator, TUNNEL_COMPLETED))
        deleted = [d["id"]["spi"] for d in initiator.wait_for("ipsec_delete_sa", 2)]
        self.assertEqual(sorted(first_sas), sorted(deleted))
        self.assertTrue(self.logged_times(initiator, AUTO_RECONNECT, 1), initiator.events("log"))

        # the path returns: the configured reconnection builds a new tunnel
        self.router("iptables", "-D", "FORWARD", "-j", "DROP")
        self.tunnel_up(initiator, responder, times=2)
        self.assertEqual(TUNNEL_COMPLETED, initiator.ask("status office")["result"])
        new_sas = [a["id"]["spi"] for a in initiator.events("ipsec_add_sa")][len(first_sas):]
        self.assertEqual(2, len(new_sas))
        self.assertFalse(set(new_sas) & set(first_sas))


if __name__ == "__main__":
    unittest.main()
