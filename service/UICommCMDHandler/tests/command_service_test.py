"""The service program driven through its command socket by the independent
command client (testing/cmdclient). Runs inside testing/nsrun --mount --net:
the installation root and the loopback interface are the test's own."""

import json
import os
import re
import signal
import subprocess
import sys
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

import cmdclient
from cmdclient import TIME_FACTOR, Closed, Pending, Reply, frame, json_body, request, xml_body
from cmdclient import active as browser_docs

SERVICE = os.environ.get("QG_SERVICE", "")
TOOL = os.environ.get("QG_TOOL", "")
ROOT = "/opt/velmar"
LOG = ROOT + "/data/VelMarServiceRunLog.txt"
CONFIG = ROOT + "/etc/qg_config.json"
SEATS = "/run/systemd/seats"
PORT = 10318
PUSH_PORT = 10315
# The capture proxy, listening from the start.
CAPTURE_PORT = 10800
NOBODY = 65534
SYSTEM_ACCOUNT = 1  # daemon
# The service drops a request that is not whole within this time.
REQUEST_DEADLINE = 10
NOT_PERMITTED = -119
# The status text does not fit the buffer it is sent in.
BUFFER_INSUFFICIENT = -7
# Commands whose errors are a bare header.
BARE_ERRORS = (219,)
GATEWAY = "gw-test"
# The log name of system event 0.
EVENT_0 = "AutoLogin Activate Event"


