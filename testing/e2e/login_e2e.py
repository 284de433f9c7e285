"""A user logs in through the installed service, end to end.

Runs inside testing/nsrun --mount --net: the project is installed with
cmake --install into the private /opt/velmar, the simulated gateway runs
behind the TLCP terminator, the software security device holds the
gateway's SM2 user pairs (preloaded into the service), and the independent
command client logs in by certificate and by password, receives the state
pushes, queries the status, fetches a page through the service's SOCKS
proxy and logs out."""

import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import cmdclient
from cmdclient import Closed, Connection, Reply, active, frame, json_body, request, xml_body

ROOT = "/opt/velmar"
LOG = ROOT + "/data/VelMarServiceRunLog.txt"
CONFIG = ROOT + "/etc/qg_config.json"
BUILD = os.environ.get("QG_BUILD_DIR", "")
SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PUSH_PORT = 10315
SOCKS_PORT = 11080
PIN = "e2e-PIN-7731"
PASSWORD = "e2e-pass-5519"
SMS_CODE = "246810"
SMS_CODE_AGAIN = "975310"
SMS_INTERVAL = 45
AD_SERVER = "ad.e2e.test"
AD_USER = "carol"
AD_PASSWORD = "e2e-ad-8842"
FINGER_UUID = "uuid-e2e-1"
FINGER_DEVICE = "dev-e2e-1"
FINGER_KEY = "e2e-fkey-3307"
TOKEN = "e2e-token-6121"
PC_FINGERPRINT = "e2e-pcfp-4453"
SYSTEM_USER = "dave"
SECRETS = (PIN, PASSWORD, SMS_CODE, SMS_CODE_AGAIN, AD_PASSWORD, FINGER_KEY, TOKEN, PC_FINGERPRINT)
CERT_GW = "gw-cert"
PWD_GW = "gw-pwd"
LOGIN_WAIT = 60


