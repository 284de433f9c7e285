"""velmar_web_host against the installed service, end to end: the set-up of
login_e2e (installation, simulated gateway behind the TLCP terminator, the
software security device preloaded into the service), then the installed
host, fed as the browser feeds it, logs a user in by certificate, answers
the queries of the logged-in user, forwards a permitted action, refuses
another, and logs out."""

import json
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

import login_e2e
from login_e2e import CERT_GW, PIN, ROOT

HOST = ROOT + "/bin/velmar_web_host"


class WebHostEndToEnd(login_e2e.LoginEndToEnd):
    # The login scenario of the parent class is not run here.
    test_login_browse_and_logout = None

    def setUp(self):
        super().setUp()
        self.home = tempfile.mkdtemp(prefix="webhost-e2e-")
        self.addCleanup(shutil.rmtree, self.home, True)
        with open(ROOT + "/etc/tac_app_token", encoding="utf-8") as f:
            self.token = f.read().strip()

    def ask(self, request):
        data = json.dumps(request).encode("utf-8")
        done = subprocess.run([HOST, "-log"], input=struct.pack("=I", len(data)) + data, stdout=subprocess.PIPE,
                              env=dict(os.environ, HOME=self.home), timeout=120)
        self.assertEqual(0, done.returncode)
        out = done.stdout
        self.assertGreaterEqual(len(out), 4, request)
        (n,) = struct.unpack("=I", out[:4])
        self.assertEqual(4 + n, len(out))
        rsp = json.loads(out[4:].decode("utf-8"))
        self.assertEqual(request.get("action"), rsp.get("action"))
        return rsp["info"]

    def test_host_against_the_service(self):
        # The installation carries the browsers' manifests of this host.
        for browser in ("chromium", "firefox"):
            folder = os.path.join(ROOT, "etc", "native-messaging-hosts", browser)
            names = os.listdir(folder)
            self.assertEqual(1, len(names), folder)
            with open(os.path.join(folder, names[0]), encoding="utf-8") as f:
                self.assertEqual(HOST, json.load(f)["path"])

        idle = self.ask({"logid": "1", "action": "GetUserInfo"})
        self.assertEqual({"ret": -109, "errinfo": "当前未认证成功!"}, idle)

        login = self.ask({"logid": "2", "action": "Login", "token": self.token, "authtype": "1", "svctype": "1",
                          "gw_id": CERT_GW, "username": "", "password": PIN})
        self.assertEqual({"ret": 1}, login)

        user = self.ask({"logid": "3", "action": "GetUserInfo"})
        self.assertEqual(1, user["ret"])
        self.assertEqual(1, user["authresult"])
        self.assertTrue(user["certusername"])
        cert = self.ask({"logid": "4", "action": "GetUserCertInfo"})
        self.assertEqual(1, cert["ret"])
        self.assertTrue(cert["DNStringAll"] and cert["IssuerDisName"] and cert["BeginTime"], cert)
        sign = self.ask({"logid": "5", "action": "GetSignAndToken", "data": "e2e-web-challenge"})
        self.assertEqual(1, sign["ret"])
        self.assertTrue(sign["signandtoken"])
        status = self.ask({"logid": "6", "action": "QueryQuillGateStatus", "token": self.token})
        self.assertEqual({"AuthEvent": 0, "ret": 1}, status)
        self.assertEqual({"ret": 1}, self.ask({"logid": "7", "action": "HeartBeat", "token": self.token}))

        forwarded = self.ask({"logid": "8", "action": "UIGetUserInfo"})
        self.assertEqual(1, forwarded["ret"])
        self.assertEqual(1, forwarded["authresult"])
        refused = self.ask({"logid": "9", "action": "TAC_UI_LOGOUT"})
        self.assertEqual(-1, refused["ret"])
        self.assertEqual(1, self.ask({"logid": "10", "action": "GetUserInfo"})["authresult"])

        self.assertEqual({"ret": 1}, self.ask({"logid": "11", "action": "Logout", "token": self.token}))
        self.assertEqual(-109, self.ask({"logid": "12", "action": "GetUserInfo"})["ret"])

        with open(os.path.join(self.home, ".velmar", "velmar_web_host.log.txt"), encoding="utf-8") as f:
            host_log = f.read()
        self.assertIn("DealRequest()", host_log)
        self.assertNotIn(PIN, host_log)
        self.assertNotIn(PIN, login_e2e.read_log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