def read_log():
    try:
        with open(LOG, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""




def wait_until(cond, limit):
    deadline = time.monotonic() + limit * TIME_FACTOR
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


class Service:
    """One run of the service program in a fresh installation root."""

    def __init__(self, config=None, fd_limit=None, prepare=None):
        subprocess.run("rm -rf %s/* %s/.[!.]*" % (ROOT, ROOT), shell=True, check=False)
        if prepare is not None:
            prepare()
        if config is not None:
            os.makedirs(ROOT + "/etc", exist_ok=True)
            with open(CONFIG, "w") as f:
                json.dump(config, f)
        argv = [SERVICE] if fd_limit is None else ["prlimit", "--nofile=%d" % fd_limit, "--", SERVICE]
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if not wait_until(lambda: "VelMarCoreService join begin!" in read_log() or self.proc.poll() is not None, 30):
            self.stop()
            raise AssertionError("service did not start within 30 s")
        if self.proc.poll() is not None:
            raise AssertionError("service ended at start: %r" % self.proc.stderr.read())

    def running(self):
        return self.proc.poll() is None

    def ended_within(self, limit):
        try:
            self.proc.wait(limit)
            return True
        except subprocess.TimeoutExpired:
            return False

    def stop(self):
        if self.running():
            self.proc.send_signal(signal.SIGTERM)
            if not self.ended_within(20):
                self.proc.kill()
                self.proc.wait()
                raise AssertionError("service did not stop within 20 s of SIGTERM")
        err = self.proc.stderr.read().decode("utf-8", "replace")
        self.proc.stderr.close()
        if "Sanitizer" in err:
            raise AssertionError("sanitizer report:\n" + err)


def setUpModule():
    if os.environ.get("QG_NS_MOUNT") != "1" or os.environ.get("QG_NS_NET") != "1":
        raise unittest.SkipTest("must run under testing/nsrun --mount --net")
    if not SERVICE:
        raise unittest.SkipTest("QG_SERVICE names no program")


def is_reply(code, status=0, body=None):
    def check(o):
        return isinstance(o, Reply) and o.code == code and o.status == status and (body is None or body(o))
    return check


def closed(o):
    return isinstance(o, Closed)


def version_text(o):
    return re.fullmatch(r"\d+\.\d+\.\d+\.\d+", o.json().get("version", "")) is not None


STATUS_ACTION = json_body({"action": "TAC_UI_QUERY_STATUS"})
TRAFFIC = json_body({"type": "total_traffic_statistics"})


def padded_status_action(total):
    """A status action body of exactly total bytes."""
    head = b'{"action":"TAC_UI_QUERY_STATUS","pad":"'
    return head + b"x" * (total - len(head) - 2) + b'"}'


class ServiceTestCase(unittest.TestCase):
    config = None
    fd_limit = None

    @classmethod
    def setUpClass(cls):
        cls.service = Service(cls.config, cls.fd_limit)

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def assertOutcome(self, name, outcome, check):
        self.assertTrue(check(outcome), "%s: %r" % (name, outcome))
        self.assertTrue(self.service.running(), "%s: the service ended" % name)


class FramingTest(ServiceTestCase):
    def test_frames(self):
        rows = [
            ("length 0 for code 22", dict(code=22), is_reply(22, 0, version_text)),
            ("1-byte segments", dict(code=22, pieces=range(1, 12), gap=0.02), is_reply(22, 0, version_text)),
            ("header and body apart", dict(code=99, body=STATUS_ACTION, pieces=[12], gap=0.3),
             is_reply(99, 0, lambda o: o.json()["Action"] == "TAC_UI_QUERY_STATUS")),
            ("body in 1-byte segments", dict(code=99, body=STATUS_ACTION, pieces=range(1, 12 + len(STATUS_ACTION)),
                                             gap=0.002), is_reply(99)),
            ("version in network order", dict(code=22, version_order="big"), is_reply(22)),
            ("version in host order", dict(code=22, version_order="little"), is_reply(22)),
            ("negative length: no body", dict(code=22, length=-7), is_reply(22, 0, version_text)),
            ("length above 16383", dict(code=99, body=STATUS_ACTION, length=16384), closed),
            ("length of 2^31-1", dict(code=22, length=0x7FFFFFFF), closed),
            ("body of 16384 bytes", dict(code=99, body=padded_status_action(16384)), closed),
            ("body of 16383 bytes", dict(code=99, body=padded_status_action(16383)), is_reply(99)),
            ("garbage", dict(code=0, raw=bytes(range(200, 256)) * 3), closed),
            ("\"Action\" instead of \"action\"", dict(code=99, body=json_body({"Action": "TAC_UI_QUERY_STATUS"})),
             is_reply(99)),
            ("no action", dict(code=99, body=json_body({"svrid": ""})), closed),
            ("action not a string", dict(code=99, body=json_body({"action": 22})), closed),
            ("code 99 without body", dict(code=99), closed),
            ("body not JSON", dict(code=99, body=b"<AuthTerminalUI/>"), closed),
            ("code 2", dict(code=2), closed),
            ("code 15", dict(code=15), closed),
            ("code 1001", dict(code=1001), closed),
            ("code of a later handler (26)", dict(code=26), closed),
        ]
        for name, kwargs, check in rows:
            with self.subTest(name):
                self.assertOutcome(name, request(timeout=10, **kwargs), check)

    def test_incomplete_request_is_dropped_after_its_deadline(self):
        for name, data in [("half a header", frame(22)[:6]), ("header without its body", frame(99, STATUS_ACTION)[:20])]:
            with self.subTest(name):
                conn = cmdclient.Connection(PORT)
                conn.send(data)
                start = time.monotonic()
                outcome = conn.read_outcome(2 * REQUEST_DEADLINE)
                conn.close()
                self.assertIsInstance(outcome, Closed, "%s: connection still open after %d s" %
                                      (name, 2 * REQUEST_DEADLINE))
                self.assertGreater(time.monotonic() - start, REQUEST_DEADLINE / 2, name)

    def test_quiet_codes_leave_no_request_line(self):
        self.assertOutcome("heartbeat", request(19), is_reply(19))
        self.assertOutcome("version", request(22), is_reply(22))
        log = read_log()
        self.assertIn("UICMDHandler Recv Cmd:TAC_UI_QUERY_VERSION", log)
        self.assertNotIn("UICMDHandler Recv Cmd:TAC_UI_HEARTBEAT", log)


class HandlerTest(ServiceTestCase):
    config = {"svrconf": {"defaultSelect": GATEWAY, "svrList": [
        {"svr_id": GATEWAY, "alias": "Test gateway", "protocol": "ssl",
         "addrList": [{"ip": "192.0.2.10", "port": 443}]}]}}

    def test_replies_and_edge_cases(self):
        rows = [
            ("22 with a body is refused", dict(code=22, body=b"x"), closed),
            ("19 answers empty", dict(code=19), is_reply(19, 0, lambda o: o.body == b"")),
            ("19 with a body is refused", dict(code=19, body=b"x"), closed),
            ("13 sends nothing", dict(code=13), closed),
            ("105 WakeEvent 258", dict(code=105, body=xml_body("AuthTerminalUI", [("WakeEvent", 258)])),
             is_reply(105, 0, lambda o: o.body == b"")),
            ("105 not XML", dict(code=105, body=b"not xml"), is_reply(105, 0)),
            ("105 other root", dict(code=105, body=xml_body("Other", [("WakeEvent", 1)])), is_reply(105, 0)),
            ("105 without body", dict(code=105), closed),
            ("UISystemEventNotify with a text event",
             dict(code=99, body=json_body({"action": "UISystemEventNotify", "event": "2"})),
             is_reply(99, 0, lambda o: o.json() == {"action": "UISystemEventNotify", "errCode": 0})),
            ("17 unknown svrid", dict(code=17, body=json_body({"svrid": "nope"})), closed),
            ("status action, empty svrid",
             dict(code=99, body=json_body({"action": "TAC_UI_QUERY_STATUS", "svrid": ""})),
             is_reply(99, 0, lambda o: o.json()["errCode"] == 0 and "g_authevent" in o.json()["data"])),
            ("status action, named gateway",
             dict(code=99, body=json_body({"action": "TAC_UI_QUERY_STATUS", "svrid": GATEWAY})),
             is_reply(99, 0, lambda o: o.json()["data"].get("svrid") == GATEWAY)),
            ("status action lower case is unknown", dict(code=99, body=json_body({"action": "tac_ui_query_status"})),
             closed),
            ("21 unknown svrid", dict(code=21, body=json_body({"svrid": "nope"})),
             is_reply(21, -101, lambda o: o.body == b"")),
            ("18 without payload", dict(code=18), is_reply(18, -180, lambda o: o.body == b"")),
            ("18 other type", dict(code=18, body=json_body({"type": "total"})), is_reply(18, -2)),
            ("18 request of 256 bytes", dict(code=18, body=TRAFFIC.rjust(256)),
             is_reply(18, -104)),
            ("215 version", dict(code=215),
             is_reply(215, 0, lambda o: browser_docs.children(o)["IsGWV4"] == "1" and browser_docs.children(o)["ClientVer"])),
            ("215 with a body is refused", dict(code=215, body=b"x"), closed),
            ("216 idle event", dict(code=216), is_reply(216, 0, lambda o: browser_docs.children(o) == {"AuthEvent": "-1"})),
            ("216 with a body", dict(code=216, body=b"x"), is_reply(216, -1, lambda o: o.body == b"")),
            ("4 login document not XML", dict(code=4, body=b"{}"),
             is_reply(4, -104, lambda o: browser_docs.error_info(o) == "登录请求数据无效!")),
            ("4 login of an unknown gateway",
             dict(code=4, body=xml_body("AuthTerminalActive", [("AuthType", 2), ("ServerUid", "nope")])),
             is_reply(4, -101, lambda o: "[nope]" in browser_docs.error_info(o))),
            ("5 logout of every gateway", dict(code=5), is_reply(5, 0, lambda o: o.body == b"")),
            ("218 while not logged in", dict(code=218), is_reply(218, -109, lambda o: browser_docs.error_info(o))),
            ("219 without identity server", dict(code=219), is_reply(219, -102, lambda o: o.body == b"")),
            ("202 while not logged in", dict(code=202, body=browser_docs.value_body("Sign", 1)),
             is_reply(202, -109, lambda o: browser_docs.error_info(o) == "当前未认证成功!")),
            ("203 long challenge", dict(code=203, body=browser_docs.value_body("RandomNum", "A" * 1024)),
             is_reply(203, -104, lambda o: browser_docs.error_info(o))),
            ("204 while not logged in", dict(code=204, body=browser_docs.sso_body("10.0.0.1", 80, "/")),
             is_reply(204, -109)),
            ("208 unknown control", dict(code=208, body=browser_docs.value_body("CtrlCommand", 3)),
             is_reply(208, -105)),
            ("220 without a key", dict(code=220, body=json_body({"oldpin": "a", "newpin": "b"})),
             is_reply(220, -311, lambda o: list(o.json()) == ["errInfo"])),
            ("18 totals", dict(code=18, body=json_body({"type": "total_traffic_statistics"})),
             is_reply(18, 0, lambda o: o.json() == {"tunnel_traffic": {"recv": 0, "send": 0},
                                                    "proxy_traffic": {"recv": 0, "send": 0}})),
        ]
        for name, kwargs, check in rows:
            with self.subTest(name):
                self.assertOutcome(name, request(timeout=10, **kwargs), check)
        log = read_log()
        self.assertIn("CUIHeartBeatCMDHandler::DealUIRequest pData error", log)
        # 258 keeps its low 8 bits (screen on, once); a text event counts as 0.
        self.assertEqual(1, log.count("Boardcast system event  Screen On Event"))
        self.assertEqual(1, log.count("Boardcast system event  %s" % EVENT_0))

    def test_work_information(self):
        named = request(21, json_body({"svrid": GATEWAY}))
        self.assertTrue(is_reply(21, 0)(named), named)
        gw = named.json()["gw_list"][0]
        # Never logged in: named and typed, with no virtual address, no login
        # time, no speed test and nothing counted (the figures after traffic:
        # testing/e2e/tunnel_e2e.py).
        self.assertEqual((GATEWAY, "SSL", "Test gateway"), (gw["svrid"], gw["gw_type"], gw["gw_name"]))
        self.assertNotIn("virtual_ip", gw)
        self.assertEqual((0, "", ""), (gw["login_time"], gw["speed_test_direct"], gw["speed_test_tunnel"]))
        zero = {"recv": 0, "send": 0}
        self.assertEqual((zero, zero), (gw["tunnel_traffic"], gw["proxy_traffic"]))
        # Nobody is logged in: the list of all gateways is empty.
        everyone = request(21)
        self.assertTrue(is_reply(21, 0)(everyone), everyone)
        self.assertEqual([], everyone.json()["gw_list"])
        self.assertIn("work_mode", everyone.json())

    def test_status_command_pushes_state_from_a_privileged_port(self):
        listener = cmdclient.PushListener(PUSH_PORT)
        try:
            outcome = request(17)
            self.assertTrue(is_reply(17, 0, lambda o: o.body == b"")(outcome), outcome)
            push = listener.wait_for(15, 10)
            self.assertIsNotNone(push, "no notification 15 within 10 s")
            self.assertEqual(("127.0.0.1", 2, len(push.payload)), (push.sender[0], push.version, push.length))
            self.assertLess(push.sender[1], 1024)
            self.assertIn("g_authevent", push.json())
        finally:
            listener.close()


def gateway_list(count):
    return {"svrconf": {"svrList": [
        {"svr_id": "gw-%05d" % i, "alias": "Gateway %d" % i, "protocol": "ssl",
         "addrList": [{"ip": "192.0.2.%d" % (i % 250 + 1), "port": 443}]} for i in range(count)]}}


class ManyGatewaysTest(ServiceTestCase):
    # Far more gateways than one 16 KB state text holds.
    COUNT = 1000
    config = gateway_list(COUNT)

    def test_the_status_action_answers_every_gateway(self):
        outcome = request(99, STATUS_ACTION, timeout=30 * TIME_FACTOR)
        self.assertTrue(is_reply(99, 0)(outcome), outcome)
        body = outcome.json()
        self.assertEqual(0, body["errCode"])
        listed = [g["svrid"] for g in body["data"]["svrlist"]]
        self.assertEqual(sorted("gw-%05d" % i for i in range(self.COUNT)), sorted(listed))

    def test_the_tool_lists_every_gateway(self):
        if not TOOL:
            self.skipTest("QG_TOOL names no program")
        done = subprocess.run([TOOL, "-server", "-list"], capture_output=True, timeout=60 * TIME_FACTOR)
        self.assertEqual(0, done.returncode, done.stdout)
        listed = re.findall(r"^(gw-\d{5}) ", done.stdout.decode(), re.M)
        self.assertEqual(sorted("gw-%05d" % i for i in range(self.COUNT)), sorted(listed))

    def test_the_pushed_status_is_whole_or_refused(self):
        # The pushed state is one datagram: a list that does not fit is
        # refused with a reason, never answered 0 with nothing sent.
        listener = cmdclient.PushListener(PUSH_PORT)
        try:
            outcome = request(17, timeout=30 * TIME_FACTOR)
            self.assertTrue(isinstance(outcome, Reply) and outcome.code == 17, outcome)
            if outcome.status == 0:
                push = listener.wait_for(15, 10)
                self.assertIsNotNone(push, "answered 0 but pushed nothing")
                self.assertEqual(self.COUNT, len(push.json()["svrlist"]))
            else:
                self.assertEqual(BUFFER_INSUFFICIENT, outcome.status)
        finally:
            listener.close()


class ManyGatewaysStartTest(unittest.TestCase):
    """The start reads the gateway list in a time that grows with its length
    (not its square) and a SIGTERM ends it at any moment."""
    COUNT = 20000

    def test_a_long_list_starts_and_stops(self):
        service = Service(gateway_list(self.COUNT))
        try:
            outcome = request(99, STATUS_ACTION, timeout=60 * TIME_FACTOR)
            self.assertTrue(is_reply(99, 0)(outcome), outcome)
            self.assertEqual(self.COUNT, len(outcome.json()["data"]["svrlist"]))
        finally:
            service.stop()

    def test_sigterm_during_the_start(self):
        subprocess.run("rm -rf %s/* %s/.[!.]*" % (ROOT, ROOT), shell=True, check=False)
        os.makedirs(ROOT + "/etc", exist_ok=True)
        with open(CONFIG, "w") as f:
            json.dump(gateway_list(self.COUNT), f)
        proc = subprocess.Popen([SERVICE], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(wait_until(lambda: "Add auth Server" in read_log() or proc.poll() is not None, 30),
                            "the start never reached the gateway list")
            proc.send_signal(signal.SIGTERM)
            proc.wait(20 * TIME_FACTOR)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
                self.fail("the service did not end within 20 s of a SIGTERM during its start")
        # The rest of the start is left undone, not run to its end first.
        self.assertRegex(read_log(), r"Gateway sessions: \d+ of %d made, the service stops|"
                                     r"AuthServiceInit: the service stops" % self.COUNT)


class ConfigurationTest(ServiceTestCase):
    SECRET = "pw-never-leaves-0815"
    config = {"AutoRun": False,
              "userCredential": {"authType": 2, "svrID": GATEWAY, "username": "alice", "passwd": SECRET},
              "svrconf": {"defaultSelect": GATEWAY, "svrList": [
                  {"svr_id": GATEWAY, "alias": "Test gateway", "protocol": "ssl", "App-Secret": SECRET + "-app",
                   "addrList": [{"ip": "192.0.2.10", "port": 443}]}]}}

    def read_config(self):
        outcome = request(1, timeout=10)
        self.assertTrue(is_reply(1)(outcome), outcome)
        return outcome

    def test_round_trip_keeps_secrets_inside_the_service(self):
        before = self.read_config()
        self.assertNotIn(self.SECRET.encode(), before.body)
        doc = before.json()
        self.assertEqual("alice", doc["userCredential"]["username"])
        # The management tool sends back what it read, with changes (the
        # service without a work-mode file isolates, where only that tool
        # may change the gateway list).
        doc["AutoRun"] = True
        doc["editorType"] = 1
        doc["svrconf"]["svrList"][0]["alias"] = "Renamed gateway"
        self.assertOutcome("update", request(3, json.dumps(doc).encode(), timeout=10), is_reply(3, 0))
        after = self.read_config().json()
        self.assertEqual((True, "Renamed gateway"), (after["AutoRun"], after["svrconf"]["svrList"][0]["alias"]))
        with open(CONFIG) as f:
            saved = json.load(f)
        self.assertEqual(self.SECRET, saved["userCredential"]["passwd"])
        self.assertEqual(self.SECRET + "-app", saved["svrconf"]["svrList"][0]["App-Secret"])
        self.assertEqual(0o600, os.stat(CONFIG).st_mode & 0o777)
        self.assertNotIn(self.SECRET, read_log())

    def test_update_answers_the_result_of_its_apply(self):
        rows = [
            ("not JSON", dict(code=102, body=b"{not json"), is_reply(3, -104)),
            ("no body", dict(code=3), is_reply(3, -104)),
            ("1 with a body", dict(code=1, body=b"x"), closed),
            ("reload without a login", dict(code=99, body=json_body({"action": "TAC_UI_RELOAD_CONF"})),
             is_reply(99, 0, lambda o: o.json() == {"action": "TAC_UI_RELOAD_CONF", "errCode": 0})),
            ("settings for an unknown gateway",
             dict(code=99, body=json_body({"action": "TAC_SERVER_CONFIG", "svrID": "nope"})),
             is_reply(99, -180, lambda o: o.json()["errCode"] == -180)),
            ("AD list of an unknown gateway", dict(code=11, body=json_body({"svrid": "nope"})),
             is_reply(11, -101, lambda o: o.body == b"")),
            ("logout of an unknown gateway", dict(code=99, body=json_body({"action": "TAC_UI_LOGOUT", "SvrId": "nope"})),
             is_reply(99, -101)),
        ]
        for name, kwargs, check in rows:
            with self.subTest(name):
                self.assertOutcome(name, request(timeout=10, **kwargs), check)


class FilesAtTheEdgeTest(unittest.TestCase):
    ETC = ROOT + "/etc"
    # The service's own codes: the configuration could not be written.
    NOT_SAVED = -183

    def small_etc(self):
        os.makedirs(self.ETC, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "etc", self.ETC], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", self.ETC], check=False)

    def test_failed_save_changes_nothing_and_says_why(self):
        secret = "pw-kept-0815"
        config = {"tid": "before", "OpenPanel": False, "svrconf": ConfigurationTest.config["svrconf"],
                  "userCredential": {"authType": 2, "svrID": GATEWAY, "username": "alice", "passwd": secret}}
        service = Service(config, prepare=self.small_etc)
        try:
            doc = request(1, timeout=10).json()
            saved = open(CONFIG, "rb").read()
            # The disk fills up.
            subprocess.run("dd if=/dev/zero of=%s/filler bs=64k 2>/dev/null" % self.ETC, shell=True, check=False)
            doc.update(tid="failed-save", OpenPanel=not doc.get("OpenPanel", False), editorType=1)
            self.assertTrue(is_reply(3, self.NOT_SAVED)(request(3, json_body(doc), timeout=10)))
            after = request(1, timeout=10).json()
            self.assertEqual(("before", config.get("OpenPanel", False)),
                             (after["tid"], after.get("OpenPanel", False)))
            self.assertEqual(saved, open(CONFIG, "rb").read())
            self.assertEqual([], [n for n in os.listdir(self.ETC) if ".tmp." in n])
            # With room again the next save holds the old values, not the failed ones.
            os.unlink(self.ETC + "/filler")
            after["tid"] = "after"
            self.assertTrue(is_reply(3, 0)(request(3, json_body(after), timeout=10)))
            text = open(CONFIG).read()
            self.assertIn('"after"', text)
            self.assertNotIn("failed-save", text)
            self.assertIn(secret, text)
        finally:
            service.stop()

    def test_left_temporary_files_are_removed_at_start(self):
        left = [self.ETC + "/qg_config.json.tmp.AbC123", self.ETC + "/qg_config.json.tmp.x1y2z3"]

        def prepare():
            os.makedirs(self.ETC, exist_ok=True)
            for path in left:
                with open(path, "w") as f:
                    json.dump({"userCredential": {"passwd": "left-behind"}}, f)

        service = Service({"tid": "t"}, prepare=prepare)
        try:
            self.assertEqual([], [p for p in left if os.path.exists(p)])
        finally:
            service.stop()

    def test_state_files_that_are_no_regular_files_do_not_stop_the_start(self):
        rows = [("policyhash.xml a pipe", "mkfifo %s/policyhash.xml", "policyhash.xml"),
                ("qg_config.json a pipe", "mkfifo %s/qg_config.json", "qg_config.json")]
        for name, setup, entry in rows:
            with self.subTest(name):
                def prepare():
                    os.makedirs(self.ETC, exist_ok=True)
                    subprocess.run(setup % self.ETC, shell=True, check=True)

                service = Service(prepare=prepare)
                try:
                    self.assertTrue(is_reply(22)(request(22, timeout=10)), name)
                    self.assertTrue(any(n.startswith(entry + ".bad-") for n in os.listdir(self.ETC)), name)
                    service.proc.send_signal(signal.SIGTERM)
                    self.assertTrue(service.ended_within(15 * TIME_FACTOR), "%s: SIGTERM not honoured" % name)
                finally:
                    service.stop()

    def test_configuration_set_aside_is_named_in_the_replies(self):
        def prepare():
            os.makedirs(self.ETC, exist_ok=True)
            with open(CONFIG, "w") as f:
                f.write('{"tid": "one"}\n{"tid": "two"}\n')

        service = Service(prepare=prepare)
        try:
            kept = [n for n in os.listdir(self.ETC) if n.startswith("qg_config.json.bad-")]
            self.assertEqual(1, len(kept))
            notice = {"path": self.ETC + "/" + kept[0], "reason": "has data after its JSON document at byte 15"}
            status = request(99, STATUS_ACTION, timeout=10)
            self.assertTrue(is_reply(99)(status), status)
            self.assertEqual(notice, status.json().get("configSetAside"))
            self.assertEqual(notice, request(1, timeout=10).json().get("configSetAside"))
        finally:
            service.stop()


class ServiceControlTest(unittest.TestCase):
    def test_restart_ends_the_process_after_the_reply(self):
        rows = [
            ("code 6", dict(code=6), is_reply(6, 0, lambda o: o.body == b"")),
            ("UIRestartSVC", dict(code=99, body=json_body({"action": "UIRestartSVC"})),
             is_reply(99, 0, lambda o: o.json() == {"action": "UIRestartSVC", "errCode": 0})),
        ]
        for name, kwargs, check in rows:
            with self.subTest(name):
                service = Service()
                try:
                    outcome = request(timeout=10, **kwargs)
                    self.assertTrue(check(outcome), "%s: %r" % (name, outcome))
                    self.assertTrue(service.ended_within(20), "%s: still running 20 s after the reply" % name)
                finally:
                    service.stop()

    def test_configuration_change_that_needs_a_restart_answers_then_ends(self):
        rows = [
            ("code 29", dict(code=29), is_reply(29, 0)),
            ("engine change", dict(code=3, body=json_body({"engineConf": {"defaultSelect": "Tvn234SKFEngine"}})),
             is_reply(3, 0)),
        ]
        for name, kwargs, check in rows:
            with self.subTest(name):
                service = Service()
                listener = cmdclient.PushListener(PUSH_PORT)
                try:
                    outcome = request(timeout=10, **kwargs)
                    self.assertTrue(check(outcome), "%s: %r" % (name, outcome))
                    self.assertIsNotNone(listener.wait_for(53, 10), "%s: no notice 53 within 10 s" % name)
                    self.assertTrue(service.ended_within(20), "%s: still running 20 s after the reply" % name)
                    self.assertEqual(0, service.proc.returncode, name)
                finally:
                    listener.close()
                    service.stop()

    def test_exit_stops_the_work_and_keeps_the_process(self):
        service = Service()
        try:
            outcome = request(9)
            self.assertTrue(is_reply(9, 0, lambda o: o.body == b"")(outcome), outcome)
            self.assertTrue(wait_until(lambda: "Exit QuillGate Program end" in read_log(), 20))
            self.assertTrue(is_reply(22)(request(22)))
            self.assertTrue(service.running())
        finally:
            service.stop()


class NotificationSenderTest(unittest.TestCase):
    SYSCTL = "/proc/sys/net/ipv4/ip_unprivileged_port_start"

    def test_warns_when_unprivileged_programs_may_bind_low_ports(self):
        with open(self.SYSCTL) as f:
            saved = f.read().strip()
        rows = [("1024", False), ("0", True)]
        try:
            for value, warned in rows:
                with self.subTest(value):
                    with open(self.SYSCTL, "w") as f:
                        f.write(value)
                    service = Service()
                    try:
                        log = read_log()
                        self.assertEqual(warned, "ip_unprivileged_port_start is %s" % value in log, log[-2000:])
                        self.assertRegex(log, r"UI notifications are sent from 127\.0\.0\.1:\d+")
                    finally:
                        service.stop()
        finally:
            with open(self.SYSCTL, "w") as f:
                f.write(saved)


def as_user(uid, code, body=b""):
    """(code, status, body) of a request sent by a client running as uid, or None."""
    return cmdclient.request_as(uid, code, body, port=PORT)


class PeerCheckTest(ServiceTestCase):
    @classmethod
    def setUpClass(cls):
        # Logind's runtime folder, the test's own: no seat file, no desktop user.
        os.makedirs(SEATS, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "seats", SEATS], check=True)
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        subprocess.run(["umount", SEATS], check=False)

    def set_active_uid(self, uid):
        path = SEATS + "/seat0"
        if uid is None:
            if os.path.exists(path):
                os.unlink(path)
            return
        with open(path, "w") as f:
            # A text is the file's whole content.
            f.write(uid if isinstance(uid, str) else
                    "# This is private data. Do not parse.\nACTIVE=c2\nACTIVE_UID=%d\n" % uid)

    def test_commands_that_change_the_system_need_a_permitted_caller(self):
        system_event = json_body({"action": "UISystemEventNotify", "event": 2})
        restart = json_body({"action": "UIRestartSVC"})
        rows = [
            # (who runs the client, the seat's active user, request, expected (code, status))
            ("other user, no logind: 105", NOBODY, None, (105, xml_body("AuthTerminalUI", [("WakeEvent", 2)])),
             (105, NOT_PERMITTED)),
            ("other user, no logind: action", NOBODY, None, (99, system_event), (99, NOT_PERMITTED)),
            ("other user, no logind: restart", NOBODY, None, (99, restart), (99, NOT_PERMITTED)),
            ("other user, no logind: 6", NOBODY, None, (6, b""), (6, NOT_PERMITTED)),
            ("other user, no logind: 9", NOBODY, None, (9, b""), (9, NOT_PERMITTED)),
            ("other user, another desktop user: 105", NOBODY, 1000,
             (105, xml_body("AuthTerminalUI", [("WakeEvent", 2)])), (105, NOT_PERMITTED)),
            ("other user, no logind: configuration", NOBODY, None, (1, b""), (1, NOT_PERMITTED)),
            ("other user, no logind: update", NOBODY, None, (3, b'{"AutoRun":true}'), (3, NOT_PERMITTED)),
            ("other user, no logind: logout", NOBODY, None, (99, json_body({"action": "TAC_UI_LOGOUT"})),
             (99, NOT_PERMITTED)),
            ("other user, no logind: work-mode switch", NOBODY, None,
             (99, json_body({"action": "UIUpdateWM", "workmode": 0})), (99, NOT_PERMITTED)),
            ("other user, open work-mode query", NOBODY, None, (99, json_body({"action": "UIQueryWM"})), (99, -1203)),
            # The client library's login, logout and web-service addresses.
            ("other user: library login", NOBODY, None,
             (4, xml_body("AuthTerminalActive", [("AuthType", 2), ("UserName", "u"), ("Password", "p"),
                                                 ("ServerUid", GATEWAY), ("SvcType", 1)])), (4, NOT_PERMITTED)),
            ("other user: library logout", NOBODY, None, (5, b""), (5, NOT_PERMITTED)),
            ("other user: web-service addresses", NOBODY, None, (218, b""), (218, NOT_PERMITTED)),
        ]
        # The key, certificate, password and identity-server commands: a
        # local process of another user reaches neither the user's key nor
        # the identity servers through the root service.
        for code, action in [(8, None), (25, None), (27, None), (28, None), (99, "UIChangePwd"),
                             (99, "TAC_CIPHERDEVICE"), (99, "TAC_UI_ALG"), (99, "UIMakeP10"), (99, "UIImportCert"),
                             (99, "UIUserCertName"), (99, "UIGetCertInfo"), (99, "UIGetUserCert"),
                             (99, "UIGetUserInfo"), (99, "TAC_UAS_GET_AUTH_METHODS"),
                             (99, "TAC_UAS_ACTIVE_CODE_AUTH"), (99, "TAC_UAS_GET_SMS_CODE"),
                             (99, "TAC_UAS_REQUEST_CERT"), (99, "TAC_UAS_ONLINE_SCAN_CODE"),
                             (99, "TAC_UAS_OFFLINE_SCAN_CODE"), (99, "TAC_UAS_GET_IMG_CODE"), (99, "TAC_UAS_FIND_PWD"),
                             (99, "TAC_UAS_SEND_CODE"), (99, "TAC_UAS_SMS_CODE_AUTH"), (99, "tac_uas_reset_pwd"),
                             (99, "CMS_REQUEST_CERT"), (99, "CMS_UPDATE_CERT"), (99, "cms_revoke_cert")]:
            body = json_body({"action": action}) if action else b'{"authType":"queryHaveCert"}'
            rows.append(("other user, no logind: %s" % (action or code), NOBODY, None, (code, body),
                         (code, NOT_PERMITTED)))
        rows += [
            # Whether a key is plugged in is open to any caller.
            ("other user, open key presence 12", NOBODY, None, (12, b""), (12, 0)),
            ("other user, open query 22", NOBODY, None, (22, b""), (22, 0)),
            ("other user, open query 18", NOBODY, None, (18, json_body({"type": "total_traffic_statistics"})),
             (18, 0)),
            # The browser commands that read the user, the key or the gateway.
            ("other user: 201", NOBODY, None, (201, b""), (201, NOT_PERMITTED)),
            ("other user: 202", NOBODY, None, (202, b""), (202, NOT_PERMITTED)),
            ("other user: 204", NOBODY, None, (204, browser_docs.sso_body("10.0.0.1", 80, "/a")), (204, NOT_PERMITTED)),
            ("other user: 205", NOBODY, None, (205, b""), (205, NOT_PERMITTED)),
            ("other user: 206", NOBODY, None, (206, browser_docs.value_body("CertType", "1")), (206, NOT_PERMITTED)),
            ("other user: 210", NOBODY, None, (210, browser_docs.challenge_body(b"c")), (210, NOT_PERMITTED)),
            ("other user: 213", NOBODY, None, (213, browser_docs.value_body("DNInfoKey", "ALL")), (213, NOT_PERMITTED)),
            ("other user: 214", NOBODY, None, (214, b""), (214, NOT_PERMITTED)),
            ("other user: 217", NOBODY, None, (217, b""), (217, NOT_PERMITTED)),
            ("other user: 219", NOBODY, None, (219, browser_docs.value_body("Number", "1")), (219, NOT_PERMITTED)),
            ("other user, open version 215", NOBODY, None, (215, b""), (215, 0)),
            ("other user: 203", NOBODY, None, (203, browser_docs.challenge_body(b"c")), (203, NOT_PERMITTED)),
            ("other user: 209", NOBODY, None, (209, browser_docs.challenge_body(b"c")), (209, NOT_PERMITTED)),
            ("other user: 211", NOBODY, None, (211, browser_docs.value_body("Data", "x")), (211, NOT_PERMITTED)),
            ("other user: 212", NOBODY, None, (212, browser_docs.value_body("Data", "eA==")), (212, NOT_PERMITTED)),
            ("other user: 208", NOBODY, None, (208, browser_docs.value_body("CtrlCommand", 1)), (208, NOT_PERMITTED)),
            ("other user: 220", NOBODY, None, (220, json_body({"oldpin": "a", "newpin": "b"})), (220, NOT_PERMITTED)),
            ("other user: sign and token", NOBODY, None,
             (99, json_body({"action": "UIGetSignAndToken", "data": "YQ=="})), (99, NOT_PERMITTED)),
            ("other user, open 216", NOBODY, None, (216, b""), (216, 0)),
            # A system account is no more the desktop's user than any other.
            ("system account (daemon), no logind: configuration", SYSTEM_ACCOUNT, None, (1, b""),
             (1, NOT_PERMITTED)),
            ("system account (daemon), no logind: action", SYSTEM_ACCOUNT, None, (99, system_event),
             (99, NOT_PERMITTED)),
            # Only the seat's own key names its active user, and only in full.
            ("other user, named by another key of the seat", NOBODY, "ACTIVE=c2\nLAST_ACTIVE_UID=%d\n" % NOBODY,
             (1, b""), (1, NOT_PERMITTED)),
            ("other user, named with text after the number", NOBODY, "ACTIVE=c2\nACTIVE_UID=%dx\n" % NOBODY,
             (1, b""), (1, NOT_PERMITTED)),
            ("desktop user: 105", NOBODY, NOBODY, (105, xml_body("AuthTerminalUI", [("WakeEvent", 2)])), (105, 0)),
            ("desktop user: action", NOBODY, NOBODY, (99, system_event), (99, 0)),
            ("root: 105", 0, None, (105, xml_body("AuthTerminalUI", [("WakeEvent", 2)])), (105, 0)),
        ]
        for name, uid, active, (code, body), expected in rows:
            with self.subTest(name):
                self.set_active_uid(active)
                got = as_user(uid, code, body)
                self.assertIsNotNone(got, name)
                self.assertEqual(expected, got[:2], "%s: %r" % (name, got))
                if expected[1] == NOT_PERMITTED and code in BARE_ERRORS:
                    self.assertEqual("", got[2], name)
                elif expected[1] == NOT_PERMITTED:
                    self.assertIn("caller not permitted", got[2], name)
                self.assertTrue(self.service.running(), name)
        self.set_active_uid(None)
        self.assertIn("caller uid %d not permitted" % NOBODY, read_log())

    def test_another_users_socket_elsewhere_on_the_notification_port_withholds_nothing(self):
        """Root's receiver on 127.0.0.1 and another user's socket on the same
        port at an address a push to 127.0.0.1 never reaches: the state the
        query makes the service send still comes."""
        self.set_active_uid(None)
        rows = [("127.0.0.2", "AF_INET", False), ("::1", "AF_INET6", False), ("::", "AF_INET6", True)]
        for address, family, v6only in rows:
            with self.subTest(address=address, v6only=v6only):
                receiver = cmdclient.PushListener(PUSH_PORT)
                bystander = subprocess.Popen(
                    ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", sys.executable,
                     "-c", BYSTANDER, family, address, str(PUSH_PORT), "1" if v6only else "0"],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                try:
                    self.assertEqual("bound", bystander.stdout.readline().decode().strip())
                    got = request(17, b"", port=PORT, timeout=10 * TIME_FACTOR)
                    self.assertTrue(is_reply(17)(got), repr(got))
                    self.assertIsNotNone(receiver.wait_for(15, 10), "no state pushed")
                finally:
                    bystander.stdin.close()
                    bystander.stdout.close()
                    bystander.wait()
                    receiver.close()

    def test_nothing_reaches_the_command_port_through_the_capture_proxy(self):
        """Another user's connections to the command port, redirected to the
        service's capture proxy as capture rules do: the proxy, running as
        root, does not follow them back to this host, so nothing is served."""
        rule = ["OUTPUT", "-p", "tcp", "-d", "127.0.0.1", "--dport", str(PORT), "-m", "owner", "--uid-owner",
                str(NOBODY), "-j", "REDIRECT", "--to-ports", str(CAPTURE_PORT)]
        subprocess.run(["iptables", "-t", "nat", "-I"] + rule, check=True)
        try:
            for code, body in ((1, b""), (20, b""), (99, json_body({"action": "TAC_UI_LOGOUT"}))):
                with self.subTest(code=code):
                    got = as_user(NOBODY, code, body)
                    self.assertIsNone(got, "code %d served through the capture proxy: %r" % (code, got))
                    self.assertTrue(self.service.running())
            self.assertIn("LinuxNetCapThread refused a direct connection to a destination on this host: "
                          "127.0.0.1:%d" % PORT, read_log())
        finally:
            subprocess.run(["iptables", "-t", "nat", "-D"] + rule, check=False)


# Another user's UDP socket: family, address, port, IPv6-only (1/0); prints
# "bound" and holds it until its standard input ends.
BYSTANDER = r"""
import socket, sys
s = socket.socket(getattr(socket, sys.argv[1]), socket.SOCK_DGRAM)
if sys.argv[1] == "AF_INET6":
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, int(sys.argv[4]))
s.bind((sys.argv[2], int(sys.argv[3])))
print("bound", flush=True)
sys.stdin.read()
"""


# Another user's program that opens count connections to the command port
# and holds them (those the service closes too), prints how many it opened,
# and ends when its standard input does.
FLOOD = r"""
import socket, sys
held = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", int(sys.argv[2])))
    held.append(s)
print(len(held), flush=True)
sys.stdin.read()
"""


class CallerLimitTest(ServiceTestCase):
    # Far fewer descriptors for the service than another user may open.
    fd_limit = 256
    FLOOD_SIZE = 1500
    DESKTOP_USER = 65533

    @classmethod
    def setUpClass(cls):
        os.makedirs(SEATS, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "seats", SEATS], check=True)
        with open(SEATS + "/seat0", "w") as f:
            f.write("ACTIVE=c2\nACTIVE_UID=%d\n" % cls.DESKTOP_USER)
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        subprocess.run(["umount", SEATS], check=False)

    def test_a_flood_of_idle_connections_from_another_user_leaves_root_and_the_desktop_user_answered(self):
        flood = subprocess.Popen(["prlimit", "--nofile=%d" % (self.FLOOD_SIZE + 100), "--", "setpriv",
                                  "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", sys.executable,
                                  "-c", FLOOD, str(self.FLOOD_SIZE), str(PORT)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            self.assertEqual(str(self.FLOOD_SIZE), flood.stdout.readline().decode().strip())
            with ThreadPoolExecutor(20) as pool:
                outcomes = list(pool.map(lambda _: request(22, b"", port=PORT, timeout=10 * TIME_FACTOR),
                                         range(20)))
            self.assertEqual([], [o for o in outcomes if not is_reply(22)(o)])
            for _ in range(3):
                got = as_user(self.DESKTOP_USER, 22)
                self.assertEqual((22, 0), got[:2] if got else None)
            self.assertTrue(self.service.running())
        finally:
            flood.stdin.close()
            flood.stdout.close()
            flood.wait()
        self.assertIn("UI connection of uid %d refused" % NOBODY, read_log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
