"""velmar_web_host, driven as the browser drives it.

Runs inside testing/nsrun --mount --net: the private /opt/velmar holds the
bridge settings and the application token, and the fake service answers on
the default command port of this namespace only. Each case starts the host,
writes one native-messaging frame (length in the host's byte order, then the
JSON text) and reads the framed response; the fake service's record shows
what reached the service."""

import json
import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HOST = os.environ.get("QG_WEB_HOST", "")
FAKE = os.environ.get("QG_FAKESERVICE", "")
MANIFESTS = os.environ.get("QG_WEBHOST_MANIFESTS", "")
HOST_NAME = os.environ.get("QG_WEBHOST_NAME", "")
INSTALLED = os.environ.get("QG_WEBHOST_INSTALLED", "")
ETC = "/opt/velmar/etc"
SETTINGS = ETC + "/web_bridge.json"
TOKEN_FILE = ETC + "/tac_app_token"
APP_TOKEN = "5C1F0A2B-7D3E-4F60-9A81-B2C3D4E5F607"
SERVICE_PORT = 10318
PASSWORD = "hunter2-secret-77"
RUN_LIMIT = 30


def frame(text):
    data = text.encode("utf-8") if isinstance(text, str) else text
    return struct.pack("=I", len(data)) + data


def xml(inner):
    return '<?xml version="1.0" encoding="UTF-8"?>\n<AuthTerminalActive>%s</AuthTerminalActive>' % inner


def action_reply(action, code=0, data=None, info=""):
    body = {"action": action, "errInfo": info, "errCode": code}
    if data is not None:
        body["data"] = data
    return {"status": code, "body": json.dumps(body)}


USER_XML = xml("<UserInfo><ServerUid>gw1</ServerUid><AuthResult>1</AuthResult><UserID>u-17</UserID>"
               "<UserName>alice</UserName><CertUserID>c-17</CertUserID><CertUserName>Alice A</CertUserName>"
               "</UserInfo>")
CERT_FIELDS = ["DNStringAll", "UserID", "UserName", "DNCode", "DisName", "UniqueId", "IssuerDisName",
               "CertSerial", "EMail", "Org", "OrgUnit", "City", "State", "Descption"]
CERT_XML = xml("<UserCertInfo>%s<Versions>3</Versions><AlgoBytes>32</AlgoBytes><beginTime>2026-01-01 00:00:00"
               "</beginTime><endTime>2027-01-01 00:00:00</endTime></UserCertInfo>"
               % "".join("<%s>%s-v</%s>" % (f, f.lower(), f) for f in CERT_FIELDS))

SCENARIO = {
    "201": {"status": 0, "body": USER_XML},
    "210": {"status": 0, "body": xml("<SignValAndToken>sig-and-token-1</SignValAndToken>")},
    "214": {"status": 0, "body": CERT_XML},
    "219": {"status": 0, "body": xml("<UASToken><Token>uas-tok-9</Token><ExpireDate>2027-02-03</ExpireDate>"
                                     "</UASToken>")},
    "216": {"status": 0, "body": xml("<AuthEvent>7</AuthEvent>")},
    "217": {"status": 0, "body": ""},
    "218": {"status": 0, "body": xml("<WebServiceList><IP>10.1.2.3</IP><IP>10.1.2.4</IP></WebServiceList>")},
    "220": {"status": -311, "body": json.dumps({"errInfo": "no key present", "errCode": -311})},
    "4": {"status": 0, "body": ""},
    "5": {"status": 0, "body": ""},
    "99:UIGetUserInfo": action_reply("UIGetUserInfo", data={"name": "alice", "level": 2}),
    "99:testAction": action_reply("testAction"),
    "99:UIGetCertInfo": action_reply("UIGetCertInfo", code=-109, info="not logged in"),
    "99:getuserinfo": action_reply("getuserinfo", data={"echo": "lower"}),
    "99:UIRestartService": action_reply("UIRestartService"),
}


BROWSER_LIMIT = 120


