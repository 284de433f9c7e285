"""The service program under many logins at once to gateways that take the
TCP connection and never answer: more logins than the service has login
threads, many logins to one gateway, a logout and SIGTERM in the middle of
them. Queries are answered throughout, every login gets an answer, a logout
ends its gateway's logins and SIGTERM ends the program promptly. Runs inside
testing/nsrun --mount --net with the independent command client
(testing/cmdclient)."""

import os
import re
import signal
import threading
import time
import unittest

import cmdclient
from cmdclient import Pending, Reply, json_body, request
from command_service_test import read_log, wait_until
from held_login_test import ANSWER_WAIT, EXCHANGE_LIMIT, PORT, STATUS, STOP_LIMIT, Service, SilentGateway

# Logins the service runs at once; the rest wait for one of them.
LOGIN_THREADS = 16
MANY = 40
V4_E_LOGIN_CANCELLED = -116
V4_E_LOGIN_BUSY = -118
E_SVR_AS_AUTHING = 2
# What the clients ask while the logins run, one after another.
QUERIES = [("status action", 99, STATUS), ("work information", 21, b""), ("version", 22, b"")]
QUERY_CLIENTS = 3
QUERY_GAP = 0.1
# Log lines of a login run on a command loop, and of a request closed
# before the loop got to read it.
LOOP_FAULTS = ["runs a login on its loop", "not complete after"]


def gateway_id(n):
    return "gw-%02d" % n


def login_body(svr_id):
    return json_body({"action": "TAC_UI_LOGIN", "SvrId": svr_id, "AuthType": 2, "UserName": "alice",
                      "PassWord": "many-logins-pass"})


def logout_body(svr_id):
    return json_body({"action": "TAC_UI_LOGOUT", "SvrId": svr_id})


class QueryClients:
    """Clients that each send the queries in turn, one every QUERY_GAP, and
    keep every outcome that is not a reply of the query's code."""

    def __init__(self):
        self.stopping = threading.Event()
        self.missed = []
        self.answered = 0
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self._ask, daemon=True) for _ in range(QUERY_CLIENTS)]
        for t in self.threads:
            t.start()

    def _ask(self):
        turn = 0
        while not self.stopping.is_set():
            name, code, body = QUERIES[turn % len(QUERIES)]
            turn += 1
            outcome = request(code, body, port=PORT, timeout=ANSWER_WAIT)
            with self.lock:
                if isinstance(outcome, Reply) and outcome.code == code:
                    self.answered += 1
                else:
                    self.missed.append((name, outcome))
            if isinstance(outcome, Pending):
                outcome.close()
            self.stopping.wait(QUERY_GAP)

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join(ANSWER_WAIT + 5)


