"""A user logs in through the installed service, end to end.

Runs inside testing/nsrun --mount --net: the project is installed with
cmake --install into the private /opt/velmar, the simulated gateway runs
behind the TLCP terminator, the software security device holds the
gateway's SM2 user pairs (preloaded into the service), and the independent
command client logs in by certificate and by password, receives the state
pushes, queries the status, fetches a page through the service's SOCKS
proxy and logs out."""

import base64
import datetime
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
from cmdclient import TIME_FACTOR, Closed, Connection, Reply, active, frame, json_body, request, xml_body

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
TICKET_UUID = "uuid-e2e-2718"
SYSTEM_USER = "dave"
# Satisfies the PIN rule: 10 to 16 characters with digits, upper and lower case.
NEW_PIN = "E2eNewPin4417"
NEW_PASSWORD = "e2e-new-pass-3391"
SECRETS = (PIN, PASSWORD, SMS_CODE, SMS_CODE_AGAIN, AD_PASSWORD, FINGER_KEY, TOKEN, PC_FINGERPRINT, NEW_PIN,
           NEW_PASSWORD)
CERT_GW = "gw-cert"
PWD_GW = "gw-pwd"
LOGIN_WAIT = 60
# The gateway's refusal of an old password.
V4_E_GATEWAY_CHANGEPWD_OLDPWD_ERROR = -621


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



# An address of no interface here that stands for a far host: sent out of a
# veth pair and mapped to 127.0.0.1 (nat OUTPUT), so loopback servers answer it.
FAR_HOST = "10.252.0.5"


def map_far_host_to_loopback():
    if os.path.exists("/sys/class/net/qgfar0"):
        return
    for cmd in (["ip", "link", "add", "qgfar0", "type", "veth", "peer", "name", "qgfar1"],
                ["ip", "link", "set", "qgfar1", "up"], ["ip", "link", "set", "qgfar0", "up"],
                ["ip", "addr", "add", "10.252.1.1/32", "dev", "qgfar0"],
                ["ip", "route", "add", "10.252.0.0/24", "dev", "qgfar0", "src", "10.252.1.1"],
                ["iptables", "-t", "nat", "-A", "OUTPUT", "-d", FAR_HOST, "-p", "tcp", "-j", "DNAT",
                 "--to-destination", "127.0.0.1"]):
        subprocess.run(cmd, check=True)


def unmap_far_host():
    """The host's routes and rules as they were before the mapping."""
    subprocess.run(["iptables", "-t", "nat", "-D", "OUTPUT", "-d", FAR_HOST, "-p", "tcp", "-j", "DNAT",
                    "--to-destination", "127.0.0.1"], check=False)
    subprocess.run(["ip", "link", "del", "qgfar0"], check=False)


def wait_until(cond, limit):
    deadline = time.monotonic() + limit * TIME_FACTOR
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
                              {"password": PASSWORD, "steps": [{"next": 16}, {}]},
                              # The password and PIN changes' logins.
                              {"password": PASSWORD}, {}],
                        "3": {"target": "http"},
                        "32": {"user": {"uuid": TICKET_UUID, "account": "alice", "name": "Alice E2E"}},
                        "12": [{"status": 0}, {"status": "0xFFDDEEF4", "text": "old password wrong"}],
                        "38": [{"status": 0}]},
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
    def __init__(self, env, name=None):
        """name: the program's first command-line element, as a service
        manager gives it (the installed unit and make run say TvnAuthService)."""
        self.err = tempfile.TemporaryFile()  # closed by stop()
        self.proc = subprocess.Popen([name or ROOT + "/bin/QuillGateService"], executable=ROOT + "/bin/QuillGateService",
                                     stdout=subprocess.DEVNULL, stderr=self.err, env=env)
        if not wait_until(lambda: "VelMarCoreService join begin!" in read_log() or self.proc.poll() is not None, 120):
            self.stop()
            raise AssertionError("the installed service did not start within 120 s")
        if self.proc.poll() is not None:
            raise AssertionError("the installed service ended at start with status %d:\n%s\n%s"
                                 % (self.proc.returncode, self.errors(), read_log()[-3000:]))
        # A sanitized service on a loaded machine can take long to open its
        # port; the limit only ends a start that never completes.
        if not wait_until(self.accepting, 90):
            errors = self.errors()  # before stop() closes the file
            self.stop()
            raise AssertionError("the command port did not open within 90 s:\n%s\n%s" % (errors, read_log()[-3000:]))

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
                self.proc.wait(30 * TIME_FACTOR)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise AssertionError("the installed service did not stop within %d s of SIGTERM" % (30 * TIME_FACTOR))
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
    # The key PIN rule on: a PIN change must meet it.
    conf.setdefault("VelMarModule", {})["CheckKeyPassword"] = True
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