def write_test_extension(folder, port):
    """An unpacked extension whose worker sends two requests to the host and
    posts both responses to the test's port; (folder, extension id). The
    key fixes the id: the first 32 hex digits of its SHA-256, as a to p."""
    import base64
    import hashlib
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import rsa
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048).public_key().public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    extension_id = "".join(chr(ord("a") + int(c, 16)) for c in hashlib.sha256(key).hexdigest()[:32])
    os.makedirs(folder)
    with open(os.path.join(folder, "manifest.json"), "w", encoding="utf-8") as f:
        json.dump({"manifest_version": 3, "name": "host test", "version": "1", "key": base64.b64encode(key).decode(),
                   "permissions": ["nativeMessaging"], "host_permissions": ["http://127.0.0.1/*"],
                   "background": {"service_worker": "worker.js"}}, f)
    with open(os.path.join(folder, "worker.js"), "w", encoding="utf-8") as f:
        f.write("""
const ask = (request) => new Promise((done) => chrome.runtime.sendNativeMessage(%s, request, (response) =>
  done(response === undefined ? {"error": String(chrome.runtime.lastError && chrome.runtime.lastError.message)}
                              : response)));
(async () => {
  const results = [await ask({"logid": "b1", "action": "GetUserInfo"}),
                   await ask({"logid": "b2", "action": "TAC_UI_LOGOUT"})];
  await fetch("http://127.0.0.1:%d/results", {"method": "POST", "body": JSON.stringify(results)});
})();
""" % (json.dumps(HOST_NAME), port))
    return folder, extension_id


class ResultReceiver:
    """Takes the one JSON body the test extension posts."""

    def __init__(self):
        import http.server
        import threading
        got = self.got = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                n = min(int(self.headers.get("Content-Length", 0)), 1 << 20)
                got.append(json.loads(self.rfile.read(n).decode("utf-8")))
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.server.timeout = 1
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def wait(self, limit):
        deadline = time.monotonic() + limit
        while not self.got and time.monotonic() < deadline:
            time.sleep(0.1)
        return self.got[0] if self.got else None

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def write_root_file(path, text, mode=0o644):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, mode)
    os.chown(path, 0, 0)


class WebHostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.environ.get("QG_NS_MOUNT") or not os.environ.get("QG_NS_NET"):
            raise unittest.SkipTest("needs testing/nsrun --mount --net")
        cls.work = tempfile.mkdtemp(prefix="webhost-")
        cls.home = os.path.join(cls.work, "home")
        os.mkdir(cls.home)
        os.makedirs(ETC, exist_ok=True)
        write_root_file(TOKEN_FILE, APP_TOKEN + "\n")
        cls.scenario = os.path.join(cls.work, "scenario.json")
        with open(cls.scenario, "w", encoding="utf-8") as f:
            json.dump(SCENARIO, f)
        cls.record = os.path.join(cls.work, "record.jsonl")
        cls.service = None
        cls.results = ResultReceiver()

    @classmethod
    def tearDownClass(cls):
        cls.results.close()
        cls.stop_service()
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def start_service(cls):
        if cls.service is not None:
            return
        cls.service = subprocess.Popen([sys.executable, FAKE, "--port", str(SERVICE_PORT), "--scenario", cls.scenario,
                                        "--record", cls.record], stdout=subprocess.PIPE, text=True)
        line = cls.service.stdout.readline()
        if not line.startswith("PORT"):
            raise AssertionError("fake service did not start: %r" % line)

    @classmethod
    def stop_service(cls):
        if cls.service is not None:
            cls.service.kill()
            cls.service.wait()
            cls.service.stdout.close()
            cls.service = None

    def setUp(self):
        self.start_service()
        write_root_file(SETTINGS, json.dumps({"ReadTimeoutMs": 400}))
        open(self.record, "w").close()

    def requests_seen(self):
        with open(self.record, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def run_host(self, data, args=(), argv0=None, hold_open=False):
        """Runs the host (under the program name argv0 when given) with data
        on its standard input; returns the responses it wrote, parsed.
        hold_open keeps its input open, as a stalled browser does."""
        env = dict(os.environ, HOME=self.home)
        proc = subprocess.Popen([argv0 or HOST] + list(args), executable=HOST, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, env=env)
        proc.stdin.write(data)
        proc.stdin.flush()
        if hold_open:
            out = b""
            deadline = time.monotonic() + RUN_LIMIT
            while time.monotonic() < deadline:
                ready, _, _ = select.select([proc.stdout], [], [], max(0.0, deadline - time.monotonic()))
                chunk = os.read(proc.stdout.fileno(), 4096) if ready else b""
                if not chunk:
                    break
                out += chunk
            stalled = proc.poll() is None and time.monotonic() >= deadline
            if stalled:
                proc.kill()
            proc.stdin.close()
            proc.stdout.close()
            proc.wait(timeout=RUN_LIMIT)
            self.assertFalse(stalled, "the host waited for the stalled browser past its deadline")
        else:
            out, _ = proc.communicate(timeout=RUN_LIMIT)
        self.assertEqual(0, proc.returncode)
        responses = []
        while out:
            self.assertGreaterEqual(len(out), 4)
            (n,) = struct.unpack("=I", out[:4])
            self.assertGreaterEqual(len(out), 4 + n)
            responses.append(json.loads(out[4:4 + n].decode("utf-8")))
            out = out[4 + n:]
        return responses

    def ask(self, request, **kw):
        responses = self.run_host(frame(json.dumps(request)), **kw)
        self.assertEqual(1, len(responses))
        return responses[0]

    # --- framing ---------------------------------------------------------

    def test_request_size_limit(self):
        base = {"logid": "L1", "action": "GetUserInfo", "pad": ""}
        fill = 1023 - len(json.dumps(base, separators=(",", ":")))
        base["pad"] = "x" * fill
        text = json.dumps(base, separators=(",", ":"))
        self.assertEqual(1023, len(text))
        rsp = self.run_host(frame(text))
        self.assertEqual(1, len(rsp))
        self.assertEqual(1, rsp[0]["info"]["ret"])
        base["pad"] += "x"
        self.assertEqual([], self.run_host(frame(json.dumps(base, separators=(",", ":")))))

    def test_unreadable_or_stalled_requests_get_no_response(self):
        cases = [
            ("not json", frame("{not json")),
            ("short body then end", struct.pack("=I", 50) + b'{"action":'),
            ("short header", b"\x05\x00"),
            ("empty input", b""),
        ]
        for name, data in cases:
            with self.subTest(name):
                self.assertEqual([], self.run_host(data))
        # A browser that announces a body and never sends it: the host gives
        # up by its deadline although the stream stays open.
        started = time.monotonic()
        self.assertEqual([], self.run_host(struct.pack("=I", 40) + b'{"a', hold_open=True))
        self.assertLess(time.monotonic() - started, RUN_LIMIT)

    # --- request members ------------------------------------------------

    def test_missing_logid_and_action(self):
        rsp = self.ask({"logid": "L2"})
        self.assertEqual({"info": {"ret": -1, "errinfo": "get action failed"}, "logid": "L2"}, rsp)
        rsp = self.ask({"action": "GetUserInfo"})
        self.assertEqual(["info", "action"], list(rsp.keys()))
        self.assertEqual(1, rsp["info"]["ret"])
        self.stop_service()
        try:
            rsp = self.ask({"action": "GetUserInfo"})
        finally:
            self.start_service()
        self.assertEqual({"ret": -2001, "errinfo": "get logid failed"}, rsp["info"])

    def test_named_actions(self):
        cert = dict(("%s" % f, "%s-v" % f.lower()) for f in CERT_FIELDS)
        cert.update({"Version": 3, "BeginTime": "2026-01-01 00:00:00", "EndTime": "2027-01-01 00:00:00",
                     "ret": 1})
        cases = [
            ({"action": "GetUserInfo"}, 201,
             {"username": "alice", "userid": "u-17", "certusername": "Alice A", "certuserid": "c-17",
              "authresult": 1, "ret": 1}),
            ({"action": "GetUASToken"}, 219, {"token": "uas-tok-9", "expiredate": "2027-02-03", "ret": 1}),
            ({"action": "GetSignAndToken", "data": "rnd-1"}, 210, {"signandtoken": "sig-and-token-1", "ret": 1}),
            ({"action": "GetUserCertInfo"}, 214, cert),
            ({"action": "QueryQuillGateStatus", "token": APP_TOKEN}, 216, {"AuthEvent": 7, "ret": 1}),
            ({"action": "HeartBeat", "token": APP_TOKEN}, 217, {"ret": 1}),
            ({"action": "Logout", "token": APP_TOKEN}, 5, {"ret": 1}),
            ({"action": "GetWebServiceAddr"}, 218,
             {"AddrNum": 2, "webserviceList": ["10.1.2.3", "10.1.2.4"], "ret": 1}),
            ({"action": "Login", "token": APP_TOKEN, "authtype": "2", "svctype": "1", "gw_id": "gw1",
              "username": "alice", "password": PASSWORD}, 4, {"ret": 1}),
            ({"action": "ChangeUKeyPin", "oldpin": "111111", "newpin": "222222"}, 220,
             {"ret": -311, "errinfo": "no key present"}),
        ]
        for request, cmd, info in cases:
            with self.subTest(request["action"]):
                open(self.record, "w").close()
                request = dict(request, logid="id-" + request["action"])
                rsp = self.ask(request)
                self.assertEqual({"info": info, "logid": request["logid"], "action": request["action"]}, rsp)
                # Member order of "info" is part of the response.
                self.assertEqual(list(info.keys()), list(rsp["info"].keys()))
                self.assertEqual([cmd], [r["cmd"] for r in self.requests_seen()])
        open(self.record, "w").close()
        self.ask({"action": "Login", "token": APP_TOKEN, "authtype": "2", "svctype": "1", "gw_id": "gw1",
                  "username": "alice", "password": PASSWORD})
        login = self.requests_seen()[0]["body"]
        for part in ("<UserName>alice</UserName>", "<Password>%s</Password>" % PASSWORD,
                     "<ServerUid>gw1</ServerUid>", "<AuthType>2</AuthType>"):
            self.assertIn(part, login)

    def test_named_action_refusals(self):
        # Each ends without reaching the service.
        cases = [
            ({"action": "GetSignAndToken"}, -1, "WebHost GetSignAndToken: Get random failed"),
            ({"action": "ChangeUKeyPin", "newpin": "2"}, -1, "WebHost ChangeUKeyPin: Get oldpin failed"),
            ({"action": "ChangeUKeyPin", "oldpin": "1"}, -1, "WebHost ChangeUKeyPin: Get newPin failed"),
            ({"action": "Login", "token": APP_TOKEN, "authtype": "2", "gw_id": "g", "password": "p"}, -1,
             "WebHost Login: Get username failed"),
            ({"action": "Login", "token": APP_TOKEN, "authtype": "1", "gw_id": "g", "username": "u"}, -2,
             "WebHost Login: Get password failed"),
            ({"action": "Logout", "token": APP_TOKEN.lower()}, 98, None),
            ({"action": "HeartBeat"}, 98, None),
        ]
        for request, ret, text in cases:
            with self.subTest(json.dumps(request)):
                open(self.record, "w").close()
                rsp = self.ask(dict(request, logid="r"))
                self.assertEqual(ret, rsp["info"]["ret"])
                if text is not None:
                    self.assertEqual(text, rsp["info"]["errinfo"])
                else:
                    self.assertTrue(rsp["info"]["errinfo"])
                self.assertEqual([], self.requests_seen())

    def test_login_goes_on_without_optional_members(self):
        # Missing token/gw_id are noted in the error text, the login runs
        # (the library then refuses the empty token).
        rsp = self.ask({"logid": "x", "action": "Login", "username": "u", "password": "p"})
        self.assertEqual(98, rsp["info"]["ret"])
        self.assertEqual("WebHost Login: Get gw_id failed", rsp["info"]["errinfo"])

    def test_service_down(self):
        self.stop_service()
        try:
            rsp = self.ask({"logid": "7", "action": "GetUserInfo"})
            fwd = self.ask({"logid": "8", "action": "UIGetUserInfo"})
        finally:
            self.start_service()
        self.assertEqual({"info": {"ret": -2001, "errinfo": "connect QuillgateServcie failed"}, "logid": "7",
                          "action": "GetUserInfo"}, rsp)
        self.assertEqual(["info", "logid", "action"], list(rsp.keys()))
        self.assertEqual({"ret": -2001, "errinfo": "connect QuillgateServcie failed"}, fwd["info"])

    # --- forwarded actions ------------------------------------------------

    def test_forwarded_actions(self):
        cases = [
            ({"action": "UIGetUserInfo"}, {"name": "alice", "level": 2, "ret": 1}, True),
            ({"action": "testAction"}, {"ret": 1}, True),
            ({"action": "UIGetCertInfo"}, {"ret": -109, "errinfo": "not logged in"}, True),
            ({"action": "UIRestartService"}, None, False),
            ({"action": "TAC_UI_LOGIN", "SvrId": "gw1"}, None, False),
            # Letter case: not the named action, and not on the list either.
            ({"action": "getuserinfo"}, None, False),
            # A second spelling of "action" would reach the service's lookup.
            ({"action": "testAction", "Action": "UIRestartService"}, None, False),
            ({"Action": "UIRestartService", "action": "testAction"}, None, False),
        ]
        for request, info, forwarded in cases:
            with self.subTest(json.dumps(request)):
                open(self.record, "w").close()
                rsp = self.ask(dict(request, logid="f"))
                seen = self.requests_seen()
                if forwarded:
                    self.assertEqual(info, rsp["info"])
                    self.assertEqual(list(info.keys()), list(rsp["info"].keys()))
                    self.assertEqual(1, len(seen))
                    self.assertEqual(99, seen[0]["cmd"])
                    self.assertEqual(dict(request, logid="f"), json.loads(seen[0]["body"]))
                else:
                    self.assertEqual(-1, rsp["info"]["ret"])
                    self.assertTrue(rsp["info"]["errinfo"])
                    self.assertEqual([], seen)

    def test_allow_list_setting(self):
        write_root_file(SETTINGS, json.dumps({"ForwardActions": ["getuserinfo"], "ReadTimeoutMs": 400}))
        rsp = self.ask({"logid": "a", "action": "getuserinfo"})
        self.assertEqual({"echo": "lower", "ret": 1}, rsp["info"])
        # A setting file others could have written is not trusted: another
        # owner, or write access for anyone besides root (the group's too).
        for owner, mode in ((65534, 0o644), (0, 0o666), (0, 0o664), (0, 0o620)):
            with self.subTest(owner=owner, mode=oct(mode)):
                os.chown(SETTINGS, owner, 0)
                os.chmod(SETTINGS, mode)
                open(self.record, "w").close()
                rsp = self.ask({"logid": "a", "action": "getuserinfo"})
                self.assertEqual(-1, rsp["info"]["ret"])
                self.assertEqual([], self.requests_seen())

    def test_failed_forward_reports_the_library_error(self):
        with open(self.scenario + ".new", "w", encoding="utf-8") as f:
            json.dump(dict(SCENARIO, **{"99:testAction": {"close": True}}), f)
        os.rename(self.scenario + ".new", self.scenario)
        try:
            rsp = self.ask({"logid": "c", "action": "testAction"})
        finally:
            with open(self.scenario + ".new", "w", encoding="utf-8") as f:
                json.dump(SCENARIO, f)
            os.rename(self.scenario + ".new", self.scenario)
        self.assertEqual(-2003, rsp["info"]["ret"])
        self.assertEqual("QuillgateServcie send/recv failed", rsp["info"]["errinfo"])

    # --- command line -----------------------------------------------------

    def test_builtin_test_requests(self):
        rsps = self.run_host(b"", args=["-test", "0"])
        self.assertEqual([("1", "GetUserInfo"), ("2", "GetSignAndToken"), ("3", "GetUserCertInfo"),
                          ("4", "GetUASToken")], [(r["logid"], r["action"]) for r in rsps])
        self.assertTrue(all(r["info"]["ret"] == 1 for r in rsps))
        rsps = self.run_host(b"", args=["-test", "2"])
        self.assertEqual(["2"], [r["logid"] for r in rsps])

    def test_syslogin(self):
        open(self.record, "w").close()
        rsps = self.run_host(b"", args=["-syslogin", "5"])
        self.assertEqual(1, len(rsps))
        self.assertEqual("SysUserLogin", rsps[0]["action"])
        # The service closes the connection for this action.
        self.assertEqual(-2003, rsps[0]["info"]["ret"])
        self.assertEqual(["SysUserLogin"], [r["action"] for r in self.requests_seen()])

    # --- debug log --------------------------------------------------------

    def test_debug_log(self):
        log = os.path.join(self.home, ".velmar", "velmar_web_host.log.txt")
        if os.path.exists(log):
            os.unlink(log)
        os.makedirs(os.path.dirname(log), exist_ok=True)
        login = {"logid": "g", "action": "Login", "token": APP_TOKEN, "authtype": "2", "svctype": "1",
                 "gw_id": "gw1", "username": "alice", "password": PASSWORD}
        self.ask(login)
        self.assertFalse(os.path.exists(log))
        # A log left readable by others is made private again.
        with open(log, "w", encoding="utf-8") as f:
            f.write("old line\n")
        os.chmod(log, 0o666)
        self.ask(login, args=["-log"])
        self.ask({"action": "ChangeUKeyPin", "oldpin": "pin-old-55", "newpin": "pin-new-66"},
                 argv0=os.path.join(self.work, "velmar_log_host"))
        # Codes, cookies and session ids, and a request the forward check
        # refuses, which is not logged at all.
        self.ask({"logid": "v", "action": "testAction", "code": "code-71", "verifyCode": "vc-72", "otp": "otp-73",
                  "cookie": "ck-74", "session_id": "sid-75", "sessionId": "sid-76", "errCode": -109}, args=["-log"])
        self.ask({"logid": "r", "action": "UIRestartService", "note": "refused-77"}, args=["-log"])
        st = os.stat(log)
        self.assertEqual(0o600, st.st_mode & 0o777)
        with open(log, encoding="utf-8") as f:
            text = f.read()
        self.assertIn("DealRequest()", text)
        self.assertIn("ChangeUKeyPin", text)
        self.assertIn('"errCode":-109', text)
        self.assertIn("UIRestartService is not permitted", text)
        for secret in (PASSWORD, APP_TOKEN, "pin-old-55", "pin-new-66", "code-71", "vc-72", "otp-73", "ck-74",
                       "sid-75", "sid-76", "refused-77"):
            self.assertNotIn(secret, text)

    # --- manifests --------------------------------------------------------

    def test_manifests(self):
        for browser, key, pattern in (("chromium", "allowed_origins", "chrome-extension://"),
                                      ("firefox", "allowed_extensions", "@")):
            with self.subTest(browser):
                with open(os.path.join(MANIFESTS, browser, HOST_NAME + ".json"), encoding="utf-8") as f:
                    doc = json.load(f)
                self.assertEqual(HOST_NAME, doc["name"])
                self.assertEqual(INSTALLED, doc["path"])
                self.assertEqual("stdio", doc["type"])
                self.assertEqual(1, len(doc[key]))
                self.assertIn(pattern, doc[key][0])
                self.assertNotIn("*", doc[key][0])

    def test_real_browser(self):
        """A headless Chromium with a test extension calls the host through
        the built manifest (its origin set to the test extension): a named
        action reaches the service, a forward off the list is refused."""
        browser = shutil.which("chromium") or shutil.which("chromium-browser")
        if browser is None:
            self.skipTest("no Chromium installed: the real-browser run is skipped")
        work = tempfile.mkdtemp(prefix="webhost-browser-", dir=self.work)
        extension, extension_id = write_test_extension(os.path.join(work, "extension"), self.results.port)
        profile = os.path.join(work, "profile")
        os.makedirs(os.path.join(profile, "NativeMessagingHosts"))
        with open(os.path.join(MANIFESTS, "chromium", HOST_NAME + ".json"), encoding="utf-8") as f:
            manifest = json.load(f)
        # The test's own extension and the built host stand in for the
        # product's extension and the installed host.
        manifest.update(allowed_origins=["chrome-extension://%s/" % extension_id], path=HOST)
        with open(os.path.join(profile, "NativeMessagingHosts", HOST_NAME + ".json"), "w", encoding="utf-8") as f:
            json.dump(manifest, f)
        open(self.record, "w").close()
        chromium = subprocess.Popen([browser, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                     "--user-data-dir=" + profile, "--load-extension=" + extension,
                                     "--disable-extensions-except=" + extension, "about:blank"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    env=dict(os.environ, HOME=self.home))
        try:
            results = self.results.wait(BROWSER_LIMIT)
        finally:
            chromium.kill()
            chromium.wait()
        self.assertIsNotNone(results, "the extension reported nothing within %d s" % BROWSER_LIMIT)
        user, refused = results
        self.assertNotIn("error", user, "the browser did not reach the host")
        self.assertEqual({"logid": "b1", "action": "GetUserInfo"}, {k: user[k] for k in ("logid", "action")})
        self.assertEqual("alice", user["info"]["username"])
        self.assertEqual(1, user["info"]["ret"])
        self.assertEqual(-1, refused["info"]["ret"])
        self.assertEqual([201], [r["cmd"] for r in self.requests_seen()])

if __name__ == "__main__":
    unittest.main()
