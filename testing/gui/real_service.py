"""The installed service with the simulated gateway, for the desktop
program's in-process tests: installs the build into the private /opt/velmar,
starts the gateway (a certificate listener and a password listener), the
fake identity server as the identity-server gateway (it also issues
certificates online), the software security device preloaded into the
service, and the service; prints one JSON line when ready and stops
everything when standard input closes. Runs inside testing/nsrun --mount
--net.

A line "restore" on standard input puts the first configuration back and
starts the service anew on it (its runs file emptied), then prints one JSON
line {"restored": true}: a case that changed the service's gateways, its
engine or the key (which the service seeds as it starts) leaves the next
case the service it found.

A service that ends by itself (as after an engine change) is started again,
as the installed unit's "Restart=always" does; each ended run is appended to
the file "runs" names, one JSON line with its exit code and whether its
error output was free of sanitizer reports.

The gateway's logins by password, each test's user in its own order
whatever ran before: "alice" an expired password, then the new password;
"bob" a login that asks an SMS code (and a new one), then one whose SMS code
is never sent; any other user the new password."""

import json
import os
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))

import login_e2e  # noqa: E402  (the installation, gateway and service helpers)
from idserver_run import IdServer  # noqa: E402
from login_e2e import CONFIG, LOG, ROOT, Gateway, Service, configure, preload, run  # noqa: E402

# The name the service manager runs the service under (the installed unit,
# make run): the desktop program's diagnosis looks for it.
SERVICE_NAME = "TvnAuthService"
OLD_PASSWORD = "gui-old-4411"
NEW_PASSWORD = "gui-new-7302"
PIN = login_e2e.PIN
SMS_CODE = "135790"
UAS_GW = "gw-uas"
UAS_PASSWORD = "gui-uas-5208"
# The identity server's user; the profile gives the subject of the
# certificate it issues online.
UAS_SCENARIO = {
    "session": {"salt1": "s1", "salt2": "s2", "sid": "sid-1", "publicKey": "@server"},
    "users": {"alice": {"password": UAS_PASSWORD, "userSalt": "us-alice", "salt1": "a1", "salt2": "a2",
                        "sid": "login-sid"}},
    "methods": ["pwdauth"],
    "token": {"sub": "uuid-alice", "exp": "2027-01-01 08:00:00", "encoding": "base64url", "jwt": "Bearer jwt-1"},
    "profile": {"errCode": 0, "resultMsg": "ok", "name": "Alice", "email": "alice@example.cn",
                "orgList": [{"orgName": "研发中心"}]},
}


# The access rules a login brings: a web site by TCP and a name server by UDP.
NETINFO = {"netinfos": [{"gateways": [{"apps": [
    {"proxy_type": 1, "id": "web1", "name": "intranet-web", "ip": "10.66.1.10", "mask": "255.255.255.255",
     "protocol": 6, "port_start": 80, "port_end": 443},
    {"proxy_type": 1, "id": "dns1", "name": "intranet-dns", "ip": "10.66.2.0", "mask": "255.255.255.0",
     "protocol": 17, "port_start": 53, "port_end": 53}]}]}]}


def scenario():
    pwd = {"password": NEW_PASSWORD, "users": {
        "alice": [{"password": OLD_PASSWORD, "steps": [{"errno": "0xFFDDEEFD", "text": "口令已过期"}]},
                  {"password": NEW_PASSWORD}],
        "bob": [{"password": NEW_PASSWORD, "steps": [{"next": 16}, {}], "sms_interval": {"interval": 45},
                 "expect": {"code": SMS_CODE}},
                {"password": NEW_PASSWORD, "steps": [{"next": 16}, {}]}]}}
    return {
        "listeners": [
            {"name": "cert", "transport": "tlcp", "tlcp": {"client_cert": "required"}},
            {"name": "pwd", "transport": "tlcp", "tlcp": {"client_cert": "none"}},
        ],
        "domains": {"1": pwd, "12": {"status": 0}, "2": {"policies": {"2": {"netinfo": NETINFO}}}},
    }


def add_identity_gateway(port):
    """The fake identity server in the service's gateway list, its CA trusted."""
    with open(CONFIG) as f:
        conf = json.load(f)
    conf["svrconf"]["svrList"].append({"svr_id": UAS_GW, "alias": "uas", "protocol": "UAS", "https": True,
                                       "addrList": [{"ip": "127.0.0.1", "port": port}]})
    with open(CONFIG, "w") as f:
        json.dump(conf, f, ensure_ascii=False)
    os.chmod(CONFIG, 0o600)


