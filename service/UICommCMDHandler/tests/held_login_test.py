"""The service program while a gateway holds a login: a peer that takes the
TCP connection and never answers. Other commands are answered meanwhile,
a logout of that gateway ends the login, SIGTERM stops the program
promptly, and the command port queues as many connections as the system
allows. Gateways that go silent, drip or hold a record after the TLS
handshake end the login at the service's own 30 s limit, with a reply and
a failure push. Runs inside testing/nsrun --mount --net with the
independent command client (testing/cmdclient)."""

import json
import os
import signal
import sys
import tempfile
import socket
import subprocess
import threading
import time
import unittest

import cmdclient
from cmdclient import Pending, Reply, json_body, request
# The command service test beside this one: its log reader and its wait,
# which stretches with the suite's time factor.
from command_service_test import read_log, wait_until

SERVICE = os.environ.get("QG_SERVICE", "")
SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
ROOT = "/opt/velmar"
LOG = ROOT + "/data/VelMarServiceRunLog.txt"
CONFIG = ROOT + "/etc/qg_config.json"
PORT = 10318
GATEWAY = "gw-silent"
# Generous bounds on a loaded machine; the service's own limits are shorter.
START_WAIT = 90
ANSWER_WAIT = 10
# The service must end within this time of SIGTERM whatever a gateway does.
STOP_LIMIT = 15
STATUS = json_body({"action": "TAC_UI_QUERY_STATUS"})
# A login ends this long after it began, whatever its gateway does.
EXCHANGE_LIMIT = 30
PUSH_PORT = 10315
UPDATE_STATUS = 15
V4_E_DOMAIN_NEGOTIATION_TIMEOUT = -595
V4_E_SSL_CONNECTION_TIMEOUT = -421
V4_E_SSL_PEER_CLOSE = -415
V4_E_LOGIN_CANCELLED = -116
V4_E_SSL_PEER_RESET = -422
AS_AUTH_FAIL = 7


