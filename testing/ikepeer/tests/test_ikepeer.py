"""The test peer hosting the library in one role: its answers to the
commands, the host calls it records, and ESP-in-UDP reaching the host
byte for byte through the library's receive loop. Runs in a network
namespace of its own (ports 500 and 4500)."""

import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "..", "ikepeer.py")
LIB = os.environ.get("IKEPEER_LIB", "")
CERT_SCRIPT = os.path.join(HERE, "..", "..", "..", "ike", "tests", "make_sm2_certs.sh")


class PeerProcess:
    """ikepeer.py with a command pipe and its events file."""

    def __init__(self, workdir, *extra, prefix=()):
        self.events_path = os.path.join(workdir, "events.jsonl")
        self.proc = subprocess.Popen(
            list(prefix) + [sys.executable, PEER, "--lib", LIB, "--dir", workdir, "--events", self.events_path]
            + list(extra), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def reply(self):
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("the peer ended without an answer")
        return json.loads(line)

    def ask(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.reply()

    def close(self):
        self.proc.stdin.close()
        return self.proc.wait(timeout=60)

    def events(self, kind=None):
        if not os.path.exists(self.events_path):
            return []
        with open(self.events_path) as f:
            records = [json.loads(line) for line in f if line.strip()]
        return [r for r in records if kind is None or r["event"] == kind]

    def logged(self, code, deadline_s=10.0):
        """Whether the library logged that code to the host by the deadline."""
        end = time.monotonic() + deadline_s
        while time.monotonic() < end:
            if any(r["code"] == code for r in self.events("log")):
                return True
            time.sleep(0.05)
        return False

    def wait_for(self, kind, count, deadline_s=10.0):
        """The events of that kind once there are `count` of them, or those seen by the deadline
        (stretched by QG_TIME_FACTOR)."""
        end = time.monotonic() + deadline_s * max(1, int(os.environ.get("QG_TIME_FACTOR", "1") or "1"))
        while time.monotonic() < end:
            found = self.events(kind)
            if len(found) >= count:
                return found
            time.sleep(0.05)
        return self.events(kind)


@unittest.skipUnless(LIB and os.path.exists(LIB), "IKEPEER_LIB names no library")
class IkePeerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=False)
        cls.creds = tempfile.mkdtemp(prefix="ikepeer_creds_")  # made once by the first peer

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["rm", "-rf", cls.creds], check=False)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ikepeer_")
        self.peer = PeerProcess(self.dir, "--creds", self.creds, "--local", "127.0.0.1", "--remote", "127.0.0.2",
                                "--name", "office")
        self.addCleanup(self._cleanup)

    def _cleanup(self):
        if self.peer.proc.poll() is None:
            self.peer.close()
        subprocess.run(["rm", "-rf", self.dir], check=False)

    def test_commands_follow_the_library_lifecycle(self):
        self.assertEqual({"reply": "init", "result": 0}, self.peer.reply())
        nat = self.peer.ask("nat")["result"]
        self.assertGreaterEqual(nat, 0)
        cases = [
            ("count", 0),
            ("status office", 0),   # configured, nothing negotiated
            ("status nobody", 0),
            ("start nobody", -1),
            ("stop nobody", -1),
            ("stop office", 0),
            ("final", 0),
            ("status office", -1),  # not running
            ("start office", -1),
            ("nat", -1),
            ("init", 0),
            ("count", 0),
        ]
        for command, result in cases:
            with self.subTest(command=command):
                self.assertEqual({"reply": command.split()[0], "result": result}, self.peer.ask(command))
        self.assertIn("error", self.peer.ask("bogus"))
        self.assertEqual(0, self.peer.close())

        # each start-up tells the host about its four sockets and flushes its policies
        self.assertEqual(8, len(self.peer.events("ipsec_bypass_socket")))
        decap = self.peer.events("ipsec_enable_udp_decap")
        self.assertEqual(4, len(decap))
        self.assertEqual({4500}, {d["port"] for d in decap})
        self.assertEqual({2, 10}, {d["family"] for d in decap})
        self.assertGreaterEqual(len(self.peer.events("ipsec_flush_sps")), 4)
        policies = self.peer.events("ipsec_add_sp")
        self.assertTrue(policies, "the configured child's policies reach the host")

    def test_sockets_are_bound_and_esp_reaches_the_host(self):
        self.assertEqual(0, self.peer.reply()["result"])
        listing = subprocess.run(["ss", "-uln"], capture_output=True, text=True).stdout
        for port in (":500 ", ":4500 "):
            self.assertEqual(2, sum(port in line for line in listing.splitlines()), listing)

        payloads = [bytes([0x01, 0x02, 0x03, 0x04]) + bytes(range(i, i + 20)) for i in range(3)]
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for p in payloads:
                s.sendto(p, ("127.0.0.1", 4500))
        seen = self.peer.wait_for("ipsec_write_esp_in_udp_packet", len(payloads))
        self.assertEqual([p.hex() for p in payloads], [e["data"] for e in seen])
        self.assertEqual(0, self.peer.close())


def make_creds(creds):
    """The test certificates, with the signing and the encryption one
    re-issued under one subject: a peer's two certificates must agree."""
    os.makedirs(creds)
    subprocess.run(["sh", CERT_SCRIPT, creds], check=True, stdout=subprocess.DEVNULL)
    for name in ("sign", "enc"):
        subprocess.run(["openssl", "req", "-new", "-key", name + ".key", "-sm3", "-subj", "/CN=ikepeer",
                        "-out", name + ".csr"], cwd=creds, check=True)
        subprocess.run(["openssl", "ca", "-batch", "-config", "ca.cnf", "-cert", "root.pem", "-keyfile",
                        "root.key", "-days", "365", "-in", name + ".csr", "-out", name + ".pem", "-notext"],
                       cwd=creds, check=True, stderr=subprocess.DEVNULL)


