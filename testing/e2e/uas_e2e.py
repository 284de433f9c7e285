"""Logins through an identity-authentication server, end to end.

Runs inside testing/nsrun --mount --net: the project is installed into the
private /opt/velmar, the fake identity server answers over HTTPS with a
certificate of its own test CA (installed as the service's identity-server
CA bundle), the service is configured with that server as a protocol-3
gateway, and the independent command client logs in by command (password,
certificate and password with certificate on the software device, password
with an SMS code), logs out and logs in again with the token it got; the
management tool logs in with a password too."""

import base64
import json
import os
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

from cmdclient import active, json_body, request
from idserver_run import IdServer
from login_e2e import (CONFIG, BUILD, LOG, LOGIN_WAIT, PIN, ROOT, SRC, Service, install_soft_device, login, read_log, run,
                       soft_device_env, use_soft_device)
from qgrepair_e2e import tool

sys.path.insert(0, os.path.join(SRC, "gateway"))
from gwlib.certs import Sm2Store  # noqa: E402  (the SM2 user pairs the device holds)

UAS_GW = "uas-e2e"
UAS_GW2 = "uas-e2e-2"
PASSWORD = "Uas#e2e-4471"
NEW_PASSWORD = "Uas#e2e-new-9052"
SMS_CODE = "583920"
PHONE = "13900001111"
RESET_CODE = SMS_CODE  # the fake server has one code for every SMS
RESET_PASSWORD = "Uas#e2e-reset-6618"
ACTIVE_CODE = "A7k-2290"
SCENARIO = {
    "smsCode": SMS_CODE,
    "activation": {PHONE: ACTIVE_CODE},
    "qr": {"rand": "qr-rand", "sid": "qr-sid"},
    "session": {"salt1": "s1", "salt2": "s2", "sid": "sid-1", "publicKey": "@server"},
    "users": {"alice": {"password": PASSWORD, "userSalt": "us-alice", "salt1": "a1", "salt2": "a2",
                        "sid": "login-sid", "phone": PHONE}},
    "methods": ["pwdauth", "certauth"],
    "imageText": "7k3p",
    "token": {"sub": "uuid-alice", "exp": "2027-01-01 08:00:00", "encoding": "base64url", "jwt": "Bearer jwt-1"},
}


def configure(port):
    with open(CONFIG) as f:
        conf = json.load(f)
    conf["AutoRun"] = False
    conf["svrconf"] = {"defaultSelect": UAS_GW, "svrList": [
        {"svr_id": gw, "alias": gw, "protocol": "uas", "https": True, "addrList": [{"ip": "127.0.0.1", "port": port}]}
        for gw in (UAS_GW, UAS_GW2)]}
    use_soft_device(conf)
    with open(CONFIG, "w") as f:
        json.dump(conf, f, ensure_ascii=False)
    os.chmod(CONFIG, 0o600)


