"""Logins through an identity-authentication server, end to end.

Runs inside testing/nsrun --mount --net: the project is installed into the
private /opt/velmar, the fake identity server answers over HTTPS with a
certificate of its own test CA (installed as the service's identity-server
CA bundle), the service is configured with that server as a protocol-3
gateway, and the independent command client logs in by command, logs out
and logs in again with the token it got."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

from cmdclient import active, json_body, request
from login_e2e import (CONFIG, BUILD, LOGIN_WAIT, PIN, ROOT, SRC, Service, install_soft_device, login, read_log, run,
                       soft_device_env, use_soft_device)

sys.path.insert(0, os.path.join(SRC, "gateway"))
from gwlib.certs import Sm2Store  # noqa: E402  (the SM2 user pairs the device holds)

UAS_GW = "uas-e2e"
UAS_GW2 = "uas-e2e-2"
PASSWORD = "Uas#e2e-4471"
NEW_PASSWORD = "Uas#e2e-new-9052"
SCENARIO = {
    "session": {"salt1": "s1", "salt2": "s2", "sid": "sid-1", "publicKey": "@server"},
    "users": {"alice": {"password": PASSWORD, "userSalt": "us-alice", "salt1": "a1", "salt2": "a2",
                        "sid": "login-sid"}},
    "token": {"sub": "uuid-alice", "exp": "2027-01-01 08:00:00", "encoding": "base64url", "jwt": "Bearer jwt-1"},
}


class IdServer:
    """The fake identity server (and the certificate service it also
    answers) with scenario, its records below work."""

    def __init__(self, work, scenario=SCENARIO, scheme="https"):
        path = os.path.join(work, "scenario.json")
        with open(path, "w") as f:
            json.dump(scenario, f)
        self.records = os.path.join(work, "records")
        os.mkdir(self.records)
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(SRC, "idserver", "qg_idserver.py"), "--scheme", scheme, "--scenario", path,
             "--records", self.records, "--watch-stdin"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("the fake identity server did not start")
        self.ready = json.loads(line)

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
        self.ids = IdServer(self.work)
        self.addCleanup(self.ids.stop)
        first = Service(dict(os.environ))
        first.stop()
        configure(self.ids.ready["port"])
        run(["cp", self.ids.ready["ca"], ROOT + "/etc/IdentityServerCA.pem"])
        os.chmod(ROOT + "/etc/IdentityServerCA.pem", 0o644)
        run(["cp", self.pairs.ca_path, ROOT + "/etc/tvnrootcer.pem"])
        self.service = Service(soft_device_env(dict(os.environ), self.pairs.dir, Sm2Store.PASS))
        self.addCleanup(self.service.stop)

    def logout(self, gw=UAS_GW):
        out = request(99, json_body({"action": "TAC_UI_LOGOUT", "SvrId": gw}), timeout=LOGIN_WAIT)
        self.assertEqual(0, out.status, repr(out))

    def device_logins(self):
        """Logins that sign with the device's key: the certificate alone
        (the server's challenge) and password with certificate (the combined
        form); each gives a token and logs out. A wrong PIN or password is
        refused."""
        rows = (
            ("certificate", {"AuthType": 1, "PinCode": PIN}, "/webauth/certauth/getchallenge", 0),
            ("password and certificate", {"AuthType": 21, "UserName": "alice", "PassWord": PASSWORD, "PinCode": PIN},
             "/appAuth/uias/comBinaAuthByCertAndPwd", 0),
            ("certificate, wrong PIN", {"AuthType": 1, "PinCode": "wrong-e2e-pin"}, None, None),
            ("password and certificate, wrong password",
             {"AuthType": 21, "UserName": "alice", "PassWord": "wrong-e2e-pw", "PinCode": PIN},
             "/appAuth/uias/comBinaAuthByCertAndPwd", None),
        )
        for what, body, path, status in rows:
            before = len(self.ids.paths())
            reply = login(dict({"SvrId": UAS_GW}, **body))
            self.assertEqual(99, reply.code, "%s: %r" % (what, reply))
            asked = self.ids.paths()[before:]
            if path is not None:
                self.assertTrue(any(p.startswith(path) for p in asked), "%s: %r" % (what, asked))
            if status is None:
                self.assertNotEqual(0, reply.status, "%s: %r" % (what, reply))
                continue
            self.assertEqual(status, reply.status, "%s: %r" % (what, reply))
            self.assertTrue(reply.json().get("UasToken"), "%s: %r" % (what, reply.json()))
            self.logout()

    def test_logins_by_command(self):
        self.device_logins()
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
        for secret in (PASSWORD, NEW_PASSWORD, "wrong-e2e-old", "wrong-e2e-pw", token, PIN, "wrong-e2e-pin"):
            self.assertNotIn(secret, log)

if __name__ == "__main__":
    unittest.main()
