"""Transports (plain, TLS 1.2/1.3 with RSA and P-256, client certificates,
resumption, several loopback addresses), certificate variants, fault modes,
start and stop."""
import os
import socket
import ssl
import subprocess
import unittest

from gwtest import GatewayTest
from wireclient import be32, tls_client


def listener(name, host="127.0.0.1", **tls):
    return {"name": name, "host": host, "transport": "tls", "tls": tls}


class Tls(GatewayTest):
    def test_openssl_s_client_completes_each_version_and_key(self):
        cases = [("1.2", "rsa"), ("1.3", "rsa"), ("1.2", "p256"), ("1.3", "p256")]
        gw = self.start({"listeners": [listener("%s-%s" % c, key=c[1]) for c in cases]})
        for version, key in cases:
            with self.subTest(version=version, key=key):
                host, port = gw.addr("%s-%s" % (version, key))
                out = subprocess.run(
                    ["openssl", "s_client", "-connect", "%s:%d" % (host, port), "-brief",
                     "-CAfile", gw.ready["certs"]["ca"], "-verify_return_error",
                     "-verify_ip", host, "-tls" + version.replace(".", "_")],
                    input=b"\x01\x05" + bytes(32) + b"\x02", capture_output=True, timeout=20)
                err = out.stderr.decode()
                self.assertIn("CONNECTION ESTABLISHED", err)
                self.assertIn("Protocol version: TLSv" + version, err)
                self.assertIn("Verification: OK", err)
                self.assertIn("RSA" if key == "rsa" else "ECDSA", err)
        recs = [gw.wait_closed(i) for i in range(len(cases))]
        self.assertEqual(sorted(r["tls_version"] for r in recs), ["TLSv1.2", "TLSv1.2", "TLSv1.3", "TLSv1.3"])
        for i, rec in enumerate(recs):
            self.assertEqual(gw.received(i), b"\x01\x05" + bytes(32) + b"\x02")

    def test_bad_certificate_variants_fail_verification(self):
        variants = {"expired": "expired", "not_yet_valid": "not yet valid",
                    "unknown_issuer": "unable to get local issuer", "wrong_name": "mismatch",
                    "forged": "certificate signature failure"}
        gw = self.start({"listeners": [listener(v, cert=v) for v in variants]})
        ctx = tls_client(gw.ready["certs"]["ca"])
        for variant, reason in variants.items():
            with self.subTest(variant):
                with self.assertRaises(ssl.SSLCertVerificationError) as cm:
                    self.channel(gw.addr(variant), ctx)
                self.assertIn(reason, str(cm.exception))

    def test_client_certificate_requested_for_certificate_logins(self):
        gw = self.start({"listeners": [listener("main", client_cert="required")]})
        certs = gw.ready["certs"]
        ch = self.channel(gw.addr(), tls_client(certs["ca"], "1.2", certs["client_cert"], certs["client_key"]))
        self.assertEqual(ch.domain(1)[0], 0)
        self.assertEqual(gw.record(0)["client_cert_subject"]["commonName"], "qg-user")
        with self.assertRaises((ssl.SSLError, ConnectionResetError, EOFError)):
            ch = self.channel(gw.addr(), tls_client(certs["ca"], "1.2"))
            ch.domain(1)

    def test_resumption_on_and_off(self):
        gw = self.start({"listeners": [listener("on"), listener("off", resumption=False)]})
        for name, expected in (("on", True), ("off", False)):
            with self.subTest(name):
                ctx = tls_client(gw.ready["certs"]["ca"], "1.2")
                first = self.channel(gw.addr(name), ctx)
                first.domain(2)
                session = first.sock.session
                raw = socket.create_connection(gw.addr(name))
                second = ctx.wrap_socket(raw, server_hostname="localhost", session=session)
                self.addCleanup(second.close)
                self.assertEqual(second.session_reused, expected)

    def test_several_loopback_addresses_and_a_closed_one(self):
        gw = self.start({"listeners": [{"name": "a", "host": "127.0.0.2"},
                                       {"name": "b", "host": "127.0.0.3"},
                                       {"name": "down", "host": "127.0.0.4", "closed": True}]})
        for name in ("a", "b"):
            self.assertEqual(self.channel(gw.addr(name)).domain(1)[0], 0)
        self.assertEqual(gw.ready["listeners"]["a"]["host"], "127.0.0.2")
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(gw.addr("down"), timeout=2)
        self.assertEqual({gw.record(0)["listener"], gw.record(1)["listener"]}, {"a", "b"})