def start_office_peer(test, workdir, creds, *extra, prefix=()):
    """A peer with the child "office" in a working folder of its own, closed
    when the test ends, once the library has started."""
    os.makedirs(workdir)
    peer = PeerProcess(workdir, "--creds", creds, "--name", "office", *extra, prefix=prefix)
    test.addCleanup(lambda: peer.proc.poll() is not None or peer.close())
    test.assertEqual({"reply": "init", "result": 0}, peer.reply())
    return peer


def named_namespace(test, ns):
    """A named network namespace whose name goes at the test's end."""
    subprocess.run(["ip", "netns", "add", ns], check=True)
    test.addCleanup(subprocess.run, ["ip", "netns", "del", ns], check=False)


def veth_pair(test, here, there, there_ns, here_ns=None):
    """A veth pair with `there` moved into namespace there_ns (and `here` into
    here_ns). The test's end deletes `here` itself, which takes its peer with
    it at once: a deleted namespace is torn down only when nothing holds it
    any more, and until then the pair would outlive the test. Registered after
    the namespaces, so it runs before their deletion."""
    subprocess.run(["ip", "link", "add", here, "type", "veth", "peer", "name", there], check=True)
    test.addCleanup(subprocess.run, ["ip"] + (["-n", here_ns] if here_ns else []) + ["link", "del", here],
                    check=False)
    if here_ns:
        subprocess.run(["ip", "link", "set", here, "netns", here_ns], check=True)
    subprocess.run(["ip", "link", "set", there, "netns", there_ns], check=True)


IKE_SA_ESTABLISHED = 5
CHILD_ESTABLISHED = 10
TUNNEL_COMPLETED = 3


@unittest.skipUnless(LIB and os.path.exists(LIB), "IKEPEER_LIB names no library")
class TwoPeersTest(unittest.TestCase):
    """Two instances of the library, the responder in a namespace of its own
    behind a veth pair, negotiate when the host starts a child by name."""

    NS = "ikepeer%d" % os.getpid()

    def setUp(self):
        def ip(*args, ns=None):
            subprocess.run((["ip", "netns", "exec", self.NS] if ns else []) + ["ip"] + list(args), check=True)
        subprocess.run(["ip", "link", "set", "lo", "up"], check=False)
        named_namespace(self, self.NS)
        veth_pair(self, "ikp0", "ikp1", self.NS)
        ip("addr", "add", "10.77.0.1/24", "dev", "ikp0")
        ip("link", "set", "ikp0", "up")
        for args in (("link", "set", "lo", "up"), ("addr", "add", "10.77.0.2/24", "dev", "ikp1"),
                     ("link", "set", "ikp1", "up")):
            ip(*args, ns=True)
        self.dir = tempfile.mkdtemp(prefix="ikepeers_")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.dir], check=False)
        self.creds = os.path.join(self.dir, "creds")
        make_creds(self.creds)

    def start_peer(self, name, *extra, prefix=()):
        return start_office_peer(self, os.path.join(self.dir, name), self.creds, *extra, prefix=prefix)

    def test_start_by_name_builds_the_tunnel(self):
        initiator = self.start_peer("initiator", "--local", "10.77.0.1", "--remote", "10.77.0.2")
        responder = self.start_peer("responder", "--local", "10.77.0.2", "--remote", "10.77.0.1", "--responder",
                                    "--local-net", "10.2.0.0/16", "--remote-net", "10.1.0.0/16",
                                    prefix=("ip", "netns", "exec", self.NS))
        self.assertEqual({"reply": "start", "result": 0}, initiator.ask("start office"))
        for peer in (initiator, responder):
            self.assertTrue(peer.logged(IKE_SA_ESTABLISHED), peer.events("log"))
            self.assertTrue(peer.logged(CHILD_ESTABLISHED), (initiator.events("log"), responder.events("log")))
        self.assertEqual(1, initiator.ask("count")["result"])
        self.assertEqual(TUNNEL_COMPLETED, initiator.ask("status office")["result"])

        # each host one inbound and one outbound ESP SA; what one side sends
        # under, the other receives under
        sas = {}
        for role, peer in (("i", initiator), ("r", responder)):
            added = peer.wait_for("ipsec_add_sa", 2)
            self.assertEqual([0, 1], sorted(a["id"]["direction"] for a in added), added)
            for a in added:
                sas[role, a["id"]["direction"]] = a
        for out, inb in ((sas["i", 1], sas["r", 0]), (sas["r", 1], sas["i", 0])):
            self.assertEqual(out["id"]["spi"], inb["id"]["spi"])
            self.assertEqual(3, out["id"]["proto"])
            for field in ("enc_alg", "int_alg", "enc_key", "int_key", "mode"):
                self.assertEqual(out["sa"][field], inb["sa"][field], field)
            self.assertEqual(32, len(out["sa"]["enc_key"]))  # 16 bytes in hex
            self.assertEqual(64, len(out["sa"]["int_key"]))
        self.assertNotEqual(sas["i", 1]["sa"]["enc_key"], sas["i", 0]["sa"]["enc_key"])
        self.assertEqual(0, initiator.close())
        self.assertEqual(0, responder.close())


if __name__ == "__main__":
    unittest.main()