def read_log():
    try:
        with open(LOG, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def read_records(folder):
    """The JSON records a test peer wrote into folder, in the order of their names."""
    out = []
    for name in sorted(os.listdir(folder)):
        if name.endswith(".json"):
            with open(os.path.join(folder, name)) as f:
                out.append(json.load(f))
    return out


def stop_watched(proc):
    """Ends a peer started with --watch-stdin: its input closed, killed if it stays."""
    proc.stdin.close()
    try:
        proc.wait(20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def wait_until(cond, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


def run(cmd):
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        raise AssertionError("%s failed:\n%s" % (" ".join(cmd), done.stdout))
    return done.stdout


class Gateway:
    """The simulated gateway: by default one TLCP listener that asks for the
    client's certificate, one that does not; logins by password check
    "alice". wrap runs its command elsewhere (another namespace)."""

    def __init__(self, work, scenario=None, wrap=lambda cmd: cmd):
        scenario = scenario or {
            "listeners": [
                {"name": "cert", "transport": "tlcp", "tlcp": {"client_cert": "required"}},
                {"name": "pwd", "transport": "tlcp", "tlcp": {"client_cert": "none"}},
            ],
            # Logins in order: the certificate login of the key commands, two
            # rounds of certificate and password, a password login that the
            # gateway asks an SMS code for, the AD, fingerprint-key, token
            # and PC-fingerprint logins (each checked
            # against the values sent), then two more SMS logins: one asks
            # for a new code first, one is abandoned.
            "domains": {"1": [{"password": PASSWORD}] * 5 +
                             [{"password": PASSWORD, "steps": [{"next": 16}, {}]},
                              {"expect": {"ad_server": AD_SERVER, "user": AD_USER, "password": AD_PASSWORD}},
                              {"fingerkey": FINGER_KEY, "challenge": {"r2_len": 16}},
                              {"expect": {"token": TOKEN}},
                              {"expect": {"user": SYSTEM_USER, "fingerprint": PC_FINGERPRINT}},
                              {"password": PASSWORD, "steps": [{"next": 16}, {}],
                               "sms_interval": {"interval": SMS_INTERVAL}, "expect": {"code": SMS_CODE_AGAIN}},
                              {"password": PASSWORD, "steps": [{"next": 16}, {}]}],
                        "3": {"target": "http"}},
        }
        path = os.path.join(work, "scenario.json")
        with open(path, "w") as f:
            json.dump(scenario, f)
        self.proc = subprocess.Popen(
            wrap([sys.executable, os.path.join(SRC, "gateway", "qg_gateway.py"), "--records", os.path.join(work, "gw"),
                  "--scenario", path, "--gmssl", os.environ["QG_GMSSL_BIN"], "--terminator",
                  os.environ["QG_TLCP_TERMINATOR"], "--watch-stdin"]),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("the simulated gateway did not start")
        self.ready = json.loads(line)
        self.records = self.ready["records"]

    def port(self, name):
        return self.ready["listeners"][name]["port"]

    def records_text(self):
        text = ""
        for name in sorted(os.listdir(self.records)):
            if name.endswith(".json"):
                with open(os.path.join(self.records, name)) as f:
                    text += f.read()
        return text

    def messages(self):
        """Every recorded message of every connection, in connection order."""
        return [m for record in read_records(self.records) for m in record["messages"]]

    def stop(self):
        stop_watched(self.proc)


class Service:
    def __init__(self, env):
        self.err = tempfile.TemporaryFile()  # closed by stop()
        self.proc = subprocess.Popen([ROOT + "/bin/QuillGateService"], stdout=subprocess.DEVNULL, stderr=self.err,
                                     env=env)
        if not wait_until(lambda: "VelMarCoreService join begin!" in read_log() or self.proc.poll() is not None, 60):
            self.stop()
            raise AssertionError("the installed service did not start within 60 s")
        if self.proc.poll() is not None:
            raise AssertionError("the installed service ended at start:\n" + self.errors())
        if not wait_until(self.accepting, 30):
            errors = self.errors()  # before stop() closes the file
            self.stop()
            raise AssertionError("the command port did not open within 30 s:\n%s\n%s" % (errors, read_log()[-3000:]))

    @staticmethod
    def accepting():
        try:
            socket.create_connection(("127.0.0.1", cmdclient.DEFAULT_PORT), timeout=1).close()
            return True
        except OSError:
            return False

    def errors(self):
        self.err.seek(0)
        return self.err.read().decode("utf-8", "replace")

    def descriptors(self):
        base = "/proc/%d/fd" % self.proc.pid
        out = []
        for n in os.listdir(base):
            try:
                out.append(os.readlink(os.path.join(base, n)))
            except FileNotFoundError:  # closed since the listing
                pass
        return sorted(out)

    def stop(self):
        if self.err.closed:  # stopped already
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise AssertionError("the installed service did not stop within 30 s of SIGTERM")
        errors = self.errors()
        self.err.close()
        if "Sanitizer" in errors:
            raise AssertionError("sanitizer report:\n" + errors)


def configure(gw):
    """The default configuration the service wrote, with the two gateways,
    the software device's library and the SOCKS proxy."""
    with open(CONFIG) as f:
        conf = json.load(f)
    conf["AutoRun"] = False
    conf["svrconf"] = {"defaultSelect": CERT_GW, "svrList": [
        {"svr_id": CERT_GW, "alias": "cert", "protocol": "ssl",
         "addrList": [{"ip": "127.0.0.1", "port": gw.port("cert")}]},
        {"svr_id": PWD_GW, "alias": "pwd", "protocol": "ssl",
         "addrList": [{"ip": "127.0.0.1", "port": gw.port("pwd")}]}]}
    conf["localproxy"]["socksproxy"] = True
    conf["localproxy"]["socksproxy_port"] = SOCKS_PORT
    use_soft_device(conf)
    with open(CONFIG, "w") as f:
        json.dump(conf, f, ensure_ascii=False)
    os.chmod(CONFIG, 0o600)


def use_soft_device(conf):
    """The SM2 engine on the software device's library, in conf."""
    engines = conf["engineConf"]
    engines["defaultSelect"] = "Tvn234SKFEngine"
    modules = engines["skfModuleConf"]
    for m in modules["skfModuleList"]:
        if m["ModuleID"] == modules["defaultSelect"]:
            m["SkfLib"] = "libsoftskf.so"


def install_soft_device():
    """The software device and the library that seeds it, installed."""
    run(["cp", os.environ["QG_SOFTSKF"], ROOT + "/lib/libsoftskf.so"])
    run(["cp", os.environ["QG_SKF_SEED"], ROOT + "/lib/libqg_e2e_skfseed.so"])


def soft_device_env(env, sm2_dir, sm2_pass):
    """env for a service whose device holds the client pairs of sm2_dir (the
    simulated gateway's SM2 layout), under the user PIN."""
    return dict(env, LD_PRELOAD=preload(ROOT + "/lib/libqg_e2e_skfseed.so"), QG_E2E_SKF_SEED=sm2_dir,
                QG_E2E_SKF_PASS=sm2_pass, QG_E2E_SKF_PIN=PIN)


def preload(lib):
    """lib, after the sanitizer runtime the service was built with (which
    must come first)."""
    for line in run(["ldd", ROOT + "/bin/QuillGateService"]).splitlines():
        parts = line.split()
        if parts and parts[0].startswith(("libasan", "libtsan")) and len(parts) > 2:
            return parts[2] + ":" + lib
    return lib


def login(body):
    return request(99, json_body(dict({"action": "TAC_UI_LOGIN"}, **body)), timeout=LOGIN_WAIT)


def holders(names):
    """The processes that hold any of the descriptors named (for messages)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            fds = os.listdir("/proc/%s/fd" % pid)
            mine = {os.readlink("/proc/%s/fd/%s" % (pid, n)) for n in fds}
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode("utf-8", "replace")[:120]
        except OSError:
            continue
        if mine & set(names):
            found.append((pid, cmd))
    return found


def host_routes():
    return run(["ip", "route", "show", "table", "all"])


class LoginEndToEnd(unittest.TestCase):
    def setUp(self):
        if os.environ.get("QG_NS_MOUNT") != "1" or os.environ.get("QG_NS_NET") != "1":
            self.skipTest("must run under testing/nsrun --mount --net")
        run(["ip", "link", "set", "lo", "up"])
        run(["cmake", "--install", BUILD, "--prefix", ROOT])
        install_soft_device()
        self.work = tempfile.mkdtemp()
        self.gw = Gateway(self.work)
        self.addCleanup(self.gw.stop)
        certs = self.gw.ready["certs"]
        first = Service(dict(os.environ))
        first.stop()
        os.unlink(LOG)
        # The key's root certificate, and the system's anchors for the
        # password login's channel: the gateway's SM2 CA.
        run(["cp", certs["sm2_ca"], ROOT + "/etc/tvnrootcer.pem"])
        configure(self.gw)
        env = soft_device_env(dict(os.environ, SSL_CERT_FILE=certs["sm2_ca"]),
                              os.path.dirname(certs["sm2_client_sign_cert"]), certs["sm2_pass"])
        self.pushes = cmdclient.PushListener(PUSH_PORT)
        self.addCleanup(self.pushes.close)
        self.env = env
        self.service = Service(env)
        self.addCleanup(self.service.stop)

    def assertReply(self, outcome, code, status, what):
        self.assertTrue(isinstance(outcome, Reply) and outcome.code == code and outcome.status == status,
                        "%s: %r" % (what, outcome))

    def channels(self):
        """The service's TCP connections to the gateway's listeners."""
        ports = {str(self.gw.port("cert")), str(self.gw.port("pwd"))}
        out = run(["ss", "-Htnp", "state", "all"])
        pid = "pid=%d," % self.service.proc.pid
        return [l for l in out.splitlines() if pid in l and l.split()[4].rsplit(":", 1)[-1] in ports]

    def login_browse_and_logout(self):
        cert = login({"SvrId": CERT_GW, "AuthType": 1, "IsMaster": True, "PinCode": PIN})
        self.assertReply(cert, 99, 0, "certificate login")
        self.assertEqual({"Action": "TAC_UI_LOGIN", "SvrId": CERT_GW, "errCode": 0}, cert.json())
        pwd = login({"SvrId": PWD_GW, "AuthType": 2, "UserName": "alice", "PassWord": PASSWORD})
        self.assertReply(pwd, 99, 0, "password login")

        # State pushes come from a privileged port.
        push = self.pushes.wait_for(15, 10)
        self.assertIsNotNone(push, "no state push within 10 s")
        self.assertEqual("127.0.0.1", push.sender[0])
        self.assertLess(push.sender[1], 1024)

        status = request(17, json_body({"action": "TAC_UI_QUERY_VPN_STATUS"}), timeout=10)
        self.assertReply(status, 17, 0, "status query")
        listed = request(21, timeout=10)
        self.assertReply(listed, 21, 0, "logged-in gateways")
        self.assertEqual({CERT_GW, PWD_GW}, {g["svrid"] for g in listed.json()["gw_list"]})
        # The certificate listener refuses a handshake without the key's
        # certificate; the login there was the certificate method.
        records = self.gw.records_text()
        self.assertIn('"listener": "cert"', records)
        self.assertIn('"auth_type": 1', records)
        self.assertIn('"proof_ok": true', records)

        # Without policies the proxy connects directly.
        page = subprocess.run(["curl", "-sS", "--max-time", "20", "--socks5-hostname", "127.0.0.1:%d" % SOCKS_PORT,
                               "http://127.0.0.1:%d/e2e-page" % self.gw.ready["targets"]["http"]],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(0, page.returncode, page.stdout)
        self.assertIn("/e2e-page", page.stdout)

        logouts = self.gw.records_text().count('"domain": 10')
        out = request(99, json_body({"action": "TAC_UI_LOGOUT"}), timeout=LOGIN_WAIT)
        self.assertReply(out, 99, 0, "logout")
        listed = request(21, timeout=10)
        self.assertReply(listed, 21, 0, "gateways after the logout")
        self.assertEqual([], listed.json()["gw_list"])
        self.assertTrue(wait_until(lambda: self.gw.records_text().count('"domain": 10') >= logouts + 2, 10),
                        "the gateway did not record both logouts")
        self.assertTrue(wait_until(lambda: not self.channels(), 10), "channels left: %r" % self.channels())

    def key_commands(self):
        """With the certificate gateway logged in on the key: the browser
        commands read the key's signing certificate, sign a challenge that
        openssl verifies against that certificate (alone and in the 209
        block), encrypt and decrypt through the key, and refuse what is not
        theirs to answer."""
        sign_pem = self.gw.ready["certs"]["sm2_client_sign_cert"]
        sign_der = subprocess.run(["openssl", "x509", "-in", sign_pem, "-outform", "DER"], check=True,
                                  stdout=subprocess.PIPE).stdout
        cert = request(206, active.value_body("CertType", "1"), timeout=10)
        self.assertReply(cert, 206, 0, "signing certificate")
        # 206 and the 209 block carry the certificate's PEM text.
        def der_of(pem):
            return subprocess.run(["openssl", "x509", "-outform", "DER"], input=pem, check=True,
                                  stdout=subprocess.PIPE).stdout
        self.assertEqual(sign_der, der_of(active.b64(active.children(cert)["UserCert"])))

        challenge = b"e2e-challenge-\x00\x01\xff"
        work = tempfile.mkdtemp()
        run(["openssl", "x509", "-in", sign_pem, "-pubkey", "-noout", "-out", work + "/pub.pem"])
        with open(work + "/msg.bin", "wb") as f:
            f.write(challenge)

        def verifies(sig, msg=work + "/msg.bin"):
            with open(work + "/sig.bin", "wb") as f:
                f.write(sig)
            done = subprocess.run(["openssl", "dgst", "-sm3", "-verify", work + "/pub.pem", "-sigopt",
                                   "distid:1234567812345678", "-signature", work + "/sig.bin", msg],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            return done.stdout == "Verified OK\n"

        signed = request(203, active.challenge_body(challenge), timeout=10)
        self.assertReply(signed, 203, 0, "challenge signature")
        self.assertTrue(verifies(active.b64(active.children(signed)["Sign"])), "203 signature")
        both = request(209, active.challenge_body(challenge), timeout=10)
        self.assertReply(both, 209, 0, "signature and certificate")
        block_cert, block_sig = active.sign_and_cert_block(active.children(both)["SignAndCert"])
        self.assertEqual(sign_der, der_of(block_cert))
        self.assertTrue(verifies(block_sig), "209 signature")
        with open(work + "/other.bin", "wb") as f:
            f.write(challenge + b"x")
        self.assertFalse(verifies(block_sig, work + "/other.bin"), "a signature over another text")

        for text in ("short", "x" * 32, "q" * 200):
            enc = request(211, active.value_body("Data", text), timeout=10)
            self.assertReply(enc, 211, 0, "encryption of %d bytes" % len(text))
            block = active.children(enc)["EncAndDecDataOut"]
            self.assertNotIn(text.encode(), active.b64(block))
            dec = request(212, active.value_body("Data", block), timeout=10)
            self.assertReply(dec, 212, 0, "decryption of %d bytes" % len(text))
            self.assertEqual(text, active.children(dec)["EncAndDecDataOut"])
        self.assertReply(request(212, active.value_body("Data", "AAAA"), timeout=10), 212, -104, "a broken block")
        self.assertReply(request(204, active.sso_body("10.0.0.1", 80, "/a"), timeout=10), 204, -105,
                         "an application account the service does not hold")

    def sms_prompted_login(self):
        """A password login that the gateway asks an SMS code for: its
        connection, which got the prompt and stays open."""
        conn = Connection()
        self.addCleanup(conn.close)
        conn.send(frame(99, json_body({"action": "TAC_UI_LOGIN", "SvrId": PWD_GW, "AuthType": 2,
                                       "UserName": "alice", "PassWord": PASSWORD})))
        prompt = conn.read_outcome(LOGIN_WAIT)
        self.assertReply(prompt, 99, -563, "SMS prompt")
        self.assertEqual("短信验证", prompt.json()["errInfo"])
        return conn

    def sms_login(self):
        """The gateway asks for an SMS code: the login's connection gets the
        prompt and stays open, the code comes on a connection of its own,
        which gets the login's final answer; then the login's connection
        ends."""
        conn = self.sms_prompted_login()
        answer = request(104, xml_body("AuthTerminalUI", [("Cmd", 1), ("MessageCode", SMS_CODE)]),
                         timeout=LOGIN_WAIT)
        self.assertReply(answer, 99, 0, "final answer on the code's connection")
        self.assertEqual({"Action": "TAC_UI_LOGIN", "SvrId": PWD_GW, "errCode": 0}, answer.json())
        self.assertTrue(isinstance(conn.read_outcome(10), Closed), "the login's connection stayed open")
        self.assertIn(SMS_CODE.encode().hex() + "00", self.gw.records_text())
        out = request(99, json_body({"action": "TAC_UI_LOGOUT", "SvrId": PWD_GW}), timeout=LOGIN_WAIT)
        self.assertReply(out, 99, 0, "logout after the SMS login")

    def login_and_logout(self, what, body):
        reply = login(dict({"SvrId": PWD_GW}, **body))
        self.assertReply(reply, 99, 0, what)
        self.assertEqual({"Action": "TAC_UI_LOGIN", "SvrId": PWD_GW, "errCode": 0}, reply.json())
        out = request(99, json_body({"action": "TAC_UI_LOGOUT", "SvrId": PWD_GW}), timeout=LOGIN_WAIT)
        self.assertReply(out, 99, 0, "logout after the %s" % what)

    def other_methods(self):
        """The AD, fingerprint-key, token and PC-fingerprint logins: the
        gateway accepts each only with the values the command gave."""
        self.login_and_logout("AD login", {"AuthType": 3, "ADServer": AD_SERVER, "UserName": AD_USER,
                                           "PassWord": AD_PASSWORD})
        self.login_and_logout("fingerprint-key login", {"AuthType": 4, "UserUUID": FINGER_UUID,
                                                        "DeviceID": FINGER_DEVICE, "FingerKey": FINGER_KEY})
        self.login_and_logout("token login", {"AuthType": 5, "UasToken": TOKEN})
        self.login_and_logout("PC-fingerprint login", {"AuthType": 6, "SystemUserName": SYSTEM_USER,
                                                       "FingerprintFeature": PC_FINGERPRINT})
        messages = self.gw.messages()
        opened = {m["auth_type"] for m in messages if m["kind"] == "login_record"}
        self.assertTrue({3, 4, 5, 6} <= opened, opened)
        proofs = [m for m in messages if m["kind"] == "proof_record" and m.get("uuid") == FINGER_UUID]
        self.assertTrue(proofs and all(m.get("proof_ok") for m in proofs), proofs)

    def sms_new_code_and_cancel(self):
        """A login waiting for its code asks the gateway for a new one (104
        "Cmd" 2 answers the gateway's interval) and completes with the code;
        the next is abandoned ("Cmd" 0) and the login ends cancelled."""
        conn = self.sms_prompted_login()
        again = request(104, xml_body("AuthTerminalUI", [("Cmd", 2)]), timeout=LOGIN_WAIT)
        self.assertReply(again, 104, 0, "new code")
        self.assertEqual(str(SMS_INTERVAL), again.text())
        answer = request(104, xml_body("AuthTerminalUI", [("Cmd", 1), ("MessageCode", SMS_CODE_AGAIN)]),
                         timeout=LOGIN_WAIT)
        self.assertReply(answer, 99, 0, "final answer after a new code")
        self.assertTrue(isinstance(conn.read_outcome(10), Closed), "the login's connection stayed open")
        self.assertIn('"sms_interval_reply"', self.gw.records_text())
        out = request(99, json_body({"action": "TAC_UI_LOGOUT", "SvrId": PWD_GW}), timeout=LOGIN_WAIT)
        self.assertReply(out, 99, 0, "logout after the second SMS login")

        conn = self.sms_prompted_login()
        cancelled = request(104, xml_body("AuthTerminalUI", [("Cmd", 0)]), timeout=LOGIN_WAIT)
        self.assertReply(cancelled, 99, -116, "abandoned SMS login")
        self.assertTrue(isinstance(conn.read_outcome(10), Closed), "the login's connection stayed open")
        listed = request(21, timeout=10)
        self.assertReply(listed, 21, 0, "gateways after the abandoned login")
        self.assertEqual([], listed.json()["gw_list"])

    def key_refusals(self):
        """Certificate logins the key refuses before any gateway: a wrong PIN
        until the PIN locks, and then the right PIN too."""
        def cert(pin):
            return login({"SvrId": CERT_GW, "AuthType": 1, "IsMaster": True, "PinCode": pin})
        # The device allows five tries.
        for i in range(4):
            self.assertReply(cert("wrong-%d" % i), 99, -302, "wrong PIN %d" % i)
        self.assertReply(cert("wrong-last"), 99, -301, "the fifth wrong PIN")
        self.assertReply(cert(PIN), 99, -301, "the right PIN of a locked key")

    def test_login_browse_and_logout(self):
        routes_before = host_routes()
        cert = login({"SvrId": CERT_GW, "AuthType": 1, "IsMaster": True, "PinCode": PIN})
        self.assertReply(cert, 99, 0, "certificate login for the key commands")
        self.key_commands()
        self.assertReply(request(99, json_body({"action": "TAC_UI_LOGOUT"}), timeout=LOGIN_WAIT), 99, 0,
                         "logout after the key commands")
        self.login_browse_and_logout()
        self.assertEqual(routes_before, host_routes())
        # Loops and pools made on first use stay; a second round leaves
        # exactly what the first left.
        fds_after_first = self.service.descriptors()
        self.login_browse_and_logout()
        self.assertEqual(routes_before, host_routes())
        def left():
            # A pipe to a command the service is running (its periodic
            # filter checks wait for the xtables lock) is no leftover.
            now = self.service.descriptors()
            new = set(now) - set(fds_after_first)
            running = {n for n in new if any(pid != str(self.service.proc.pid) for pid, _ in holders([n]))}
            return sorted(new - running) if len(now) - len(running) <= len(fds_after_first) else now
        self.assertTrue(wait_until(lambda: not left(), 10),
                        "descriptors left after the second logout: %r, held by %r" % (left(), holders(left())))
        self.sms_login()
        self.other_methods()
        self.sms_new_code_and_cancel()
        self.key_refusals()
        log = read_log()
        for secret in SECRETS:
            self.assertNotIn(secret, log)
        # Started again without the device: the certificate login finds no key.
        self.service.stop()
        os.unlink(LOG)
        self.service = Service(dict(self.env, LD_PRELOAD=""))
        self.addCleanup(self.service.stop)
        absent = login({"SvrId": CERT_GW, "AuthType": 1, "IsMaster": True, "PinCode": PIN})
        self.assertReply(absent, 99, -311, "certificate login without the key")
        self.assertNotIn(PIN, read_log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
