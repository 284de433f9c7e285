"""An IPSec gateway end to end: the installed service logs in by command,
with the certificate on the software security device, to a test gateway in
a second network namespace behind a veth pair.

Runs inside testing/nsrun --mount --net. The gateway hosts the IKE library
as responder and carries ESP with its own codec between the library's
port-4500 socket and a TUN device in front of the protected network
(ipsec_gateway.py). With manual configuration the login is answered after
the security associations are up; ping, a TCP transfer both ways and an
HTTP fetch go through the service's TUN device; ESP with a fault never
reaches the interface; the logout removes the routes, and the service's
security associations and policies."""

import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

import cmdclient
from cmdclient import Reply, json_body, request
from login_e2e import (BUILD, CONFIG, LOG, LOGIN_WAIT, PIN, ROOT, SRC, Service, install_soft_device, login,
                       read_log, run, soft_device_env, use_soft_device, wait_until)
from tunnel_e2e import CLIENT, ECHO, WAIT, gateway_namespace

sys.path.insert(0, os.path.join(SRC, "tunnel"))
from ping import checksum  # noqa: E402

NS = "qgipsecgw"
OUR_VETH = "192.168.89.2"
GW_VETH = "192.168.89.1"
VIP = "10.88.0.5"
VIP_MASK = "255.255.255.0"
VIRTUAL_NET = "10.88.0.0/24"
PROTECTED_NET = "10.78.0.0/16"
RESOURCE = "10.78.0.1"
GW_ID = "gw-ipsec"
PUSH_PORT = 10315
OUT_PORT = 7411
IN_PORT = 7412
WEB_PORT = 8088
ESP_PORT = 7413
TRANSFER = 256 * 1024


def in_gateway_ns(cmd):
    return ["ip", "netns", "exec", NS] + cmd


def in_our_ns(cmd):
    return cmd


def credentials(d):
    """One SM2 root, and signing and encryption pairs under it for the
    gateway (sign, enc: one subject) and for the device (client_sign,
    client_enc), with plain key files. Each side checks its own
    certificates and the peer's against the root."""
    os.makedirs(d)
    run(["openssl", "genpkey", "-algorithm", "SM2", "-out", d + "/root.key"])
    run(["openssl", "req", "-new", "-x509", "-key", d + "/root.key", "-sm3", "-days", "30", "-subj",
         "/O=QG test/CN=QG IPSec Root", "-out", d + "/root.pem"])
    for name, subject in (("sign", "gateway"), ("enc", "gateway"), ("client_sign", "user"), ("client_enc", "user")):
        stem = os.path.join(d, name)
        run(["openssl", "genpkey", "-algorithm", "SM2", "-out", stem + ".key"])
        run(["openssl", "req", "-new", "-key", stem + ".key", "-sm3", "-subj", "/O=QG test/CN=qg-ipsec-" + subject,
             "-out", stem + ".csr"])
        run(["openssl", "x509", "-req", "-in", stem + ".csr", "-CA", d + "/root.pem", "-CAkey", d + "/root.key",
             "-CAcreateserial", "-sm3", "-days", "30", "-out", stem + ".pem"])
    return d


def configure():
    with open(CONFIG) as f:
        conf = json.load(f)
    conf["AutoRun"] = False
    conf["svrconf"] = {"defaultSelect": GW_ID, "svrList": [
        {"svr_id": GW_ID, "alias": "ipsec", "protocol": "ipsec", "addrList": [{"ip": GW_VETH, "port": 500}]}]}
    conf["IPSecConf"] = {"modeConf": False, "ikeEncAlg": "sm4",
                         "ManualConf": {"Vnic": {"virtualIp": VIP, "mask": VIP_MASK, "dns": "10.78.0.53"},
                                        "remote-net-list": [PROTECTED_NET]}}
    use_soft_device(conf)
    with open(CONFIG, "w") as f:
        json.dump(conf, f, ensure_ascii=False)
    os.chmod(CONFIG, 0o600)


