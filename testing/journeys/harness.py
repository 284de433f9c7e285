"""The installed product for the journeys: the build installed into the
private /opt/velmar (testing/nsrun --mount --net), the simulated gateway
behind the TLCP terminator, the software security device, and the real
service under the name its unit gives it. A Journey owns what it starts and
ends all of it on every path; its screenshots and logs go to
<build>/journeys/<journey>/."""

import contextlib
import json
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TESTING, "e2e"))

import login_e2e  # noqa: E402  (installation, gateway and service helpers)
from cmdclient import TIME_FACTOR  # noqa: E402
from login_e2e import CONFIG, LOG, ROOT, Gateway, Service, read_log, run  # noqa: E402

BUILD = os.environ.get("QG_BUILD_DIR", "")
# The installed unit starts the service under this name; the desktop
# program looks for it by that name.
SERVICE_NAME = "TvnAuthService"
PIN = login_e2e.PIN

__all__ = ["BUILD", "CONFIG", "LOG", "PIN", "ROOT", "SERVICE_NAME", "Journey", "edit_config", "read_config",
           "read_log", "scaled", "wait_for"]


def scaled(seconds):
    return seconds * TIME_FACTOR


def wait_for(cond, limit, what):
    """cond()'s first true value within limit seconds (stretched by the time
    factor); an AssertionError naming what otherwise."""
    deadline = time.monotonic() + scaled(limit)
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("%s (waited %d s)" % (what, scaled(limit)))
        time.sleep(0.1)


def read_config():
    with open(CONFIG) as f:
        return json.load(f)


def edit_config(change):
    """The service's configuration file changed by change(conf) in place
    (the service stopped: it keeps its own copy while it runs)."""
    conf = read_config()
    change(conf)
    with open(CONFIG, "w") as f:
        json.dump(conf, f, ensure_ascii=False)
    os.chmod(CONFIG, 0o600)


def install():
    """The build tree installed as the product is, plus the software
    security device and its seed library."""
    if os.environ.get("QG_NS_MOUNT") != "1" or os.environ.get("QG_NS_NET") != "1":
        raise AssertionError("the journeys run under testing/nsrun --mount --net")
    run(["ip", "link", "set", "lo", "up"])
    run(["cmake", "--install", BUILD, "--prefix", ROOT])
    if os.environ.get("QG_SOFTSKF"):
        login_e2e.install_soft_device()


class Journey:
    """with Journey("01_first_start") as j: ... ; everything j started is
    ended when the block ends, however it ends."""

    def __init__(self, name):
        self.name = name
        self.dir = os.path.join(BUILD, "journeys", name)
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.work = tempfile.mkdtemp(prefix="journey-")
        os.chmod(self.work, 0o755)
        self.stack = contextlib.ExitStack()
        self.svc = None
        self.service_env = dict(os.environ)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        try:
            self.stack.close()
        finally:
            # The service's log stays beside the screenshots.
            if os.path.exists(LOG):
                shutil.copy(LOG, os.path.join(self.dir, "service-log.txt"))
            shutil.rmtree(self.work, ignore_errors=True)
            self._print_tails()
        return False

    def _print_tails(self, lines=25):
        """The last lines of the programs' logs on stderr: the test runner
        shows them when the journey failed, where its folder is out of reach."""
        for name in ("client-log.txt", "service-log.txt"):
            try:
                with open(os.path.join(self.dir, name), "rb") as f:
                    tail = f.read().decode("utf-8", "replace").splitlines()[-lines:]
            except OSError:
                continue
            sys.stderr.write("--- %s/%s, last lines:\n%s\n" % (self.name, name, "\n".join(tail)))

    def install(self):
        install()

    def gateway(self, scenario=None):
        """The simulated gateway (login_e2e's two TLCP listeners "cert" and
        "pwd" unless scenario says otherwise), its CA trusted by the service."""
        work = tempfile.mkdtemp(dir=self.work)
        gw = Gateway(work, scenario)
        self.stack.callback(gw.stop)
        certs = gw.ready["certs"]
        run(["cp", certs["sm2_ca"], ROOT + "/etc/tvnrootcer.pem"])
        self.service_env["SSL_CERT_FILE"] = certs["sm2_ca"]
        return gw

    def use_soft_device(self, gw):
        """The service's key engine on the software device holding the
        gateway's user pairs under PIN."""
        certs = gw.ready["certs"]
        self.service_env = login_e2e.soft_device_env(self.service_env, os.path.dirname(certs["sm2_client_sign_cert"]),
                                                     certs["sm2_pass"])
        edit_config(login_e2e.use_soft_device)

    def first_start(self):
        """The service's first run on the fresh installation: it writes its
        default configuration; stopped again."""
        self.start_service()
        self.stop_service()

    def start_service(self):
        svc = Service(self.service_env, name=SERVICE_NAME)
        self.svc = svc
        self.stack.callback(svc.stop)
        return svc

    def stop_service(self):
        if self.svc:
            self.svc.stop()
            self.svc = None

    def desktop(self):
        from desktop import Desktop  # the desktop tools only where a desktop is used
        d = Desktop(self.dir)
        self.stack.callback(d.close)
        return d