def cert_of(path):
    """The certificate (python-cryptography's reading) of a PEM file."""
    from cryptography import x509
    with open(path, "rb") as f:
        return x509.load_pem_x509_certificate(f.read())


def common_name(cert):
    from cryptography.x509.oid import NameOID
    return cert.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value


def days_left(cert):
    """Whole days until the certificate ends (two values across a day's turn)."""
    left = int(cert.not_valid_after.replace(tzinfo=datetime.timezone.utc).timestamp() - time.time())
    return {left // 86400, (left - 60) // 86400}


def sm2_verifies(cert_pem, msg, sig):
    """openssl's own check of an SM2 signature with SM3 and the usual signer id."""
    work = tempfile.mkdtemp()
    for name, data in (("msg.bin", msg), ("sig.bin", sig)):
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)
    run(["openssl", "x509", "-in", cert_pem, "-pubkey", "-noout", "-out", work + "/pub.pem"])
    done = subprocess.run(["openssl", "dgst", "-sm3", "-verify", work + "/pub.pem", "-sigopt",
                           "distid:1234567812345678", "-signature", work + "/sig.bin", work + "/msg.bin"],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return done.stdout == "Verified OK\n"


def pem_to_der(pem):
    return subprocess.run(["openssl", "x509", "-outform", "DER"], input=pem, check=True,
                          stdout=subprocess.PIPE).stdout


class DatedCa:
    """A test CA (openssl ca) that signs requests for a validity period
    given in seconds from now."""

    CONFIG = """[ca]
default_ca = test
[test]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sm3
policy = any
unique_subject = no
[any]
commonName = supplied
"""

    def __init__(self, work):
        self.dir = os.path.join(work, "dated-ca")
        os.mkdir(self.dir)
        for name, text in (("ca.cnf", self.CONFIG), ("index.txt", ""), ("serial", "2000\n")):
            with open(os.path.join(self.dir, name), "w") as f:
                f.write(text)
        run(["openssl", "genpkey", "-algorithm", "SM2", "-out", self.dir + "/ca.key"])
        run(["openssl", "req", "-new", "-x509", "-key", self.dir + "/ca.key", "-sm3", "-subj", "/CN=Dated SM2 CA",
             "-days", "60", "-out", self.dir + "/ca.pem"])

    def sign(self, csr, start, end):
        """Base64 DER of the certificate."""
        stamp = lambda t: time.strftime("%Y%m%d%H%M%SZ", time.gmtime(time.time() + t))
        out = self.dir + "/issued.pem"
        done = subprocess.run(["openssl", "ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile",
                               "ca.key", "-in", csr, "-out", out, "-notext", "-startdate", stamp(start), "-enddate",
                               stamp(end), "-vfyopt", "distid:1234567812345678"], cwd=self.dir,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if done.returncode != 0:
            raise AssertionError("openssl ca failed:\n" + done.stdout)
        with open(out, "rb") as f:
            return base64.b64encode(pem_to_der(f.read())).decode()


def action(name, **members):
    return request(99, json_body(dict({"action": name}, **members)), timeout=LOGIN_WAIT)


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

        # Without policies the proxy connects directly, but never to this
        # host: a loopback destination is refused, while a far host (an
        # address this namespace maps to the same page) is reached.
        def through_proxy(host):
            return subprocess.run(["curl", "-sS", "--max-time", "20", "--socks5-hostname",
                                   "127.0.0.1:%d" % SOCKS_PORT,
                                   "http://%s:%d/e2e-page" % (host, self.gw.ready["targets"]["http"])],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        local = through_proxy("127.0.0.1")
        self.assertNotEqual(0, local.returncode, local.stdout)
        self.assertNotIn("/e2e-page", local.stdout)
        self.assertIn("refused a direct connection to a destination on this host: 127.0.0.1", read_log())
        map_far_host_to_loopback()
        try:
            page = through_proxy(FAR_HOST)
        finally:
            unmap_far_host()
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
        with open(sign_pem, "rb") as f:
            sign_der = pem_to_der(f.read())
        cert = request(206, active.value_body("CertType", "1"), timeout=10)
        self.assertReply(cert, 206, 0, "signing certificate")
        # 206 and the 209 block carry the certificate's PEM text.
        self.assertEqual(sign_der, pem_to_der(active.b64(active.children(cert)["UserCert"])))

        challenge = b"e2e-challenge-\x00\x01\xff"
        signed = request(203, active.challenge_body(challenge), timeout=10)
        self.assertReply(signed, 203, 0, "challenge signature")
        self.assertTrue(sm2_verifies(sign_pem, challenge, active.b64(active.children(signed)["Sign"])), "203 signature")
        both = request(209, active.challenge_body(challenge), timeout=10)
        self.assertReply(both, 209, 0, "signature and certificate")
        block_cert, block_sig = active.sign_and_cert_block(active.children(both)["SignAndCert"])
        self.assertEqual(sign_der, pem_to_der(block_cert))
        self.assertTrue(sm2_verifies(sign_pem, challenge, block_sig), "209 signature")
        self.assertFalse(sm2_verifies(sign_pem, challenge + b"x", block_sig), "a signature over another text")

        self.round_trips("with the key login")
        self.assertReply(request(212, active.value_body("Data", "AAAA"), timeout=10), 212, -104, "a broken block")
        self.assertReply(request(204, active.sso_body("10.0.0.1", 80, "/a"), timeout=10), 204, -105,
                         "an application account the service does not hold")

    def round_trips(self, what):
        for text in ("short", "x" * 32, "q" * 200):
            enc = request(211, active.value_body("Data", text), timeout=10)
            self.assertReply(enc, 211, 0, "encryption of %d bytes %s" % (len(text), what))
            block = active.children(enc)["EncAndDecDataOut"]
            self.assertNotIn(text.encode(), active.b64(block))
            dec = request(212, active.value_body("Data", block), timeout=10)
            self.assertReply(dec, 212, 0, "decryption of %d bytes %s" % (len(text), what))
            self.assertEqual(text, active.children(dec)["EncAndDecDataOut"])

    def certificate_queries(self):
        """The key's certificates as the browser commands and the desktop
        program's actions describe them, against the files the device was
        loaded from."""
        sign_pem = self.gw.ready["certs"]["sm2_client_sign_cert"]
        enc_pem = os.path.join(os.path.dirname(sign_pem), "client_enc.pem")
        certs = {}
        for name, path in (("sign", sign_pem), ("enc", enc_pem), ("root", self.gw.ready["certs"]["sm2_ca"])):
            with open(path, "rb") as f:
                certs[name] = pem_to_der(f.read())
        enc = cert_of(enc_pem)

        details = request(214, timeout=10)
        self.assertReply(details, 214, 0, "certificate details")
        info = active.children(details)["UserCertInfo"]
        self.assertEqual(common_name(enc), info["UserName"], info)
        by_action = action("UIGetCertInfo")
        self.assertReply(by_action, 99, 0, "certificate details by action")
        data = by_action.json()["data"]
        self.assertEqual(0, by_action.json()["errCode"])
        self.assertIn(data["ValidDays"], days_left(enc))
        self.assertEqual(info["UserName"], data["UserName"])
        self.assertNotEqual(data["SignCertSerial"], data["EncCertSerial"])

        # 1 the signing certificate, 2 the key's root certificate, any other
        # the encryption certificate.
        for cert_type, name in (("1", "sign"), ("2", "root"), ("7", "enc")):
            got = request(206, active.value_body("CertType", cert_type), timeout=10)
            self.assertReply(got, 206, 0, "certificate of type %s" % cert_type)
            self.assertEqual(certs[name], pem_to_der(active.b64(active.children(got)["UserCert"])), cert_type)

        parts = request(213, active.value_body("DNInfoKey", "ALL"), timeout=10)
        self.assertReply(parts, 213, 0, "every DN part")
        self.assertEqual({"C": "CN", "O": "QG test", "CN": common_name(enc)},
                         {k: v for k, v in active.children(parts).items() if k in ("C", "O", "CN")})
        unknown = request(213, active.value_body("DNInfoKey", "noSuchPart"), timeout=10)
        self.assertReply(unknown, 213, -308, "an unknown DN part")
        self.assertEqual("解析证书DN信息失败!", active.error_info(unknown))

        name = request(25, timeout=10)
        self.assertReply(name, 25, 0, "certificate name")
        # The desktop program's document: the root AuthTerminalUI.
        fields = {e.tag: e.text for e in name.xml().iter()}
        self.assertEqual(common_name(enc), fields["DNInfoValue"])
        self.assertIn(int(fields["CertValidDays"]), days_left(enc))
        named = action("UIUserCertName")
        self.assertReply(named, 99, 0, "certificate name by action")
        self.assertEqual({"action": "UIUserCertName", "errCode": 0, "DNInfoValue": fields["DNInfoValue"],
                          "CertValidDays": int(fields["CertValidDays"])}, named.json())

    def token_commands(self):
        """The gateway's identity token (202), the token block of 210 whose
        signature openssl verifies with a fresh nonce each time, and no
        identity-server token (219) without an identity server."""
        sign_pem = self.gw.ready["certs"]["sm2_client_sign_cert"]
        got = []

        def issued():
            got[:] = [request(202, active.value_body("Sign", "1"), timeout=10)]
            return isinstance(got[0], Reply) and got[0].status == 0
        # The token comes with the policies, after the login's answer.
        self.assertTrue(wait_until(issued, 20), "no gateway token: %r" % got)
        ticket = active.children(got[0])["Token"]
        inner = ticket.split("<ticketinfo>", 1)[1].split("</ticketinfo>", 1)[0]
        self.assertIn("<uuid>%s</uuid>" % TICKET_UUID, base64.b64decode(inner).decode())
        self.assertTrue('"kind": "token_request"' in self.gw.records_text(), "no token request recorded")

        challenge = b"e2e-token-challenge"
        nonces = set()
        for _ in range(2):
            block = request(210, active.challenge_body(challenge), timeout=10)
            self.assertReply(block, 210, 0, "token block")
            token, sig, nonce = active.sign_and_token_block(active.children(block)["SignValAndToken"])
            self.assertEqual(ticket.encode(), token)
            self.assertEqual(16, len(nonce))
            self.assertTrue(sm2_verifies(sign_pem, challenge + nonce, sig), "210 signature")
            nonces.add(nonce)
        self.assertEqual(2, len(nonces), "two blocks with the same nonce")

        none = request(219, active.value_body("Number", "1"), timeout=10)
        self.assertReply(none, 219, -102, "identity-server token without an identity server")
        self.assertEqual(b"", none.body)
        self.assertNotIn(inner, read_log())

    def control_commands(self):
        """The heartbeat answers; control command 3 ends nothing; 1 ends the
        session and the key login, after which the texts are not encrypted
        for anybody."""
        self.assertReply(request(217, timeout=10), 217, 0, "heartbeat")
        self.assertReply(request(208, active.value_body("CtrlCommand", "3"), timeout=10), 208, -105,
                         "an unknown control command")
        self.assertEqual([CERT_GW], [g["svrid"] for g in request(21, timeout=10).json()["gw_list"]])
        logouts = self.gw.records_text().count('"domain": 10')
        self.assertReply(request(208, active.value_body("CtrlCommand", "1"), timeout=LOGIN_WAIT), 208, 0,
                         "control command 1")
        self.assertEqual([], request(21, timeout=10).json()["gw_list"])
        self.assertTrue(wait_until(lambda: self.gw.records_text().count('"domain": 10') > logouts, 10),
                        "the gateway did not record the logout")
        self.assertReply(request(211, active.value_body("Data", "x"), timeout=10), 211, -109,
                         "encryption without a session")

    def password_and_pin_changes(self):
        """A password session: the texts round trip through the service's
        own key (no key login); the gateway records the password change and
        refuses the next. A certificate session: the PIN rule and a wrong
        PIN change nothing; the change is reported to the gateway and ends
        every session; 220 sets the PIN back."""
        pwd = login({"SvrId": PWD_GW, "AuthType": 2, "UserName": "alice", "PassWord": PASSWORD})
        self.assertReply(pwd, 99, 0, "password login")
        self.round_trips("without a key login")
        change = {"SvrId": PWD_GW, "LoginType": 2, "UserName": "alice", "OldPassword": PASSWORD,
                  "NewPassword": NEW_PASSWORD}
        self.assertReply(action("UIChangePwd", **change), 99, 0, "password change")
        self.assertTrue("<NewPassword>%s</NewPassword>" % NEW_PASSWORD in self.gw.records_text(),
                        "the gateway did not record the password change")
        refused = request(8, json_body(dict(change, NewPassword=NEW_PASSWORD + "x")), timeout=LOGIN_WAIT)
        self.assertEqual(V4_E_GATEWAY_CHANGEPWD_OLDPWD_ERROR, refused.status, repr(refused))
        self.assertIn("old password wrong", refused.json()["errInfo"])
        out = request(99, json_body({"action": "TAC_UI_LOGOUT", "SvrId": PWD_GW}), timeout=LOGIN_WAIT)
        self.assertReply(out, 99, 0, "logout after the password change")

        cert = login({"SvrId": CERT_GW, "AuthType": 1, "IsMaster": True, "PinCode": PIN})
        self.assertReply(cert, 99, 0, "certificate login for the PIN change")
        weak = action("UIChangePwd", SvrId=CERT_GW, LoginType=1, OldPassword=PIN, NewPassword="short1A")
        self.assertReply(weak, 99, -306, "a PIN that breaks the rule")
        self.assertFalse('"domain": 38' in self.gw.records_text(), "a PIN report for a refused PIN")
        pin = action("UIChangePwd", SvrId=CERT_GW, LoginType=1, OldPassword=PIN, NewPassword=NEW_PIN)
        self.assertReply(pin, 99, 0, "PIN change")
        # The report follows the answer.
        self.assertTrue(wait_until(lambda: '"domain": 38' in self.gw.records_text(), 10),
                        "the gateway did not record the PIN report")
        self.assertTrue(wait_until(lambda: request(21, timeout=10).json()["gw_list"] == [], 20),
                        "sessions left after the PIN change")
        # A change the key refuses is reported too, with its text, although
        # the key's wrong-PIN check ends the login the report's channel needs.
        again = login({"SvrId": CERT_GW, "AuthType": 1, "IsMaster": True, "PinCode": NEW_PIN})
        self.assertReply(again, 99, 0, "certificate login with the new PIN")
        refused = action("UIChangePwd", SvrId=CERT_GW, LoginType=1, OldPassword=NEW_PIN + "x", NewPassword=PIN)
        self.assertReply(refused, 99, -312, "a wrong old PIN")

        def reports():
            return [m for m in self.gw.messages() if m["kind"] == "pin_report"]
        self.assertTrue(wait_until(lambda: len(reports()) == 2, 10), "the refusal was not reported: %r" % reports())
        self.assertEqual([0, 1], [r["result"] for r in reports()])
        self.assertTrue(reports()[1]["error"].rstrip("\0"), reports())
        out = request(99, json_body({"action": "TAC_UI_LOGOUT", "SvrId": CERT_GW}), timeout=LOGIN_WAIT)
        self.assertReply(out, 99, 0, "logout after the refused change")
        # A wrong PIN check ends a key login on the device: after the change.
        wrong = request(220, json_body({"oldpin": PIN, "newpin": NEW_PIN + "x"}), timeout=LOGIN_WAIT)
        self.assertReply(wrong, 220, -312, "the old PIN after the change")
        self.assertEqual(["errInfo"], list(wrong.json()))
        self.assertReply(request(220, json_body({"oldpin": NEW_PIN, "newpin": PIN}), timeout=LOGIN_WAIT), 220, 0,
                         "PIN set back")

    def request_and_import(self):
        """A request made on the device, answered as text, that openssl
        verifies; the pair a test CA issued for it imported as contents and
        read back; an item past its room refused; then signing certificates
        that are expiring, expired and not yet valid, each with its days."""
        # No e-mail: the device writes it as UTF8String, which openssl ca
        # refuses (the dated certificates below).
        subject = {"Country": "CN", "Province": "SC", "City": "CD", "Organize": "Velmar", "Common": "erin",
                   "Depart": "Dev"}
        made = action("UIMakeP10", params={"pinCode": PIN, "subj": subject})
        self.assertReply(made, 99, 0, "request made on the device")
        p10 = made.json()["data"]["p10"]
        body = "".join(l.strip() for l in p10.splitlines() if not l.startswith("-----"))
        work = tempfile.mkdtemp()
        with open(work + "/req.pem", "w") as f:
            f.write("-----BEGIN CERTIFICATE REQUEST-----\n" + body + "\n-----END CERTIFICATE REQUEST-----\n")
        checked = run(["openssl", "req", "-in", work + "/req.pem", "-noout", "-verify", "-subject", "-vfyopt",
                       "distid:1234567812345678"])
        self.assertIn("verify OK", checked)
        self.assertIn("CN = erin", checked)

        sys.path.insert(0, os.path.join(SRC, "idserver"))
        import qg_idserver  # the test CA that issues SM2 pairs
        pair = qg_idserver.IssuingCa(work).issue(body, "", "erin")
        items = {"sigCert": pair["signedCert"], "encCert": pair["encryptedCert"], "encKey": pair["encPrivateKey"]}
        big = base64.b64encode(b"\x30" * 2049).decode()
        self.assertReply(action("UIImportCert", pinCode=PIN, **dict(items, encCert=big)), 99, -104,
                         "an item past its room")
        self.assertReply(action("UIImportCert", pinCode=PIN, **items), 99, 0, "import")
        for cert_type, item in (("1", "signedCert"), ("7", "encryptedCert")):
            got = request(206, active.value_body("CertType", cert_type), timeout=10)
            self.assertReply(got, 206, 0, "imported certificate of type %s" % cert_type)
            self.assertEqual(base64.b64decode(pair[item]), pem_to_der(active.b64(active.children(got)["UserCert"])))
        named = action("UIUserCertName")
        self.assertEqual("erin", named.json()["DNInfoValue"], named.json())
        # 30 days from the signing: 29 whole days left, or 30 within its second.
        self.assertIn(named.json()["CertValidDays"], (29, 30))

        # The days left of signing certificates for the same key with other
        # validity periods, by both forms.
        ca = DatedCa(work)
        hour, day = 3600, 86400
        rows = [("expiring", -day, 12 * hour, 0), ("expired", -30 * day, -day, -1),
                ("not yet valid", day, 30 * day, -2)]
        for what, start, end, days in rows:
            sign = ca.sign(work + "/req.pem", start, end)
            self.assertReply(action("UIImportCert", pinCode=PIN, **dict(items, sigCert=sign)), 99, 0, what)
            named = action("UIUserCertName")
            self.assertEqual({"action": "UIUserCertName", "errCode": 0, "DNInfoValue": "erin", "CertValidDays": days},
                             named.json(), what)
            reply = request(25, timeout=10)
            self.assertReply(reply, 25, 0, what)
            self.assertEqual(str(days), {e.tag: e.text for e in reply.xml().iter()}["CertValidDays"], what)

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
        self.certificate_queries()
        self.token_commands()
        self.control_commands()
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
        self.password_and_pin_changes()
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
        no_key = request(220, json_body({"oldpin": PIN, "newpin": NEW_PIN}), timeout=10)
        self.assertReply(no_key, 220, -311, "PIN change without the key")
        self.assertEqual({"errInfo": "口令修改失败：请检查USBKEY是否插入"}, no_key.json())
        self.assertNotIn(PIN, read_log())
        # Started again with a fresh device: the request makes a new
        # signing key, so nothing logs in with the device after it.
        self.service.stop()
        os.unlink(LOG)
        self.service = Service(self.env)
        self.addCleanup(self.service.stop)
        self.request_and_import()
        self.assertNotIn(PIN, read_log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