class Supervisor:
    """Keeps the service running: a run that ends by itself is recorded in
    runs_path and the service started again, until stop()."""

    def __init__(self, env, runs_path):
        self.env = env
        self.runs_path = runs_path
        open(runs_path, "w").close()
        self.lock = threading.Lock()
        self.stopping = False
        self.ended = 0
        self.service = Service(env, SERVICE_NAME)
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def record(self, entry):
        with open(self.runs_path, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def watch(self):
        while True:
            with self.lock:
                ended = self.service
            code = ended.proc.wait()
            with self.lock:
                if self.stopping:
                    return
            try:
                ended.stop()
                clean = True
            except AssertionError:
                clean = False
            self.record({"code": code, "clean": clean})
            # The new run's start is looked for in a log of its own.
            self.ended += 1
            if os.path.exists(LOG):
                os.replace(LOG, "%s.%d" % (LOG, self.ended))
            try:
                started = Service(self.env, SERVICE_NAME)
            except AssertionError as e:
                self.record({"restart_failed": str(e)[:2000]})
                return
            with self.lock:
                self.service = started
                if self.stopping:
                    break
        started.stop()

    def stop(self):
        with self.lock:
            self.stopping = True
            current = self.service
        current.stop()
        # A restart under way ends with its own stop.
        self.thread.join(300)


def main():
    if os.environ.get("QG_NS_MOUNT") != "1" or os.environ.get("QG_NS_NET") != "1":
        print(json.dumps({"error": "must run under testing/nsrun --mount --net"}), flush=True)
        return 1
    run(["ip", "link", "set", "lo", "up"])
    run(["cmake", "--install", login_e2e.BUILD, "--prefix", ROOT])
    run(["cp", os.environ["QG_SOFTSKF"], ROOT + "/lib/libsoftskf.so"])
    run(["cp", os.environ["QG_SKF_SEED"], ROOT + "/lib/libqg_e2e_skfseed.so"])
    work = tempfile.mkdtemp()
    gw = Gateway(work, scenario())
    uas_work = os.path.join(work, "uas")
    os.mkdir(uas_work)
    ids = IdServer(uas_work, UAS_SCENARIO)
    service = None
    try:
        certs = gw.ready["certs"]
        Service(dict(os.environ)).stop()
        os.unlink(LOG)
        run(["cp", certs["sm2_ca"], ROOT + "/etc/tvnrootcer.pem"])
        run(["cp", ids.ready["ca"], ROOT + "/etc/IdentityServerCA.pem"])
        os.chmod(ROOT + "/etc/IdentityServerCA.pem", 0o644)
        configure(gw)
        add_identity_gateway(ids.ready["port"])
        env = dict(os.environ, LD_PRELOAD=preload(ROOT + "/lib/libqg_e2e_skfseed.so"), SSL_CERT_FILE=certs["sm2_ca"],
                   QG_E2E_SKF_SEED=os.path.dirname(certs["sm2_client_sign_cert"]),
                   QG_E2E_SKF_PASS=certs["sm2_pass"], QG_E2E_SKF_PIN=PIN)
        with open(CONFIG) as f:
            first_config = f.read()
        runs_path = os.path.join(work, "runs.jsonl")
        service = Supervisor(env, runs_path)
        print(json.dumps({"records": gw.records, "config": CONFIG, "log": LOG, "runs": service.runs_path,
                          "uas_gw": UAS_GW, "uas_password": UAS_PASSWORD, "uas_records": ids.records,
                          "issuing_ca": ids.ready["issuing_ca"],
                          "sign_cert": certs["sm2_client_sign_cert"], "pin": PIN,
                          "cert_gw": login_e2e.CERT_GW, "pwd_gw": login_e2e.PWD_GW,
                          "old_password": OLD_PASSWORD, "new_password": NEW_PASSWORD, "sms_code": SMS_CODE,
                          "socks_port": login_e2e.SOCKS_PORT, "http_target": gw.ready["targets"]["http"]}),
              flush=True)
        restores = 0
        for line in sys.stdin:
            if line.strip() != "restore":
                continue
            service.stop()
            service = None
            with open(CONFIG, "w") as f:
                f.write(first_config)
            os.chmod(CONFIG, 0o600)
            # The new run's start is looked for in a log of its own.
            restores += 1
            if os.path.exists(LOG):
                os.replace(LOG, "%s.restore%d" % (LOG, restores))
            service = Supervisor(env, runs_path)
            print(json.dumps({"restored": True}), flush=True)
    finally:
        if service:
            service.stop()
        ids.stop()
        gw.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