class GatewayProcess:
    """ipsec_gateway.py in the gateway's namespace."""

    def __init__(self, work, creds):
        d = os.path.join(work, "gw")
        os.makedirs(d)
        env = dict(os.environ)
        if os.environ.get("QG_IKE_PRELOAD"):
            # the sanitizer build's library in a plain interpreter
            env.update(LD_PRELOAD=os.environ["QG_IKE_PRELOAD"], ASAN_OPTIONS="detect_leaks=0")
        self.proc = subprocess.Popen(in_gateway_ns(
            [sys.executable, os.path.join(SRC, "e2e", "ipsec_gateway.py"), "--lib", os.environ["QG_IKE_LIB"],
             "--dir", d, "--creds", creds, "--local", GW_VETH, "--remote", OUR_VETH, "--local-net", PROTECTED_NET,
             "--remote-net", VIRTUAL_NET, "--tun", "qgipgw0"]), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            text=True, env=env)
        self.events_path = os.path.join(d, "events.jsonl")
        ready = self.reply()
        if not ready.get("ready"):
            raise AssertionError("the test gateway did not start: %r" % ready)
        for cmd in (["ip", "addr", "add", RESOURCE + "/16", "dev", "qgipgw0"], ["ip", "link", "set", "qgipgw0", "up"],
                    ["ip", "route", "add", VIRTUAL_NET, "dev", "qgipgw0"]):
            run(in_gateway_ns(cmd))

    def reply(self):
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("the test gateway ended")
        return json.loads(line)

    def ask(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.reply()

    def events(self, kind):
        try:
            with open(self.events_path) as f:
                return [r for r in map(json.loads, f) if r["event"] == kind]
        except FileNotFoundError:
            return []

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def udp_packet(src, dst, sport, dport, payload):
    """An IPv4 UDP datagram (no UDP checksum, as IPv4 allows)."""
    udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    head = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0x1234, 0, 64, 17, 0, socket.inet_aton(src),
                       socket.inet_aton(dst))
    return head[:10] + struct.pack("!H", checksum(head)) + head[12:] + udp


