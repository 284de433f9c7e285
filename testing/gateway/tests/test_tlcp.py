"""TLCP through the terminator fixture: the peer's own client completes the
handshake for each suite and the gateway behind it sees the plain records."""
import os
import shutil
import subprocess
import tempfile
import unittest

from gwtest import GatewayTest
from wireclient import be16, be32

SUITES = ["TLS_ECC_SM4_CBC_SM3", "TLS_ECC_SM4_GCM_SM3", "TLS_ECDHE_SM4_CBC_SM3", "TLS_ECDHE_SM4_GCM_SM3"]
_SM2_DIR = tempfile.mkdtemp(prefix="qggw-sm2-")  # SM2 files are slow to make: once per run


def tearDownModule():
    shutil.rmtree(_SM2_DIR, True)


class Tlcp(GatewayTest):
    def setUp(self):
        self.gmssl = self.env("QG_GMSSL_BIN")
        self.terminator = self.env("QG_TLCP_TERMINATOR")
        if not self.gmssl or not self.terminator:
            self.skipTest("GmSSL peer not built (QG_GMSSL_BIN / QG_TLCP_TERMINATOR unset)")

    def start_tlcp(self, tlcp):
        return self.start({"listeners": [{"name": "main", "transport": "tlcp", "tlcp": tlcp}],
                           "domains": {"34": {"list": "<ADServerList/>", "close_after": True}}},
                          ["--gmssl", self.gmssl, "--terminator", self.terminator, "--sm2-dir", _SM2_DIR])

    def client(self, gw, suite, with_cert, request):
        host, port = gw.addr()
        certs = gw.ready["certs"]
        path = os.path.join(gw.workdir, "request.bin")
        with open(path, "wb") as f:
            f.write(request)
        args = [self.gmssl, "tlcp_client", "-host", "localhost", "-port", str(port), "-cacert", certs["sm2_ca"],
                "-cipher_suite", suite, "-in", path]
        if with_cert and "ECDHE" in suite:  # the double chain: signing and encryption pairs
            args += ["-cert", certs["sm2_client_certs"], "-key", certs["sm2_client_keys"]]
        elif with_cert:
            args += ["-cert", certs["sm2_client_sign_cert"], "-key", certs["sm2_client_sign_key"]]
        if with_cert:
            args += ["-pass", certs["sm2_pass"]]
        return subprocess.run(args, capture_output=True, timeout=30)

    def test_each_suite_with_and_without_client_certificates(self):
        request = b"\x01\x05" + bytes(32) + b"\x22"
        list_reply = be32(0) + be32(15) + b"<ADServerList/>"
        for verify in (False, True):
            gw = self.start_tlcp({"client_cert": "required" if verify else "none"})
            n = 0
            for suite in SUITES:
                # the ECDHE suites need the client's signing and encryption pair
                with_cert = verify or "ECDHE" in suite
                with self.subTest(suite=suite, verify=verify):
                    out = self.client(gw, suite, with_cert, request)
                    self.assertEqual(out.returncode, 0, out.stderr.decode(errors="replace"))
                    self.assertTrue(out.stdout.endswith(list_reply), out.stdout)
                    self.assertEqual(gw.received(n), request)
                    self.assertEqual(gw.wait_closed(n)["transport"], "tlcp")
                    n += 1

    def test_refused_handshakes_never_reach_the_gateway(self):
        cases = [({"client_cert": "required"}, "TLS_ECC_SM4_CBC_SM3"),  # no client certificate
                 ({"suites": ["ECC-SM4-GCM-SM3"]}, "TLS_ECC_SM4_CBC_SM3")]  # suite not offered
        for tlcp, suite in cases:
            with self.subTest(**tlcp):
                gw = self.start_tlcp(tlcp)
                out = self.client(gw, suite, False, b"\x01\x05" + bytes(32) + b"\x22")
                self.assertNotEqual(out.returncode, 0)
                self.assertFalse(os.path.exists(os.path.join(gw.records, "conn-0000.json")))

    def test_terminator_ends_with_the_gateway(self):
        gw = self.start_tlcp({})
        pid = gw.ready["listeners"]["main"]["terminator_pid"]
        os.kill(pid, 0)
        gw.stop()
        with self.assertRaises(ProcessLookupError):  # reaped by the gateway before it exits
            os.kill(pid, 0)


if __name__ == "__main__":
    unittest.main()