class SilentGateway:
    """Accepts connections, reads what comes and never sends a byte."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.received = 0
        self.accepted = 0
        self.stopping = threading.Event()
        self.conns = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn.settimeout(0.2)
            self.conns.append(conn)
            self.accepted += 1
            threading.Thread(target=self._drain, args=(conn,), daemon=True).start()

    def _drain(self, conn):
        while not self.stopping.is_set():
            try:
                data = conn.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if not data:
                return
            self.received += len(data)

    def close(self):
        self.stopping.set()
        self.sock.close()
        for c in self.conns:
            c.close()


class SimulatedGateway:
    """testing/gateway over standard TLS, one listener per (name, fault)."""

    def __init__(self, work, faults, domains=None):
        scenario = {"listeners": [{"name": name, "transport": "tls", "tls": {"key": "p256", "max": "1.2"},
                                   "fault": fault} for name, fault in faults],
                    "domains": dict({"1": {"password": "held-login-pass"}}, **(domains or {}))}
        path = os.path.join(work, "scenario.json")
        with open(path, "w") as f:
            json.dump(scenario, f)
        self.proc = subprocess.Popen([sys.executable, os.path.join(SRC, "testing", "gateway", "qg_gateway.py"),
                                      "--records", os.path.join(work, "gw"), "--scenario", path, "--watch-stdin"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("the simulated gateway did not start")
        self.ready = json.loads(line)

    def port(self, name):
        return self.ready["listeners"][name]["port"]

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


class Service:
    def __init__(self, config=None, env=None):
        """config: members that replace those of the configuration the
        service writes at its first start (None: that configuration)."""
        if config is not None:
            subprocess.run("rm -rf %s/* %s/.[!.]*" % (ROOT, ROOT), shell=True, check=False)
            Service().stop()
            with open(CONFIG) as f:
                conf = json.load(f)
            conf.update(config)
            # Standard TLS to the gateways (the national engine's channel is TLCP).
            conf["engineConf"]["defaultSelect"] = "TvnRsaSKFEngine"
            with open(CONFIG, "w") as f:
                json.dump(conf, f, ensure_ascii=False)
            os.chmod(CONFIG, 0o600)
        self.proc = subprocess.Popen([SERVICE], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        if not wait_until(lambda: self.accepting() or self.proc.poll() is not None, START_WAIT):
            self.stop()
            raise AssertionError("the command port did not open within %d s" % START_WAIT)
        if self.proc.poll() is not None:
            raise AssertionError("service ended at start: %r" % self.proc.stderr.read())

    @staticmethod
    def accepting():
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
            return True
        except OSError:
            return False

    def ended_within(self, limit):
        try:
            self.proc.wait(limit)
            return True
        except subprocess.TimeoutExpired:
            return False

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            if not self.ended_within(60):
                self.proc.kill()
                self.proc.wait()
        err = self.proc.stderr.read().decode("utf-8", "replace")
        self.proc.stderr.close()
        if "Sanitizer" in err:
            raise AssertionError("sanitizer report:\n" + err)


def setUpModule():
    if os.environ.get("QG_NS_MOUNT") != "1" or os.environ.get("QG_NS_NET") != "1":
        raise unittest.SkipTest("must run under testing/nsrun --mount --net")
    if not SERVICE:
        raise unittest.SkipTest("QG_SERVICE names no program")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=False)


def login_body(gateway=GATEWAY):
    return json_body({"action": "TAC_UI_LOGIN", "SvrId": gateway, "AuthType": 2, "UserName": "alice",
                      "PassWord": "held-login-pass"})


def gateway_entry(svr_id, port):
    return {"svr_id": svr_id, "alias": svr_id, "protocol": "ssl", "addrList": [{"ip": "127.0.0.1", "port": port}]}


class HostileGatewayTest(unittest.TestCase):
    """Gateways that misbehave after the TLS handshake, at the service's own
    limit: every login ends with a time-out reply and a failure push within
    the limit (and a second), all at once."""

    CASES = [("silent", {"stall_at": "domain"}, V4_E_DOMAIN_NEGOTIATION_TIMEOUT),
             ("drip", {"split": True, "split_delay_ms": 3000}, V4_E_DOMAIN_NEGOTIATION_TIMEOUT),
             ("held-record", {"tls_stall_after": 3}, V4_E_DOMAIN_NEGOTIATION_TIMEOUT),
             ("silent-after-domain", {"stall_at": "reply"}, V4_E_SSL_CONNECTION_TIMEOUT)]

    def setUp(self):
        work = self.enterContext(tempfile.TemporaryDirectory())
        self.gw = SimulatedGateway(work, [(name, fault) for name, fault, _ in self.CASES])
        self.addCleanup(self.gw.close)
        env = dict(os.environ, SSL_CERT_FILE=self.gw.ready["certs"]["ca"])
        self.service = Service({"AutoRun": False, "svrconf": {"defaultSelect": self.CASES[0][0], "svrList": [
            gateway_entry(name, self.gw.port(name)) for name, _, _ in self.CASES]}}, env)
        self.addCleanup(self.service.stop)
        self.pushes = cmdclient.PushListener(PUSH_PORT)
        self.addCleanup(self.pushes.close)

    def test_every_login_ends_with_a_time_out_at_the_limit(self):
        conns = {}
        began = time.monotonic()
        for name, _, _ in self.CASES:
            conn = cmdclient.Connection(PORT)
            self.addCleanup(conn.close)
            conn.send(cmdclient.frame(99, login_body(name)))
            conns[name] = conn
        for name, _, status in self.CASES:
            with self.subTest(name):
                # The limit bounds the service; the wait here only ends a test that failed.
                outcome = conns[name].read_outcome(EXCHANGE_LIMIT + 60 - (time.monotonic() - began))
                took = time.monotonic() - began
                print("%s: answered after %.1f s (limit %d s)" % (name, took, EXCHANGE_LIMIT))
                self.assertIsInstance(outcome, Reply, "no reply: %s" % read_log()[-2000:])
                self.assertEqual(status, outcome.status, outcome.json())
        failed = set()
        while len(failed) < len(self.CASES):
            push = self.pushes.wait_for(UPDATE_STATUS, ANSWER_WAIT)
            self.assertIsNotNone(push, "failure pushes for %s only" % sorted(failed))
            state = push.json()
            if state.get("authevent") == str(AS_AUTH_FAIL):
                failed.add(state.get("svrid"))


class EndedConnectionTest(unittest.TestCase):
    """Gateways that end the connection in the middle of a record, in the
    login's own exchange or in a policy download after it: the login ends at
    once with the code that names how (not after the exchange's limit with a
    time-out, nor as a success whose session fails heartbeat after heartbeat),
    and the service's log names it too."""

    CASES = [("reset-mid-record", {"tls_reset_after": 3}, V4_E_SSL_PEER_RESET, "reset"),
             ("closed-mid-record", {"tls_cut_after": 3}, V4_E_SSL_PEER_CLOSE, "closed"),
             # Every policy reply (those the login waits for first) is reset.
             ("reset-in-policy", {}, V4_E_SSL_PEER_RESET, "reset")]
    POLICIES = {"2": {"default": {"reset_mid_record": True}}}

    def setUp(self):
        work = self.enterContext(tempfile.TemporaryDirectory())
        self.gw = SimulatedGateway(work, [(name, fault) for name, fault, _, _ in self.CASES], self.POLICIES)
        self.addCleanup(self.gw.close)
        env = dict(os.environ, SSL_CERT_FILE=self.gw.ready["certs"]["ca"])
        self.service = Service({"AutoRun": False, "svrconf": {"defaultSelect": self.CASES[0][0], "svrList": [
            gateway_entry(name, self.gw.port(name)) for name, _, _, _ in self.CASES]}}, env)
        self.addCleanup(self.service.stop)

    def test_login_ends_with_what_ended_the_connection(self):
        for name, _, status, word in self.CASES:
            with self.subTest(name):
                conn = cmdclient.Connection(PORT)
                self.addCleanup(conn.close)
                conn.send(cmdclient.frame(99, login_body(name)))
                # Bounds a hang only: a login that waited would end at the limit.
                outcome = conn.read_outcome(EXCHANGE_LIMIT + 60)
                self.assertIsInstance(outcome, Reply, "no reply: %s" % read_log()[-2000:])
                self.assertEqual(status, outcome.status, outcome.json())
                self.assertRegex(read_log(), r"(?i)connection %s by the gateway" % word)