class ManyLoginsTest(unittest.TestCase):
    def setUp(self):
        self.gw = SilentGateway()
        self.addCleanup(self.gw.close)
        self.service = Service({"AutoRun": False, "svrconf": {"defaultSelect": gateway_id(0), "svrList": [
            {"svr_id": gateway_id(n), "alias": gateway_id(n), "protocol": "ssl",
             "addrList": [{"ip": "127.0.0.1", "port": self.gw.port}]} for n in range(MANY)]}})
        self.addCleanup(self.service.stop)

    def send_login(self, svr_id):
        conn = cmdclient.Connection(PORT)
        self.addCleanup(conn.close)
        conn.send(cmdclient.frame(99, login_body(svr_id)))
        return conn

    def hold_logins(self, ids):
        """Logins to ids, each running (its gateway logging in) when the next
        is sent."""
        conns = []
        for svr_id in ids:
            conns.append(self.send_login(svr_id))
            self.assertTrue(wait_until(lambda: self.gateway_state(svr_id)["svr_status"] == E_SVR_AS_AUTHING,
                                       ANSWER_WAIT), "%s never began: %s" % (svr_id, read_log()[-3000:]))
        self.assertTrue(wait_until(lambda: self.gw.accepted >= len(ids), ANSWER_WAIT))
        return conns

    def gateway_state(self, svr_id):
        out = request(99, json_body({"action": "TAC_UI_QUERY_STATUS", "svrid": svr_id}), port=PORT,
                      timeout=ANSWER_WAIT)
        self.assertIsInstance(out, Reply)
        return out.json()["data"]

    def assertNoLoopFaults(self):
        log = read_log()
        for line in LOOP_FAULTS:
            self.assertNotIn(line, log)

    def test_every_login_and_query_is_answered(self):
        """Past the login threads and many to one gateway: queries are
        answered all along, every login gets a reply (a time-out at the
        exchange limit, or busy), none runs on a command loop."""
        cases = [("one gateway each", [gateway_id(n) for n in range(MANY)]),
                 ("one gateway for all", [gateway_id(0)] * MANY)]
        for name, ids in cases:
            with self.subTest(name):
                queries = QueryClients()
                began = time.monotonic()
                conns = [self.send_login(svr_id) for svr_id in ids]
                outcomes = [c.read_outcome(EXCHANGE_LIMIT * 2 + 60 - (time.monotonic() - began)) for c in conns]
                queries.stop()
                for svr_id, outcome in zip(ids, outcomes):
                    self.assertIsInstance(outcome, Reply, "%s: %s" % (svr_id, read_log()[-3000:]))
                    self.assertNotEqual(0, outcome.status, outcome)
                self.assertEqual([], queries.missed)
                self.assertGreater(queries.answered, 0)
                self.assertNoLoopFaults()
                statuses = [o.status for o in outcomes]
                self.assertNotIn(V4_E_LOGIN_CANCELLED, statuses, "nothing cancelled these logins")
                if name == "one gateway for all":
                    # One exchange, the others refused while it ran.
                    self.assertEqual(MANY - 1, statuses.count(V4_E_LOGIN_BUSY), outcomes)
                else:
                    # The logins past the threads waited out the queue's
                    # limit (the exchanges run far longer): busy, not cancelled.
                    self.assertEqual(MANY - LOGIN_THREADS, statuses.count(V4_E_LOGIN_BUSY), outcomes)

    def test_a_second_login_to_a_gateway_is_refused_as_busy_at_once(self):
        first = self.hold_logins([gateway_id(0)])[0]
        for n in range(MANY - 1):
            with self.subTest(n=n):
                outcome = self.send_login(gateway_id(0)).read_outcome(ANSWER_WAIT)
                self.assertIsInstance(outcome, Reply, "the second login waited for the first")
                self.assertEqual(V4_E_LOGIN_BUSY, outcome.status, outcome)
        self.assertIsInstance(first.read_outcome(0), Pending, "a refused login ended the running one")
        self.assertEqual(E_SVR_AS_AUTHING, self.gateway_state(gateway_id(0))["svr_status"])

    def test_a_logout_ends_the_running_and_the_waiting_logins_of_its_gateway(self):
        running = self.hold_logins([gateway_id(n) for n in range(LOGIN_THREADS)])
        waiting = self.send_login(gateway_id(MANY - 1))
        self.assertIsInstance(waiting.read_outcome(0.5), Pending, "the login past the threads was not kept waiting")
        # Both end as cancelled: the running one not in its cut channel's failure.
        rows = [("waiting", gateway_id(MANY - 1), waiting, V4_E_LOGIN_CANCELLED),
                ("running", gateway_id(0), running[0], V4_E_LOGIN_CANCELLED)]
        for name, svr_id, conn, status in rows:
            with self.subTest(name):
                out = request(99, logout_body(svr_id), port=PORT, timeout=ANSWER_WAIT)
                self.assertIsInstance(out, Reply, "the logout waited behind the login")
                self.assertEqual(0, out.status, out)
                ended = conn.read_outcome(ANSWER_WAIT)
                self.assertIsInstance(ended, Reply, "the login was not answered after the logout")
                self.assertNotEqual(0, ended.status)
                if status is not None:
                    self.assertEqual(status, ended.status, ended)
                self.assertNotEqual(E_SVR_AS_AUTHING, self.gateway_state(svr_id)["svr_status"])
        # The others still run.
        for conn in running[1:]:
            self.assertIsInstance(conn.read_outcome(0), Pending)
        self.assertNoLoopFaults()

    def test_a_logout_of_every_gateway_cancels_every_waiting_login(self):
        """A logout that names no gateway ends every session: the logins
        waiting for a thread, whatever their gateway, are answered as
        cancelled at once and never begin."""
        self.hold_logins([gateway_id(n) for n in range(LOGIN_THREADS)])
        waiting_ids = [gateway_id(n) for n in range(LOGIN_THREADS, LOGIN_THREADS + 3)]
        waiting = [self.send_login(svr_id) for svr_id in waiting_ids]
        for conn in waiting:
            self.assertIsInstance(conn.read_outcome(0.5), Pending, "the login past the threads was not kept waiting")
        # The logout answers once the running logins have ended; the waiting
        # ones are answered before that.
        logout = cmdclient.Connection(PORT)
        self.addCleanup(logout.close)
        logout.send(cmdclient.frame(99, json_body({"action": "TAC_UI_LOGOUT"})))
        for svr_id, conn in zip(waiting_ids, waiting):
            with self.subTest(svr_id):
                ended = conn.read_outcome(ANSWER_WAIT)
                self.assertIsInstance(ended, Reply, "the waiting login was not answered after the logout")
                self.assertEqual(V4_E_LOGIN_CANCELLED, ended.status, ended)
                # Taken off the queue, not run on a thread once one was free.
                self.assertIn("login for [%s] not run" % svr_id, read_log())
                self.assertNotEqual(E_SVR_AS_AUTHING, self.gateway_state(svr_id)["svr_status"])
        self.assertIsInstance(logout.read_outcome(EXCHANGE_LIMIT * 2 + 60), Reply, "the logout was never answered")
        self.assertNoLoopFaults()

    def test_sigterm_ends_running_and_waiting_logins(self):
        conns = self.hold_logins([gateway_id(n) for n in range(LOGIN_THREADS)])
        conns += [self.send_login(gateway_id(n)) for n in range(LOGIN_THREADS, MANY)]
        conns += [self.send_login(gateway_id(0)) for _ in range(MANY)]
        self.service.proc.send_signal(signal.SIGTERM)
        self.assertTrue(self.service.ended_within(STOP_LIMIT),
                        "still running %d s after SIGTERM: %s" % (STOP_LIMIT, read_log()[-6000:]))
        self.assertEqual(0, self.service.proc.returncode)
        for conn in conns:
            self.assertNotIsInstance(conn.read_outcome(ANSWER_WAIT), Pending)
        log = read_log()
        stop = log.rfind("StopService begin")
        self.assertGreaterEqual(stop, 0, log[-3000:])
        begun = [line for line in log[stop:].splitlines() if re.search("login begin", line)]
        self.assertEqual([], begun, "logins began after the stop")


if __name__ == "__main__":
    unittest.main(verbosity=2)
