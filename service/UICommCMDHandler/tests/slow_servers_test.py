"""The service program while identity and certificate-pair servers hold
their requests: peers take the HTTP connection and never answer. Status
and version queries are answered while the requests still wait, a
certificate-pair request ends at its own deadline, and SIGTERM stops the
program promptly. Runs inside testing/nsrun --mount --net with the
independent command client (testing/cmdclient); the certificate-pair case
runs the installed service with the software key device, as the
end-to-end runs (testing/e2e) do."""

import json
import os
import signal
import subprocess
import sys
import tempfile
import unittest

import cmdclient
from cmdclient import TIME_FACTOR, Pending, Reply, json_body, request
from command_service_test import read_log, wait_until
from held_login_test import (PORT, SRC, START_WAIT, ANSWER_WAIT, STOP_LIMIT, STATUS, Service, SilentGateway,
                             setUpModule)

SERVERS = ("uas-stalled-1", "uas-stalled-2")
QUERIES = (("status action", 99, STATUS), ("version", 22, b""), ("heartbeat", 19, b""))
V4_E_REQUEST_CANCELLED = -121
# The certificate-pair client's failure to reach its server, and curl's
# code for a transfer that ran out of time.
CERTPAIR_CONNECT = -1072
CURL_TIMED_OUT = 28
# The certificate-pair client's whole limit for one request.
CERTPAIR_DEADLINE = 10
CERT_SERVER = "cm-stalled"
# Run by unittest for this module too.
assert setUpModule


def uas_entry(svr_id, port):
    return {"svr_id": svr_id, "alias": svr_id, "protocol": "UAS", "addrList": [{"ip": "127.0.0.1", "port": port}]}


class StalledRequestChecks:
    """What holds whichever server stalls: setUp starts self.service and
    stall_requests holds the requests, each on its own connection."""

    def stopped_within(self, limit):
        try:
            self.service.proc.wait(limit)
            return True
        except subprocess.TimeoutExpired:
            return False

    def test_queries_are_answered_while_the_servers_stall(self):
        conns = self.stall_requests()
        # More queries than the service has command loops: each loop serves some.
        for round_ in range(6):
            for name, code, body in QUERIES:
                with self.subTest(name, round=round_):
                    outcome = request(code, body, timeout=ANSWER_WAIT)
                    self.assertIsInstance(outcome, Reply, "%s waited behind a stalled server" % name)
                    self.assertEqual(code, outcome.code)
                    # Answered before any stalled request: not behind it.
                    for conn in conns:
                        self.assertIsInstance(conn.read_outcome(0), Pending, "a stalled request ended first")

    def test_sigterm_stops_the_service_while_the_servers_stall(self):
        conns = self.stall_requests()
        self.service.proc.send_signal(signal.SIGTERM)
        self.assertTrue(self.stopped_within(STOP_LIMIT), "still running %d s after SIGTERM" % STOP_LIMIT)
        self.assertEqual(0, self.service.proc.returncode)
        for conn in conns:
            outcome = conn.read_outcome(ANSWER_WAIT)
            # Answered as cancelled: not as a server's failure at the
            # request's own deadline, nor cut off unanswered by the exit.
            self.assertIsInstance(outcome, Reply, "a stalled request was not answered at the stop")
            self.assertEqual(V4_E_REQUEST_CANCELLED, outcome.status, outcome.json())


class StalledIdentityServersTest(StalledRequestChecks, unittest.TestCase):
    def setUp(self):
        self.peers = [SilentGateway() for _ in SERVERS]
        for peer in self.peers:
            self.addCleanup(peer.close)
        self.service = Service({"AutoRun": False, "svrconf": {"defaultSelect": "", "svrList": [
            uas_entry(name, peer.port) for name, peer in zip(SERVERS, self.peers)]}})
        self.addCleanup(self.service.stop)

    def stall_requests(self):
        """One identity-server request per stalled server, each held."""
        conns = []
        for name in SERVERS:
            conn = cmdclient.Connection(PORT)
            self.addCleanup(conn.close)
            conn.send(cmdclient.frame(99, json_body({"action": "TAC_UAS_GET_AUTH_METHODS", "SvrId": name})))
            conns.append(conn)
        # The identity library runs one request at a time: the first reaches
        # its server, the second waits for its turn.
        self.assertTrue(wait_until(lambda: any(p.received > 0 for p in self.peers), START_WAIT),
                        "no request reached its server: %r\n%s" % ([c.read_outcome(0) for c in conns],
                                                                     read_log()[-3000:]))
        for conn in conns:
            self.assertIsInstance(conn.read_outcome(0.2), Pending, "a request did not wait on its server")
        return conns