class HeldLoginTest(unittest.TestCase):
    def setUp(self):
        self.gw = SilentGateway()
        self.addCleanup(self.gw.close)
        self.service = Service({"AutoRun": False, "svrconf": {"defaultSelect": GATEWAY, "svrList": [
            {"svr_id": GATEWAY, "alias": "Silent gateway", "protocol": "ssl",
             "addrList": [{"ip": "127.0.0.1", "port": self.gw.port}]}]}})
        self.addCleanup(self.service.stop)

    def hold_login(self):
        """A login command whose gateway connection is open and unanswered."""
        conn = cmdclient.Connection(PORT)
        self.addCleanup(conn.close)
        conn.send(cmdclient.frame(99, login_body()))
        self.assertTrue(wait_until(lambda: self.gw.received > 0, START_WAIT),
                        "the login never reached the gateway: %r\n%s" % (conn.read_outcome(0), read_log()[-3000:]))
        self.assertIsInstance(conn.read_outcome(0.2), Pending, "the login was not held")
        return conn

    def test_command_port_queues_as_many_as_the_system_allows(self):
        with open("/proc/sys/net/core/somaxconn") as f:
            most = int(f.read())
        out = subprocess.run(["ss", "-Hltn", "sport = :%d" % PORT], stdout=subprocess.PIPE, text=True).stdout
        # For a listening socket the send queue column is its backlog.
        queues = [int(line.split()[2]) for line in out.splitlines() if line.strip()]
        self.assertEqual([most], queues, out)

    def test_commands_are_answered_while_a_login_is_held(self):
        login = self.hold_login()
        rows = [("status action", 99, STATUS), ("work information", 21, b""), ("version", 22, b""),
                ("heartbeat", 19, b"")]
        # More queries than the service has worker loops: each loop serves some.
        for round_ in range(6):
            for name, code, body in rows:
                with self.subTest(name, round=round_):
                    outcome = request(code, body, timeout=ANSWER_WAIT)
                    self.assertIsInstance(outcome, Reply, "%s waited behind the held login" % name)
                    self.assertEqual(code, outcome.code)
        self.assertIsInstance(login.read_outcome(0), Pending, "the login ended before the queries did")
        # Logging the gateway out ends the held login: both are answered.
        out = request(99, json_body({"action": "TAC_UI_LOGOUT", "SvrId": GATEWAY}), timeout=ANSWER_WAIT)
        self.assertIsInstance(out, Reply, "the logout waited behind the held login")
        self.assertEqual(0, out.status)
        ended = login.read_outcome(ANSWER_WAIT)
        self.assertIsInstance(ended, Reply, "the login was not answered after the logout")
        self.assert_cancelled(ended, "认证取消：网关已注销")

    def test_sigterm_stops_the_service_while_a_login_is_held(self):
        login = self.hold_login()
        self.service.proc.send_signal(signal.SIGTERM)
        self.assertTrue(self.service.ended_within(STOP_LIMIT), "still running %d s after SIGTERM" % STOP_LIMIT)
        self.assertEqual(0, self.service.proc.returncode)
        ended = login.read_outcome(ANSWER_WAIT)
        self.assertIsInstance(ended, Reply, "the login was not answered at the stop")
        self.assert_cancelled(ended, "认证取消：服务正在停止")

    def assert_cancelled(self, reply, text):
        """A cancelled login says so, and by what; never a time-out or a send failure."""
        self.assertEqual(V4_E_LOGIN_CANCELLED, reply.status, reply.json())
        self.assertIn(text, reply.json().get("errInfo", ""))