class UasEndToEnd(unittest.TestCase):
    def setUp(self):
        if os.environ.get("QG_NS_MOUNT") != "1" or os.environ.get("QG_NS_NET") != "1":
            self.skipTest("must run under testing/nsrun --mount --net")
        run(["ip", "link", "set", "lo", "up"])
        run(["cmake", "--install", BUILD, "--prefix", ROOT])
        install_soft_device()
        self.work = tempfile.mkdtemp()
        # The user's SM2 pairs on the software device, under their CA.
        self.pairs = Sm2Store(os.path.join(self.work, "sm2"), os.environ["QG_GMSSL_BIN"])
        self.ids = IdServer(self.work, SCENARIO)
        self.addCleanup(self.ids.stop)
        first = Service(dict(os.environ))
        first.stop()
        # The configured service's start is looked for in a fresh log.
        os.unlink(LOG)
        configure(self.ids.ready["port"])
        run(["cp", self.ids.ready["ca"], ROOT + "/etc/IdentityServerCA.pem"])
        os.chmod(ROOT + "/etc/IdentityServerCA.pem", 0o644)
        run(["cp", self.pairs.ca_path, ROOT + "/etc/tvnrootcer.pem"])
        self.service = Service(soft_device_env(dict(os.environ), self.pairs.dir, Sm2Store.PASS))
        self.addCleanup(self.service.stop)

    def logout(self, gw=UAS_GW):
        out = request(99, json_body({"action": "TAC_UI_LOGOUT", "SvrId": gw}), timeout=LOGIN_WAIT)
        self.assertEqual(0, out.status, repr(out))

    def method_logins(self):
        """Logins by the other methods, each giving a token and logged out:
        the certificate alone (the server's challenge signed on the device),
        password with an SMS code (the code asked for first, by command) and
        password with certificate (the combined form). A wrong PIN, SMS code
        or password is refused."""
        sms_first = {"action": "TAC_UAS_GET_SMS_CODE", "SvrId": UAS_GW, "UserName": "alice", "PassWord": PASSWORD}
        combined = "/appAuth/uias/comBinaAuthByCertAndPwd"
        by_sms = "/appAuth/uias/comBinaAuthBySmsAndPwd"
        rows = (
            ("certificate", None, {"AuthType": 1, "PinCode": PIN}, "/webauth/certauth/getchallenge", True),
            ("password and SMS code", sms_first,
             {"AuthType": 20, "UserName": "alice", "PassWord": PASSWORD, "SmsCode": SMS_CODE}, by_sms, True),
            ("password and certificate", None,
             {"AuthType": 21, "UserName": "alice", "PassWord": PASSWORD, "PinCode": PIN}, combined, True),
            ("certificate, wrong PIN", None, {"AuthType": 1, "PinCode": "wrong-e2e-pin"}, None, False),
            ("password and SMS code, wrong code", sms_first,
             {"AuthType": 20, "UserName": "alice", "PassWord": PASSWORD, "SmsCode": "000111"}, by_sms, False),
            ("password and certificate, wrong password", None,
             {"AuthType": 21, "UserName": "alice", "PassWord": "wrong-e2e-pw", "PinCode": PIN}, combined, False),
        )
        for what, first, body, path, ok in rows:
            if first is not None:
                sent = request(99, json_body(first), timeout=LOGIN_WAIT)
                self.assertEqual((99, 0), (sent.code, sent.status), "%s: %r" % (what, sent))
            before = len(self.ids.paths())
            reply = login(dict({"SvrId": UAS_GW}, **body))
            self.assertEqual(99, reply.code, "%s: %r" % (what, reply))
            asked = self.ids.paths()[before:]
            if path is not None:
                self.assertTrue(any(p.startswith(path) for p in asked), "%s: %r" % (what, asked))
            if not ok:
                self.assertNotEqual(0, reply.status, "%s: %r" % (what, reply))
                continue
            self.assertEqual(0, reply.status, "%s: %r" % (what, reply))
            self.assertTrue(reply.json().get("UasToken"), "%s: %r" % (what, reply.json()))
            self.logout()

    def tool_login(self):
        """The management tool's password login on the identity server, and
        its logout."""
        before = len(self.ids.paths())
        self.assertEqual("Operation success!\n", tool("-login", UAS_GW, "-passwd", "alice", PASSWORD))
        self.assertTrue(any(p.startswith("/webauth/uaslogin") for p in self.ids.paths()[before:]), self.ids.paths())
        self.assertEqual("Operation success!\n", tool("-logout", UAS_GW))
        self.assertTrue(any(p.startswith("/uaslogout") for p in self.ids.paths()[before:]), self.ids.paths())

    def test_logins_by_command(self):
        self.method_logins()
        self.tool_login()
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
        for secret in (PASSWORD, NEW_PASSWORD, "wrong-e2e-old", "wrong-e2e-pw", token, PIN, "wrong-e2e-pin",
                       SMS_CODE):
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
        before = len(self.ids.paths())
        port = self.ids.ready["port"]
        for url in ("https://127.0.0.2:%d" % port, "https://127.0.0.1:%d@127.0.0.2" % port):
            other = request(28, json_body({"authType": "queryHaveCert", "authUrl": url}), timeout=LOGIN_WAIT)
            self.assertEqual((28, -104), (other.code, other.status), url)
        self.assertEqual(before, len(self.ids.paths()))

        self.code_and_scan_actions(uas)
        log = read_log()
        for secret in (PASSWORD, RESET_PASSWORD, RESET_CODE, ACTIVE_CODE):
            self.assertNotIn(secret, log)

    def code_and_scan_actions(self, uas):
        """An activation code signs in once; a scanned code's state reaches
        the server at the path the code names, and only there; an offline
        code encrypted to the key's encryption certificate is opened by the
        key once a certificate login opened it."""
        status, reply = uas("TAC_UAS_ACTIVE_CODE_AUTH", Phone=PHONE, ActiveCode=ACTIVE_CODE)
        self.assertEqual(0, status, reply)
        self.assertTrue(reply["UasToken"], reply)
        status, reply = uas("TAC_UAS_ACTIVE_CODE_AUTH", Phone=PHONE, ActiveCode=ACTIVE_CODE)
        self.assertNotEqual(0, status, "an activation code used twice: %r" % reply)
        self.assertTrue(any(p.startswith("/webauth/uaslogin") for p in self.ids.paths()), self.ids.paths())

        scan = {"SvrRand": "qr-rand", "Operation": "scanned"}
        rows = (
            # (what, members, status is 0, reaches the server)
            ("code of this session", dict(scan, Sid="qr-sid", Address="/qrscan"), True, True),
            ("code of another session", dict(scan, Sid="old-sid", Address="/qrscan"), False, True),
            ("address naming another host", dict(scan, Sid="qr-sid", Address="@127.0.0.2/qrscan"), False, False),
            ("address naming another port", dict(scan, Sid="qr-sid", Address="0/qrscan"), False, False),
        )
        for what, members, ok, reaches in rows:
            before = len(self.ids.paths())
            status, reply = uas("TAC_UAS_ONLINE_SCAN_CODE", **members)
            self.assertEqual(ok, status == 0, "%s: %r" % (what, reply))
            self.assertEqual(["/qrscan"] if reaches else [], self.ids.paths()[before:], what)
            if not reaches:
                self.assertEqual(-104, status, what)

        cert = login({"SvrId": UAS_GW, "AuthType": 1, "PinCode": PIN})
        self.assertEqual(0, cert.status, repr(cert))
        enc_cert = os.path.join(self.pairs.dir, "client_enc.pem")
        pub = run(["openssl", "x509", "-in", enc_cert, "-pubkey", "-noout"])
        with open(os.path.join(self.work, "enc-pub.pem"), "w") as f:
            f.write(pub)
        cipher = subprocess.run(["openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey",
                                 os.path.join(self.work, "enc-pub.pem")], input=b"654321x", capture_output=True,
                                check=True, timeout=30).stdout
        code = urllib.parse.quote(base64.b64encode(cipher).decode(), safe="")
        reply = request(99, json_body({"action": "TAC_UAS_OFFLINE_SCAN_CODE", "EncData": code}), timeout=LOGIN_WAIT)
        self.assertEqual((99, 0), (reply.code, reply.status), repr(reply))
        self.assertEqual("654321", reply.json()["RandCode"])
        self.logout()


if __name__ == "__main__":
    unittest.main()
