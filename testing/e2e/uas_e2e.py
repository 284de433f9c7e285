"""Logins through an identity-authentication server, end to end.

Runs inside testing/nsrun --mount --net: the project is installed into the
private /opt/velmar, the fake identity server answers over HTTPS with a
certificate of its own test CA (installed as the service's identity-server
CA bundle), the service is configured with that server as a protocol-3
gateway, and the independent command client logs in by command, logs out
and logs in again with the token it got."""

import base64
import json
import os
import subprocess
import sys
import tempfile
import unittest

from cmdclient import active, json_body, request
from login_e2e import CONFIG, BUILD, LOGIN_WAIT, ROOT, SRC, Service, login, read_log, run

UAS_GW = "uas-e2e"
UAS_GW2 = "uas-e2e-2"
PASSWORD = "Uas#e2e-4471"
NEW_PASSWORD = "Uas#e2e-new-9052"
PHONE = "13900001111"
RESET_CODE = "735291"
RESET_PASSWORD = "Uas#e2e-reset-6618"
SCENARIO = {
    "session": {"salt1": "s1", "salt2": "s2", "sid": "sid-1", "publicKey": "@server"},
    "users": {"alice": {"password": PASSWORD, "userSalt": "us-alice", "salt1": "a1", "salt2": "a2",
                        "sid": "login-sid", "phone": PHONE}},
    "methods": ["pwdauth", "certauth"],
    "imageText": "7k3p",
    "smsCode": RESET_CODE,
    "token": {"sub": "uuid-alice", "exp": "2027-01-01 08:00:00", "encoding": "base64url", "jwt": "Bearer jwt-1"},
}


class IdServer:
    def __init__(self, work):
        path = os.path.join(work, "scenario.json")
        with open(path, "w") as f:
            json.dump(SCENARIO, f)
        self.records = os.path.join(work, "records")
        os.mkdir(self.records)
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(SRC, "idserver", "qg_idserver.py"), "--scheme", "https", "--scenario", path,
             "--records", self.records, "--watch-stdin"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("the fake identity server did not start")
        self.ready = json.loads(line)

    def requests(self):
        out = []
        for name in sorted(os.listdir(self.records)):
            if name.endswith(".json"):
                with open(os.path.join(self.records, name)) as f:
                    out.append(json.load(f))
        return out

    def paths(self):
        out = []
        for name in sorted(os.listdir(self.records)):
            if name.endswith(".json"):
                with open(os.path.join(self.records, name)) as f:
                    out.append(json.load(f).get("path", ""))
        return out

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


def configure(port):
    with open(CONFIG) as f:
        conf = json.load(f)
    conf["AutoRun"] = False
    conf["svrconf"] = {"defaultSelect": UAS_GW, "svrList": [
        {"svr_id": gw, "alias": gw, "protocol": "uas", "https": True, "addrList": [{"ip": "127.0.0.1", "port": port}]}
        for gw in (UAS_GW, UAS_GW2)]}
    with open(CONFIG, "w") as f:
        json.dump(conf, f, ensure_ascii=False)
    os.chmod(CONFIG, 0o600)