class Faults(GatewayTest):
    def test_split_writes_arrive_whole_over_tls(self):
        sizes = [(True, [1, 1]), (20, [20, 18])]  # the first two records of a 38-byte reply
        gw = self.start({"listeners": [listener("main")], "handshake": {"session": "aa" * 32},
                         "connections": [{"fault": {"split": s}} for s, _ in sizes]})
        for split, first in sizes:
            with self.subTest(split=split):
                ch = self.channel(gw.addr(), tls_client(gw.ready["certs"]["ca"]))
                ch.send(b"\x01\x05" + bytes(32) + b"\x01")
                pieces = [ch.sock.recv(100) for _ in range(2)]
                self.assertEqual([len(p) for p in pieces], first)  # a recv gets one record
                rest = ch.read(38 - sum(first))
                self.assertEqual(b"".join(pieces) + rest, be32(0) + b"\x00\x20" + b"\xaa" * 32)

    def test_cut_after_closes_mid_message(self):
        gw = self.start({"connections": [{"fault": {"cut_after": 20}}]})
        ch = self.channel(gw.addr())
        ch.send(b"\x01\x05" + bytes(32) + b"\x01")
        self.assertEqual(len(ch.read_all()), 20)
        self.assertEqual(gw.wait_closed(0)["end"], "cut by fault mode")

    def test_close_and_stall_points(self):
        cases = [({"close_at": "accept"}, b""), ({"close_at": "domain"}, b"")]
        gw = self.start({"connections": [{"fault": f} for f, _ in cases] + [{"fault": {"stall_at": "domain"}}]})
        for fault, expected in cases:
            with self.subTest(**fault):
                ch = self.channel(gw.addr())
                try:
                    ch.send(b"\x01\x05" + bytes(32) + b"\x01")
                except (BrokenPipeError, ConnectionResetError):
                    pass
                self.assertEqual(ch.read_all(), expected)
        ch = self.channel(gw.addr(), timeout=0.5)
        ch.send(b"\x01\x05" + bytes(32) + b"\x01")
        with self.assertRaises(socket.timeout):  # a stalled gateway answers nothing
            ch.sock.recv(1)
        ch.close()
        self.assertEqual(gw.wait_closed(2)["end"], "stalled")

    def test_alerts_in_handshake_and_close_notify_instead_of_reply(self):
        gw = self.start({"listeners": [listener("main")],
                         "connections": [{"fault": {"alert": {"at": "handshake", "description": 40}}},
                                         {"fault": {"alert": {"at": "domain"}}}]})
        ctx = tls_client(gw.ready["certs"]["ca"])
        with self.assertRaises(ssl.SSLError) as cm:
            self.channel(gw.addr(), ctx)
        self.assertIn("HANDSHAKE_FAILURE", str(cm.exception).upper())
        ch = self.channel(gw.addr(), ctx)
        ch.send(b"\x01\x05" + bytes(32) + b"\x01")
        self.assertEqual(ch.read_all(), b"")


    def test_tls_records_cut_mid_record_or_corrupted(self):
        cases = [({"tls_cut_after": 10}, EOFError, "closed after 0 of 38"),  # no close_notify
                 ({"tls_corrupt": True}, ssl.SSLError, "BAD_RECORD_MAC")]
        gw = self.start({"listeners": [listener("main", max="1.2")],
                         "connections": [{"fault": f} for f, _, _ in cases]})
        for n, (fault, error, reason) in enumerate(cases):
            with self.subTest(**fault):
                ch = self.channel(gw.addr(), tls_client(gw.ready["certs"]["ca"]))
                ch.send(b"\x01\x05" + bytes(32) + b"\x01")
                with self.assertRaises(error) as cm:
                    ch.read(38)
                self.assertIn(reason, str(cm.exception).upper() if error is ssl.SSLError else str(cm.exception))
        self.assertEqual(gw.wait_closed(0)["end"], "TLS record cut by fault mode")

    def test_tls_record_held_mid_way_stays_open(self):
        gw = self.start({"listeners": [listener("main", max="1.2")],
                         "connections": [{"fault": {"tls_stall_after": 3}}]})
        ch = self.channel(gw.addr(), tls_client(gw.ready["certs"]["ca"]), timeout=1)
        ch.send(b"\x01\x05" + bytes(32) + b"\x01")
        # Three bytes of the reply's record header come, then nothing: the
        # read waits out its time-out on an open connection.
        with self.assertRaises(socket.timeout):
            ch.read(38)
        self.assertFalse(gw.record(0)["closed"])
        ch.close()
        self.assertEqual(gw.wait_closed(0)["end"], "TLS record held mid-way by fault mode")


class Lifecycle(GatewayTest):
    def test_stops_on_stdin_end_and_leaves_no_process(self):
        gw = self.start({"listeners": [{"name": "main"}, listener("tls")]})
        ch = self.channel(gw.addr())
        ch.domain(1)
        seconds = gw.stop()
        self.assertEqual(gw.proc.returncode, 0)
        print("gateway start %.2fs, stop %.2fs" % (gw.start_seconds, seconds))
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(gw.addr(), timeout=2)
        self.assertEqual(ch.read_all(), b"")  # open connections are closed
        self.assertTrue(gw.record(0)["closed"])

    def test_stops_on_sigterm(self):
        gw = self.start({})
        gw.proc.terminate()
        self.assertEqual(gw.proc.wait(10), 0)
        gw.proc.stdin.close()
        gw.proc.stdout.close()


if __name__ == "__main__":
    unittest.main()