class StalledCertificateServerTest(StalledRequestChecks, unittest.TestCase):
    """Revocations at a certificate-pair server that never answers: the
    service reads the user's signing certificate from the software device
    (seeded with a pair, logged in by PIN), then waits on the server."""

    STALLED = 2
    CREDENTIALS = {"App-ID": "stall-app-3", "User-ID": "stall-user-3", "App-Secret": "stall-cm-secret-8816"}

    def setUp(self):
        needed = ("QG_BUILD_DIR", "QG_GMSSL_BIN", "QG_SOFTSKF", "QG_SKF_SEED")
        if not all(os.environ.get(name) for name in needed):
            self.skipTest("needs the installed tree and the software device (%s)" % ", ".join(needed))
        sys.path.insert(0, os.path.join(SRC, "testing", "e2e"))
        sys.path.insert(0, os.path.join(SRC, "testing", "gateway"))
        import login_e2e
        from gwlib.certs import Sm2Store
        subprocess.run("rm -rf %s/* %s/.[!.]*" % (login_e2e.ROOT, login_e2e.ROOT), shell=True, check=False)
        login_e2e.run(["cmake", "--install", login_e2e.BUILD, "--prefix", login_e2e.ROOT])
        login_e2e.install_soft_device()
        work = self.enterContext(tempfile.TemporaryDirectory())
        pairs = Sm2Store(os.path.join(work, "sm2"), os.environ["QG_GMSSL_BIN"])
        self.peer = SilentGateway()
        self.addCleanup(self.peer.close)
        # The first start writes the configuration this one changes.
        login_e2e.Service(dict(os.environ)).stop()
        with open(login_e2e.CONFIG) as f:
            conf = json.load(f)
        conf["AutoRun"] = False
        conf["svrconf"] = {"defaultSelect": CERT_SERVER, "svrList": [
            {"svr_id": CERT_SERVER, "alias": CERT_SERVER, "protocol": "CERT_MANAGER",
             "addrList": [{"ip": "127.0.0.1", "port": self.peer.port}]}]}
        login_e2e.use_soft_device(conf)
        with open(login_e2e.CONFIG, "w") as f:
            json.dump(conf, f, ensure_ascii=False)
        os.chmod(login_e2e.CONFIG, 0o600)
        login_e2e.run(["cp", pairs.ca_path, login_e2e.ROOT + "/etc/tvnrootcer.pem"])
        self.service = login_e2e.Service(login_e2e.soft_device_env(dict(os.environ), pairs.dir, Sm2Store.PASS))
        self.addCleanup(self.service.stop)
        for what, body in (
                ("credentials", dict({"action": "TAC_SERVER_CONFIG", "svrID": CERT_SERVER}, **self.CREDENTIALS)),
                ("device login", {"action": "TAC_UI_LOGIN", "SvrId": CERT_SERVER, "AuthType": 1,
                                  "PinCode": login_e2e.PIN})):
            outcome = request(99, json_body(body), timeout=login_e2e.LOGIN_WAIT)
            self.assertTrue(isinstance(outcome, Reply) and outcome.status == 0,
                            "%s: %r\n%s" % (what, outcome, read_log()[-3000:]))

    def stall_requests(self):
        """Revocations, each held by the server: as many as the service has
        command loops, so that one run on a loop leaves none to answer."""
        conns = []
        for _ in range(self.STALLED):
            conn = cmdclient.Connection(PORT)
            self.addCleanup(conn.close)
            conn.send(cmdclient.frame(99, json_body({"action": "CMS_REVOKE_CERT", "svrid": CERT_SERVER,
                                                     "params": {"revokeReason": "key lost"}})))
            conns.append(conn)
        self.assertTrue(wait_until(lambda: self.peer.accepted >= self.STALLED, START_WAIT),
                        "%d of %d requests reached the server: %r\n%s" % (
                            self.peer.accepted, self.STALLED, [c.read_outcome(0) for c in conns], read_log()[-3000:]))
        for conn in conns:
            self.assertIsInstance(conn.read_outcome(0.2), Pending, "a request did not wait on its server")
        return conns

    def test_the_stalled_requests_end_at_their_own_deadline(self):
        for conn in self.stall_requests():
            # Bounds a hang only: the client's own limit ends the request first.
            outcome = conn.read_outcome(CERTPAIR_DEADLINE * TIME_FACTOR + ANSWER_WAIT)
            self.assertIsInstance(outcome, Reply, "no reply: %s" % read_log()[-2000:])
            self.assertEqual(CERTPAIR_CONNECT, outcome.status, outcome.json())
            # Ended by its time running out, not by another failure of the transfer.
            self.assertIn("HTTP错误码:%d" % CURL_TIMED_OUT, outcome.json().get("errInfo", ""))

if __name__ == "__main__":
    unittest.main(verbosity=2)