class UasEndToEnd(unittest.TestCase):
    def setUp(self):
        if os.environ.get("QG_NS_MOUNT") != "1" or os.environ.get("QG_NS_NET") != "1":
            self.skipTest("must run under testing/nsrun --mount --net")
        run(["ip", "link", "set", "lo", "up"])
        run(["cmake", "--install", BUILD, "--prefix", ROOT])
        self.work = tempfile.mkdtemp()
        self.ids = IdServer(self.work)
        self.addCleanup(self.ids.stop)
        first = Service(dict(os.environ))
        first.stop()
        configure(self.ids.ready["port"])
        run(["cp", self.ids.ready["ca"], ROOT + "/etc/IdentityServerCA.pem"])
        os.chmod(ROOT + "/etc/IdentityServerCA.pem", 0o644)
        self.service = Service(dict(os.environ))
        self.addCleanup(self.service.stop)

    def logout(self, gw=UAS_GW):
        out = request(99, json_body({"action": "TAC_UI_LOGOUT", "SvrId": gw}), timeout=LOGIN_WAIT)
        self.assertEqual(0, out.status, repr(out))

    def test_logins_by_command(self):
        pwd = login({"SvrId": UAS_GW, "AuthType": 2, "UserName": "alice", "PassWord": PASSWORD})
        self.assertEqual((99, 0), (pwd.code, pwd.status), repr(pwd))
        self.assertTrue(any("uaslogin" in p for p in self.ids.paths()), self.ids.paths())
        token = pwd.json().get("UasToken", "")
        self.assertTrue(token, pwd.json())
        again = login({"SvrId": UAS_GW, "AuthType": 2, "UserName": "alice", "PassWord": PASSWORD})
        self.assertEqual(0, again.status, repr(again))
        # The default identity server's token by command 219: the one the
        # login answered, with the expiry the server gave.
        held = request(219, active.value_body("Number", "1"), timeout=10)
        self.assertEqual((219, 0), (held.code, held.status), repr(held))
        self.assertEqual({"Token": token, "ExpireDate": SCENARIO["token"]["exp"]}, active.children(held)["UASToken"])

        # The token the first login got logs in on the second server, and
        # no longer once the first one logged out.
        by_token = login({"SvrId": UAS_GW2, "AuthType": 22, "UasToken": token})
        self.assertEqual((99, 0), (by_token.code, by_token.status), repr(by_token))
        self.assertTrue(by_token.json().get("UasToken"), by_token.json())
        self.logout(UAS_GW2)
        self.logout()
        self.assertTrue(any("uaslogout" in p for p in self.ids.paths()), self.ids.paths())
        ended = login({"SvrId": UAS_GW2, "AuthType": 22, "UasToken": token})
        self.assertEqual(-251, ended.status, repr(ended))

        # Password change by command: a wrong old password is refused and
        # changes nothing; then only the new password logs in.
        for what, old, status in (("wrong old password", "wrong-e2e-old", None), ("old password", PASSWORD, 0)):
            changed = request(99, json_body({"action": "UIChangePwd", "SvrId": UAS_GW, "LoginType": 2,
                                             "UserName": "alice", "OldPassword": old, "NewPassword": NEW_PASSWORD}),
                              timeout=LOGIN_WAIT)
            self.assertEqual(99, changed.code, what)
            if status is None:
                self.assertNotEqual(0, changed.status, "%s: %r" % (what, changed))
            else:
                self.assertEqual(status, changed.status, "%s: %r" % (what, changed))
        self.assertTrue(any("modifypwd" in p for p in self.ids.paths()), self.ids.paths())
        old_pwd = login({"SvrId": UAS_GW, "AuthType": 2, "UserName": "alice", "PassWord": PASSWORD})
        self.assertNotEqual(0, old_pwd.status, repr(old_pwd))
        new_pwd = login({"SvrId": UAS_GW, "AuthType": 2, "UserName": "alice", "PassWord": NEW_PASSWORD})
        self.assertEqual(0, new_pwd.status, repr(new_pwd))
        self.logout()

        refused = login({"SvrId": UAS_GW, "AuthType": 2, "UserName": "alice", "PassWord": "wrong-e2e-pw"})
        self.assertEqual(99, refused.code, repr(refused))
        self.assertNotEqual(0, refused.status, repr(refused))
        unknown = login({"SvrId": UAS_GW, "AuthType": 3, "UserName": "alice", "PassWord": PASSWORD})
        self.assertEqual(-110, unknown.status, repr(unknown))

        # Passwords and tokens never reach the log.
        log = read_log()
        for secret in (PASSWORD, NEW_PASSWORD, "wrong-e2e-old", "wrong-e2e-pw", token):
            self.assertNotIn(secret, log)

    def test_identity_actions_by_command(self):
        """The identity-server actions through the installed service and the
        identity library to the fake identity server over verified TLS: the
        sign-in methods, the picture code, the password recovery in its
        steps (after which only the new password logs in) with the server's
        refusals mapped, the identity-server token refused before a login,
        and a pass-through command that names another
        host refused before any request."""
        def held_token():
            reply = request(219, active.value_body("Number", "1"), timeout=10)
            return reply.code, reply.status, reply.body
        # No identity-server session before the first login.
        self.assertEqual((219, -102, b""), held_token())

        def uas(name, **members):
            reply = request(99, json_body(dict({"action": name, "SvrId": UAS_GW}, **members)), timeout=LOGIN_WAIT)
            self.assertEqual(99, reply.code, repr(reply))
            return reply.status, reply.json()

        status, methods = uas("TAC_UAS_GET_AUTH_METHODS")
        self.assertEqual(0, status, methods)
        self.assertIn("pwdauth", json.dumps(methods["suportAuthMethods"]))
        status, image = uas("TAC_UAS_GET_IMG_CODE")
        self.assertEqual(0, status, image)
        picture = base64.b64decode("".join(image["ImageCode"].split()))
        self.assertEqual((b"\xff\xd8", b"\xff\xd9"), (picture[:2], picture[-2:]))

        rows = [
            # (what, action, members, status, reply member that must hold the text)
            ("wrong picture code", "TAC_UAS_FIND_PWD", {"UserName": "alice", "ImageCode": "nope"}, -506, None),
            ("unknown account", "TAC_UAS_FIND_PWD", {"UserName": "mallory", "ImageCode": "7k3p"}, -507, None),
            ("account found", "TAC_UAS_FIND_PWD", {"UserName": "alice", "ImageCode": "7k3p"}, 0, ("Phone", PHONE)),
            ("code sent", "TAC_UAS_SEND_CODE", {"Phone": PHONE}, 0, None),
            # A code outside the table of known ones.
            ("reset before the code was checked", "TAC_UAS_RESET_PWD",
             {"UserName": "alice", "PassWord": RESET_PASSWORD}, -251, None),
            ("wrong code", "TAC_UAS_SMS_CODE_AUTH", {"UserType": "1", "SmsCode": "000000"}, -251, None),
            ("code checked", "TAC_UAS_SMS_CODE_AUTH", {"UserType": "1", "SmsCode": RESET_CODE}, 0, None),
            ("reset", "TAC_UAS_RESET_PWD", {"UserName": "alice", "PassWord": RESET_PASSWORD}, 0, None),
        ]
        for what, name, members, expected, member in rows:
            status, reply = uas(name, **members)
            self.assertEqual(expected, status, "%s: %r" % (what, reply))
            self.assertEqual(name, reply["Action"], what)
            if expected != 0:
                self.assertEqual(expected, reply["errCode"], what)
                self.assertTrue(reply["errInfo"], what)
            if member:
                self.assertEqual(member[1], reply[member[0]], what)
        paths = self.ids.paths()
        for route in ("/webauth/findPwd", "/webauth/smsauth/sendrestpwdmsg", "/webauth/smsauth/verify",
                      "/webauth/resetPwd"):
            self.assertTrue(any(route in p for p in paths), (route, paths))
        self.assertNotEqual(0, login({"SvrId": UAS_GW, "AuthType": 2, "UserName": "alice",
                                      "PassWord": PASSWORD}).status)
        reset = login({"SvrId": UAS_GW, "AuthType": 2, "UserName": "alice", "PassWord": RESET_PASSWORD})
        self.assertEqual(0, reset.status, repr(reset))
        self.logout()

        # The pass-through command only reaches a configured identity server.
        before = len(self.ids.requests())
        port = self.ids.ready["port"]
        for url in ("https://127.0.0.2:%d" % port, "https://127.0.0.1:%d@127.0.0.2" % port):
            other = request(28, json_body({"authType": "queryHaveCert", "authUrl": url}), timeout=LOGIN_WAIT)
            self.assertEqual((28, -104), (other.code, other.status), url)
        self.assertEqual(before, len(self.ids.requests()))

        log = read_log()
        for secret in (PASSWORD, RESET_PASSWORD, RESET_CODE):
            self.assertNotIn(secret, log)


if __name__ == "__main__":
    unittest.main()
