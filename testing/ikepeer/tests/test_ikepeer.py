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


class PeerProcess:
    """ikepeer.py with a command pipe and its events file."""

    def __init__(self, workdir, *extra):
        self.events_path = os.path.join(workdir, "events.jsonl")
        self.proc = subprocess.Popen(
            [sys.executable, PEER, "--lib", LIB, "--dir", workdir, "--events", self.events_path] + list(extra),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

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

    def wait_for(self, kind, count, deadline_s=10.0):
        """The events of that kind once there are `count` of them, or those seen by the deadline."""
        end = time.monotonic() + deadline_s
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


if __name__ == "__main__":
    unittest.main()