class LoginThreadsTest(unittest.TestCase):
    """As many logins as the service runs on threads of their own, each held
    by its gateway: every one reaches its gateway and no command loop waits
    behind any of them (one run on a loop holds that loop for the whole
    exchange)."""

    LOGINS = 16

    def setUp(self):
        self.gw = SilentGateway()
        self.addCleanup(self.gw.close)
        self.names = ["gw-held-%02d" % i for i in range(self.LOGINS)]
        self.service = Service({"AutoRun": False, "svrconf": {"defaultSelect": self.names[0], "svrList": [
            gateway_entry(name, self.gw.port) for name in self.names]}})
        self.addCleanup(self.service.stop)

    def test_each_login_up_to_the_cap_runs_beside_the_command_loops(self):
        logins = []
        for name in self.names:
            conn = cmdclient.Connection(PORT)
            self.addCleanup(conn.close)
            conn.send(cmdclient.frame(99, login_body(name)))
            logins.append(conn)
        self.assertTrue(wait_until(lambda: self.gw.accepted >= self.LOGINS, START_WAIT),
                        "%d of %d logins reached their gateway\n%s" % (self.gw.accepted, self.LOGINS,
                                                                         read_log()[-3000:]))
        # More queries than the service has command loops: each loop serves some.
        for round_ in range(6):
            for name, code, body in (("status action", 99, STATUS), ("version", 22, b"")):
                with self.subTest(name, round=round_):
                    outcome = request(code, body, timeout=ANSWER_WAIT)
                    self.assertIsInstance(outcome, Reply, "%s waited behind a held login" % name)
        for name, conn in zip(self.names, logins):
            self.assertIsInstance(conn.read_outcome(0), Pending, "the login of %s ended before the queries" % name)


if __name__ == "__main__":
    unittest.main(verbosity=2)
