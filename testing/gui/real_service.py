"""The installed service with the simulated gateway, for the desktop
program's in-process tests: installs the build into the private /opt/velmar,
starts the gateway (a certificate listener and a password listener), the
software security device preloaded into the service, and the service; prints
one JSON line when ready and stops everything when standard input closes.
Runs inside testing/nsrun --mount --net.

The gateway's logins by password, in connection order: an expired password,
the new password, a login that asks an SMS code (and a new one), one whose
SMS code is never sent, then the new password for every later login."""

import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))

import login_e2e  # noqa: E402  (the installation, gateway and service helpers)
from login_e2e import CONFIG, LOG, ROOT, Gateway, Service, configure, preload, run  # noqa: E402

OLD_PASSWORD = "gui-old-4411"
NEW_PASSWORD = "gui-new-7302"
PIN = login_e2e.PIN
SMS_CODE = "135790"


# The access rules a login brings: a web site by TCP and a name server by UDP.
NETINFO = {"netinfos": [{"gateways": [{"apps": [
    {"proxy_type": 1, "id": "web1", "name": "intranet-web", "ip": "10.66.1.10", "mask": "255.255.255.255",
     "protocol": 6, "port_start": 80, "port_end": 443},
    {"proxy_type": 1, "id": "dns1", "name": "intranet-dns", "ip": "10.66.2.0", "mask": "255.255.255.0",
     "protocol": 17, "port_start": 53, "port_end": 53}]}]}]}


def scenario():
    pwd = [{"password": OLD_PASSWORD, "steps": [{"errno": "0xFFDDEEFD", "text": "口令已过期"}]},
           {"password": NEW_PASSWORD},
           {"password": NEW_PASSWORD, "steps": [{"next": 16}, {}], "sms_interval": {"interval": 45},
            "expect": {"code": SMS_CODE}},
           {"password": NEW_PASSWORD, "steps": [{"next": 16}, {}]},
           {"password": NEW_PASSWORD}]
    return {
        "listeners": [
            {"name": "cert", "transport": "tlcp", "tlcp": {"client_cert": "required"}},
            {"name": "pwd", "transport": "tlcp", "tlcp": {"client_cert": "none"}},
        ],
        "domains": {"1": pwd, "12": {"status": 0}, "2": {"policies": {"2": {"netinfo": NETINFO}}}},
    }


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
    service = None
    try:
        certs = gw.ready["certs"]
        Service(dict(os.environ)).stop()
        os.unlink(LOG)
        run(["cp", certs["sm2_ca"], ROOT + "/etc/tvnrootcer.pem"])
        configure(gw)
        env = dict(os.environ, LD_PRELOAD=preload(ROOT + "/lib/libqg_e2e_skfseed.so"), SSL_CERT_FILE=certs["sm2_ca"],
                   QG_E2E_SKF_SEED=os.path.dirname(certs["sm2_client_sign_cert"]),
                   QG_E2E_SKF_PASS=certs["sm2_pass"], QG_E2E_SKF_PIN=PIN)
        service = Service(env)
        print(json.dumps({"records": gw.records, "config": CONFIG, "log": LOG,
                          "sign_cert": certs["sm2_client_sign_cert"], "pin": PIN,
                          "cert_gw": login_e2e.CERT_GW, "pwd_gw": login_e2e.PWD_GW,
                          "old_password": OLD_PASSWORD, "new_password": NEW_PASSWORD, "sms_code": SMS_CODE,
                          "socks_port": login_e2e.SOCKS_PORT, "http_target": gw.ready["targets"]["http"]}),
              flush=True)
        sys.stdin.read()
    finally:
        if service:
            service.stop()
        gw.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