class WebServer:
    """A page on the protected network's host, in the gateway's namespace."""

    SCRIPT = ("import http.server, sys\n"
              "class H(http.server.BaseHTTPRequestHandler):\n"
              "    def do_GET(self):\n"
              "        body = ('protected:' + self.path).encode()\n"
              "        self.send_response(200)\n"
              "        self.send_header('Content-Length', str(len(body)))\n"
              "        self.end_headers()\n"
              "        self.wfile.write(body)\n"
              "s = http.server.HTTPServer((sys.argv[1], int(sys.argv[2])), H)\n"
              "print('ready', flush=True)\n"
              "s.serve_forever()\n")

    def __init__(self):
        self.proc = subprocess.Popen(in_gateway_ns([sys.executable, "-c", self.SCRIPT, RESOURCE, str(WEB_PORT)]),
                                     stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise AssertionError("the web server did not start")

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class IPSecEndToEnd(unittest.TestCase):
    def setUp(self):
        if os.environ.get("QG_NS_MOUNT") != "1" or os.environ.get("QG_NS_NET") != "1":
            self.skipTest("must run under testing/nsrun --mount --net")
        gateway_namespace(NS, "qgi0", "qgi1", OUR_VETH, GW_VETH)
        run(["cmake", "--install", BUILD, "--prefix", ROOT])
        install_soft_device()
        self.work = tempfile.mkdtemp()
        creds = credentials(os.path.join(self.work, "creds"))
        self.gw = GatewayProcess(self.work, creds)
        self.addCleanup(self.gw.stop)
        first = Service(dict(os.environ))
        first.stop()
        os.unlink(LOG)
        # The one issuer, for the IKE library and for the key.
        run(["cp", creds + "/root.pem", ROOT + "/etc/certroot.cer"])
        run(["cp", creds + "/root.pem", ROOT + "/etc/tvnrootcer.pem"])
        configure()
        env = soft_device_env(dict(os.environ), creds, "")
        self.pushes = cmdclient.PushListener(PUSH_PORT)
        self.addCleanup(self.pushes.close)
        # The service's and the IKE library's logs outlive the private root.
        self.addCleanup(subprocess.run, ["cp", "-r", ROOT + "/data", self.work], check=False)
        self.service = Service(env)
        self.addCleanup(self.service.stop)

    def assertReply(self, outcome, code, status, what):
        self.assertTrue(isinstance(outcome, Reply) and outcome.code == code and outcome.status == status,
                        "%s: %r\n%s" % (what, outcome, read_log()[-4000:]))

    def auth_events(self):
        """The gateway's state pushes so far, as their event numbers."""
        seen = []
        while True:
            push = self.pushes.next(0.5)
            if push is None:
                return seen
            if push.code == 15:
                body = push.json()
                if body.get("svrid") == GW_ID:
                    seen.append(int(body["authevent"]))

    def ping(self, ns_cmd, src, dst):
        done = subprocess.run(ns_cmd([sys.executable, os.path.join(SRC, "tunnel", "ping.py"), dst, "56", "3", "0.01",
                                      src]), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return done.stdout.strip() == "pong"

    def transfer(self, server_ns, client_ns, src, dst, port):
        server = subprocess.Popen(server_ns([sys.executable, "-c", ECHO, dst, str(port)]), stdout=subprocess.PIPE,
                                  text=True)
        self.addCleanup(server.kill)
        self.assertEqual("ready", server.stdout.readline().strip())
        done = subprocess.run(client_ns([sys.executable, "-c", CLIENT, src, dst, str(port), str(TRANSFER)]),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=WAIT + 30)
        return done.stdout.strip()

    def routes(self):
        return [l for l in run(["ip", "-4", "route", "show"]).splitlines()
                if l.startswith(PROTECTED_NET) and " dev tun" in l]

    def faulty_esp_never_arrives(self):
        """Packets under an unknown SPI, with a flipped ICV byte, with a pad
        length past the payload, and a replayed capture, each followed by a
        good one: the socket on the virtual address gets only the good ones,
        in order (ESP is opened in arrival order)."""
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((VIP, ESP_PORT))
        sock.settimeout(WAIT)
        self.addCleanup(sock.close)

        def packet(text):
            return udp_packet(RESOURCE, VIP, 40000, ESP_PORT, text.encode()).hex()
        self.assertEqual({"sent": True}, self.gw.ask("send " + packet("good-0")))
        self.assertEqual(b"good-0", sock.recv(2048))
        cases = [("replay", "replay"), ("unknown SPI", "forge spi " + packet("bad-spi")),
                 ("flipped ICV", "forge icv " + packet("bad-icv")), ("pad too long", "forge pad " + packet("bad-pad"))]
        for i, (name, command) in enumerate(cases, 1):
            with self.subTest(fault=name):
                self.assertEqual({"sent": True}, self.gw.ask(command))
                self.assertEqual({"sent": True}, self.gw.ask("send " + packet("good-%d" % i)))
                self.assertEqual(b"good-%d" % i, sock.recv(2048))

    def test_manual_configuration_login_traffic_and_logout(self):
        out = login({"SvrId": GW_ID, "AuthType": 1, "IsMaster": True, "PinCode": PIN})
        self.assertReply(out, 99, 0, "IPSec certificate login")
        events = self.auth_events()
        # Authentication, policies and login, in that order, before the answer.
        self.assertEqual([17, 18, 0], [e for e in events if e in (17, 18, 0)], events)
        self.assertTrue(self.routes(), "no route of the remote network:\n%s" % run(["ip", "route"]))
        self.assertIn(VIP + "/24", run(["ip", "-o", "-4", "addr", "show"]))
        installed = self.gw.ask("stats")
        self.assertEqual((1, True), (installed["inbound_sas"], installed["outbound_sa"]), installed)

        self.assertTrue(wait_until(lambda: self.ping(in_our_ns, VIP, RESOURCE), WAIT), "no answer through ESP")
        self.assertTrue(self.ping(in_gateway_ns, RESOURCE, VIP), "no answer from the virtual address")
        self.assertEqual("echoed %d True" % TRANSFER, self.transfer(in_gateway_ns, in_our_ns, VIP, RESOURCE, OUT_PORT))
        self.assertEqual("echoed %d True" % TRANSFER, self.transfer(in_our_ns, in_gateway_ns, RESOURCE, VIP, IN_PORT))
        web = WebServer()
        self.addCleanup(web.stop)
        page = subprocess.run(["curl", "-sS", "--max-time", "20", "--noproxy", "*",
                               "http://%s:%d/through-esp" % (RESOURCE, WEB_PORT)],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual((0, "protected:/through-esp"), (page.returncode, page.stdout))
        self.faulty_esp_never_arrives()
        stats = self.gw.ask("stats")
        self.assertEqual(0, stats["dropped"], stats)  # every ESP packet of the service opened right

        out = request(99, json_body({"action": "TAC_UI_LOGOUT"}), timeout=LOGIN_WAIT)
        self.assertReply(out, 99, 0, "logout")
        self.assertFalse(self.routes(), "routes left after the logout")
        # The policies leave the policy manager; the last logout releases the
        # IKE driver, which empties its SA and policy tables.
        self.assertIn("PolicyManager remove all [%s:500] policy!" % GW_VETH, read_log())
        self.assertTrue(wait_until(lambda: "IkeMgr release begin!" in read_log(), WAIT), read_log()[-3000:])


if __name__ == "__main__":
    unittest.main(verbosity=2)
