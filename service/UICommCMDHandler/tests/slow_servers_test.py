"""The service program while identity servers hold their requests: two
peers take the HTTP connection and never answer. Status and version
queries are answered while both requests still wait, and SIGTERM stops
the program promptly. Runs inside testing/nsrun --mount --net with the
independent command client (testing/cmdclient)."""

import signal
import unittest

import cmdclient
from cmdclient import Pending, Reply, json_body, request
from command_service_test import read_log, wait_until
from held_login_test import PORT, START_WAIT, ANSWER_WAIT, STOP_LIMIT, STATUS, Service, SilentGateway, setUpModule

SERVERS = ("uas-stalled-1", "uas-stalled-2")
QUERIES = (("status action", 99, STATUS), ("version", 22, b""), ("heartbeat", 19, b""))
V4_E_REQUEST_CANCELLED = -121
# Run by unittest for this module too.
assert setUpModule


def uas_entry(svr_id, port):
    return {"svr_id": svr_id, "alias": svr_id, "protocol": "UAS", "addrList": [{"ip": "127.0.0.1", "port": port}]}


class StalledIdentityServersTest(unittest.TestCase):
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

    def test_queries_are_answered_while_the_servers_stall(self):
        conns = self.stall_requests()
        # More queries than the service has command loops: each loop serves some.
        for round_ in range(6):
            for name, code, body in QUERIES:
                with self.subTest(name, round=round_):
                    outcome = request(code, body, timeout=ANSWER_WAIT)
                    self.assertIsInstance(outcome, Reply, "%s waited behind a stalled server" % name)
                    self.assertEqual(code, outcome.code)
                    # Answered before either stalled request: not behind it.
                    for conn in conns:
                        self.assertIsInstance(conn.read_outcome(0), Pending, "a stalled request ended first")

    def test_sigterm_stops_the_service_while_the_servers_stall(self):
        conns = self.stall_requests()
        self.service.proc.send_signal(signal.SIGTERM)
        self.assertTrue(self.service.ended_within(STOP_LIMIT), "still running %d s after SIGTERM" % STOP_LIMIT)
        self.assertEqual(0, self.service.proc.returncode)
        for conn in conns:
            outcome = conn.read_outcome(ANSWER_WAIT)
            self.assertNotIsInstance(outcome, Pending)
            # Answered when the service got to it: as cancelled, not as a
            # server's failure.
            if isinstance(outcome, Reply):
                self.assertEqual(V4_E_REQUEST_CANCELLED, outcome.status, outcome.json())


if __name__ == "__main__":
    unittest.main(verbosity=2)
