"""An IPSec gateway end to end: the installed service logs in by command,
with the certificate on the software security device, to a test gateway in
a second network namespace behind a veth pair.

Runs inside testing/nsrun --mount --net. The gateway hosts the IKE library
as responder and carries ESP with its own codec between the library's
port-4500 socket and a TUN device in front of the protected network
(ipsec_gateway.py). With manual configuration the login is answered after
the security associations are up; ping, a TCP transfer both ways and an
HTTP fetch go through the service's TUN device; ESP with a fault never
reaches the interface; the veth carries nothing but ISAKMP and ESP in UDP;
the logout removes the routes, and the service's security associations and
policies. With mode configuration the gateway's address and DNS server
reach the interface, and its policy for every destination puts the service
in gateway mode: the system default route goes through the tunnel until the
logout puts it back. Dead-peer detection takes the gateway's ESP for a sign
of life: no request while it flows, one once the tunnel is quiet (read from
the capture by the independent decoder). A gateway gone silent is found by dead-peer detection
and logged in again once it answers; a resume after a sleep longer than the
dead-peer time-out logs in again, a shorter one does not."""

import json
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import cmdclient
from cmdclient import TIME_FACTOR, Reply, json_body, request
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
# The address the IKE library hands out by mode configuration, and the DNS
# server the test gateway names with it.
MODE_VIP = "8.0.0.2"
MODE_DNS = "10.78.0.53"
# Dead-peer detection of the silent-gateway case: a request every two
# seconds, the peer given up after two unanswered ones; a sleep longer than
# 2 x 2 s restarts the tunnel.
DPD_INTERVAL, DPD_TIMEOUT = 2, 2
# Dead-peer detection that counts ESP as a sign of life: the gateway is
# asked only after this many seconds without ESP or ISAKMP from it.
QUIET_DPD_INTERVAL = 4
# The busy tunnel's ESP from the gateway: one packet this often, well inside
# the interval (the service's clock of last use counts whole seconds).
BUSY_EVERY = 0.4
DPD_R_U_THERE = 36136
# Where the capture's readiness probe goes (nothing listens there).
CAPTURE_PROBE_PORT = 7414
DECODER = os.path.join(os.path.dirname(SRC), "ike", "tests", "mm_decoder.py")
PRODUCT_GMV1 = 1
# Authentication events of the state pushes.
AS_LOGIN_SUCCESS, AS_AUTO_REAUTH, AS_AUTH_SUCCESS, AS_POLICY_DONE = 0, 11, 17, 18
# System events of the desktop program.
WIN_LOCK, SYS_RESUME = 10, 12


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


def configure(mode_config, dpd):
    with open(CONFIG) as f:
        conf = json.load(f)
    conf["AutoRun"] = False
    conf["svrconf"] = {"defaultSelect": GW_ID, "svrList": [
        {"svr_id": GW_ID, "alias": "ipsec", "protocol": "ipsec", "addrList": [{"ip": GW_VETH, "port": 500}]}]}
    conf["IPSecConf"] = {"modeConf": mode_config, "ikeEncAlg": "sm4",
                         "ManualConf": {"Vnic": {"virtualIp": VIP, "mask": VIP_MASK, "dns": "10.78.0.53"},
                                        "remote-net-list": [PROTECTED_NET]}}
    if dpd:
        conf["IPSecConf"]["ike-config"] = {"dpd-enable": 1, "dpd-interval": dpd[0], "dpd-timeout": dpd[1]}
    use_soft_device(conf)
    with open(CONFIG, "w") as f:
        json.dump(conf, f, ensure_ascii=False)
    os.chmod(CONFIG, 0o600)


class GatewayProcess:
    """ipsec_gateway.py in the gateway's namespace."""

    def __init__(self, d, creds, mode_config, gateway_args=()):
        os.makedirs(d)
        env = dict(os.environ)
        if os.environ.get("QG_IKE_PRELOAD"):
            # the sanitizer build's library in a plain interpreter
            env.update(LD_PRELOAD=os.environ["QG_IKE_PRELOAD"], ASAN_OPTIONS="detect_leaks=0")
        self.proc = subprocess.Popen(in_gateway_ns(
            [sys.executable, os.path.join(SRC, "e2e", "ipsec_gateway.py"), "--lib", os.environ["QG_IKE_LIB"],
             "--dir", d, "--creds", creds, "--local", GW_VETH, "--remote", OUR_VETH]
            # With mode configuration the gateway's policy covers every
            # destination and the one address it hands out.
            + (["--local-net", "0.0.0.0/0", "--remote-net", MODE_VIP + "/32", "--mode-config", MODE_DNS]
               if mode_config else ["--local-net", PROTECTED_NET, "--remote-net", VIRTUAL_NET])
            + ["--tun", "qgipgw0"] + list(gateway_args)), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.events_path = os.path.join(d, "events.jsonl")
        ready = self.reply()
        if not ready.get("ready"):
            raise AssertionError("the test gateway did not start: %r" % ready)
        for cmd in (["ip", "addr", "add", RESOURCE + "/16", "dev", "qgipgw0"], ["ip", "link", "set", "qgipgw0", "up"],
                    ["ip", "route", "add", MODE_VIP if mode_config else VIRTUAL_NET, "dev", "qgipgw0"]):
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

    def silent(self, on):
        """The gateway drops every datagram both ways, or carries them again."""
        for chain in ("INPUT", "OUTPUT"):
            run(in_gateway_ns(["iptables", "-I" if on else "-D", chain, "-p", "udp", "-j", "DROP"]))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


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
        self.proc.stdout.close()


class Capture:
    """tshark on an interface, IPv4 only (no ARP), into a file. Ended on every
    path: a case that fails before stop() leaves no tshark behind (stop is
    also a clean-up and may run twice)."""

    def __init__(self, iface, path):
        self.path = path
        self.proc = subprocess.Popen(["tshark", "-i", iface, "-f", "ip", "-w", path], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        # tshark reports the capture running before it takes the first frame;
        # one deadline for the whole wait.
        end, said = time.monotonic() + 30 * TIME_FACTOR, b""
        while b"Capturing on" not in said and time.monotonic() < end and self.proc.poll() is None:
            if select.select([self.proc.stderr], [], [], 0.2)[0]:
                said += os.read(self.proc.stderr.fileno(), 4096)
        if b"Capturing on" not in said:
            self.end()
            raise AssertionError("tshark did not start capturing: %r" % said)

    def wait_taking(self, src, dst):
        """Until a datagram sent now from src to dst is in the file: tshark
        says it captures a little before frames reach the file, and the
        first main-mode message missed there loses the whole exchange to
        the decoder. One deadline for the whole wait."""
        end = time.monotonic() + 30 * TIME_FACTOR
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.bind((src, 0))
            while time.monotonic() < end:
                probe.sendto(b"capture-probe", (dst, CAPTURE_PROBE_PORT))
                taken = subprocess.run(["tshark", "-r", self.path, "-Y", "udp.dstport == %d" % CAPTURE_PROBE_PORT,
                                        "-T", "fields", "-e", "frame.number"], stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL, text=True).stdout
                if taken.strip():
                    return
                time.sleep(0.2)
        raise AssertionError("the capture on %s took no probe in %d s" % (src, 30 * TIME_FACTOR))

    def end(self):
        """Stops tshark (SIGINT, so that it writes out what it holds; killed
        if it does not end); idempotent."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(30 * TIME_FACTOR)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if not self.proc.stderr.closed:
            self.proc.stderr.close()

    def stop(self):
        """Each frame's number, protocol stack, UDP length and, for the
        first fragments of a datagram, the frame that completes it; after the
        capture ends."""
        self.end()
        # Two passes: a first fragment names the frame that completes it.
        # Its notes (running as root) go to standard error, apart from the frames.
        out = subprocess.run(["tshark", "-2", "-r", self.path, "-T", "fields", "-E", "separator=;", "-e",
                              "frame.number", "-e", "frame.protocols", "-e", "udp.length", "-e", "ip.reassembled_in"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, check=True).stdout
        return [line.split(";") for line in out.splitlines() if line]

    def raw(self):
        with open(self.path, "rb") as f:
            return f.read()


def dpd_requests(pcap, creds, work):
    """The capture times of the dead-peer requests (R-U-THERE) the service
    sent, as the independent decoder reads them: each phase 1 whose main
    mode the capture holds whole, opened with both encryption keys, then
    each informational message from the service under that phase 1's keys.
    A main mode tried again (a new initiator cookie) leaves the one that
    came up to be read. The capture may still be written: a frame cut short
    is left to the next look."""
    rows = subprocess.run(["tshark", "-r", pcap, "-Y", "isakmp", "-T", "fields", "-E", "separator=;", "-e",
                           "frame.time_epoch", "-e", "ip.src", "-e", "udp.dstport", "-e", "udp.payload"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    main_modes, informational, seen = {}, {}, set()
    for line in rows.splitlines():
        when, src, dport, payload = line.split(";")
        data = bytes.fromhex(payload.replace(":", ""))
        if dport == "4500":
            data = data[4:]  # the non-ESP marker
        if len(data) < 28 or data in seen:
            continue  # a resend
        seen.add(data)
        if data[18] == 2:
            main_modes.setdefault(data[:8], []).append(data)
        elif data[18] == 5 and src == OUR_VETH:
            informational.setdefault(data[:8], []).append((float(when), data))
    asked = []
    for cookie, main_mode in main_modes.items():
        sent = informational.get(cookie, [])
        if len(main_mode) < 6 or not sent:
            continue
        folder = tempfile.mkdtemp(dir=work, prefix="dpd-")
        for name, message in zip(["msg%d" % n for n in range(1, 7 + len(sent))], main_mode[:6] + [m for _, m in sent]):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(message)
        decoded = subprocess.run([sys.executable, DECODER, folder, str(PRODUCT_GMV1), creds + "/client_enc.key",
                                  creds + "/enc.key"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if decoded.returncode != 0:
            raise AssertionError("the decoder refused the capture:\n" + decoded.stdout)
        lines = [l for l in decoded.stdout.splitlines() if l.startswith("exchange ")]
        asked += [when for (when, _), line in zip(sent, lines) if line.startswith("exchange 5 dpd %d " % DPD_R_U_THERE)]
    return sorted(asked)


def isakmp_summary(pcap):
    """What the capture holds of ISAKMP, for a failure's message: per
    initiator cookie, its main-mode and informational messages by sender."""
    rows = subprocess.run(["tshark", "-r", pcap, "-Y", "isakmp", "-T", "fields", "-E", "separator=;", "-e",
                           "frame.time_epoch", "-e", "ip.src", "-e", "udp.dstport", "-e", "udp.payload"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    seen = {}
    for line in rows.splitlines():
        when, src, dport, payload = line.split(";")
        data = bytes.fromhex(payload.replace(":", ""))
        if dport == "4500":
            data = data[4:]
        if len(data) < 28:
            continue
        key = (data[:8].hex(), data[18], src)
        first, count = seen.get(key, (float(when), 0))
        seen[key] = (first, count + 1)
    return "; ".join("cookie %s exchange %d from %s: %d since %.1f" % (k[0], k[1], k[2], v[1], v[0])
                     for k, v in sorted(seen.items(), key=lambda kv: kv[1][0]))


def default_routes():
    """The default routes, as their gateway and interface."""
    out = []
    for line in run(["ip", "-4", "route", "show", "default"]).splitlines():
        words = line.split()
        out.append(" ".join(words[i] + " " + words[i + 1] for i in range(len(words) - 1) if words[i] in ("via", "dev")))
    return out


class IPSecEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.environ.get("QG_NS_MOUNT") != "1" or os.environ.get("QG_NS_NET") != "1":
            raise unittest.SkipTest("must run under testing/nsrun --mount --net")
        gateway_namespace(NS, "qgi0", "qgi1", OUR_VETH, GW_VETH)
        run(["cmake", "--install", BUILD, "--prefix", ROOT])
        install_soft_device()
        cls.work = tempfile.mkdtemp()
        cls.creds = credentials(os.path.join(cls.work, "creds"))
        first = Service(dict(os.environ))
        first.stop()
        # The one issuer, for the IKE library and for the key.
        run(["cp", cls.creds + "/root.pem", ROOT + "/etc/certroot.cer"])
        run(["cp", cls.creds + "/root.pem", ROOT + "/etc/tvnrootcer.pem"])

    def start(self, mode_config=False, dpd=None):
        """The test gateway and the service, configured for one case; the
        service's log starts empty."""
        case = tempfile.mkdtemp(dir=self.work, prefix=self._testMethodName + "-")
        self.gw = GatewayProcess(os.path.join(case, "gw"), self.creds, mode_config)
        self.addCleanup(self.gw.stop)
        if os.path.exists(LOG):
            os.unlink(LOG)
        configure(mode_config, dpd)
        env = soft_device_env(dict(os.environ), self.creds, "")
        self.pushes = cmdclient.PushListener(PUSH_PORT)
        self.addCleanup(self.pushes.close)
        # The service's and the IKE library's logs outlive the private root.
        self.addCleanup(subprocess.run, ["cp", "-r", ROOT + "/data", case], check=False)
        self.service = Service(env)
        self.addCleanup(self.service.stop)

    def assertReply(self, outcome, code, status, what):
        self.assertTrue(isinstance(outcome, Reply) and outcome.code == code and outcome.status == status,
                        "%s: %r\n%s" % (what, outcome, read_log()[-4000:]))

    def auth_events(self, until=None, limit=0.5):
        """The gateway's state pushes, as their event numbers: those so far
        (until None), or up to and with the event until, given limit seconds
        in all to arrive."""
        seen = []
        deadline = time.monotonic() + limit
        while until not in seen:
            push = self.pushes.next(max(0.0, deadline - time.monotonic()) if until is not None else limit)
            if push is None:
                return seen
            if push.code == 15:
                body = push.json()
                if body.get("svrid") == GW_ID:
                    seen.append(int(body["authevent"]))
        return seen

    def assertLoggedInAgain(self, seen, what):
        """The gateway went out for automatic re-login and came back: the
        re-login's authentication, policies and login follow the re-login
        event, and the protected network answers again."""
        self.assertIn(AS_AUTO_REAUTH, seen, "%s: %r\n%s" % (what, seen, read_log()[-4000:]))
        after = seen[seen.index(AS_AUTO_REAUTH):]
        self.assertEqual([AS_AUTH_SUCCESS, AS_POLICY_DONE, AS_LOGIN_SUCCESS],
                         [e for e in after if e in (AS_AUTH_SUCCESS, AS_POLICY_DONE, AS_LOGIN_SUCCESS)],
                         "%s: %r\n%s" % (what, seen, read_log()[-4000:]))
        self.assertTrue(wait_until(lambda: self.ping(in_our_ns, VIP, RESOURCE), WAIT), "%s: no answer" % what)

    def system_event(self, event):
        """A system event of the desktop program; the service has acted on
        it when it answers."""
        out = request(99, json_body({"action": "UISystemEventNotify", "event": event}), timeout=LOGIN_WAIT)
        self.assertReply(out, 99, 0, "system event %d" % event)

    def ping(self, ns_cmd, src, dst):
        done = subprocess.run(ns_cmd([sys.executable, os.path.join(SRC, "tunnel", "ping.py"), dst, "56", "3", "0.01",
                                      src]), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return done.stdout.strip() == "pong"

    def transfer(self, server_ns, client_ns, src, dst, port):
        server = subprocess.Popen(server_ns([sys.executable, "-c", ECHO, dst, str(port)]), stdout=subprocess.PIPE,
                                  text=True)
        self.addCleanup(server.stdout.close)
        self.addCleanup(server.kill)
        self.assertEqual("ready", server.stdout.readline().strip())
        done = subprocess.run(client_ns([sys.executable, "-c", CLIENT, src, dst, str(port), str(TRANSFER)]),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=WAIT + 30)
        return done.stdout.strip()

    @staticmethod
    def fetch(path):
        """curl's exit code and the page of the protected network's web server."""
        page = subprocess.run(["curl", "-sS", "--max-time", "20", "--noproxy", "*",
                               "http://%s:%d%s" % (RESOURCE, WEB_PORT, path)],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return page.returncode, page.stdout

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

    def login(self):
        out = login({"SvrId": GW_ID, "AuthType": 1, "IsMaster": True, "PinCode": PIN})
        self.assertReply(out, 99, 0, "IPSec certificate login")

    def logout(self):
        out = request(99, json_body({"action": "TAC_UI_LOGOUT"}), timeout=LOGIN_WAIT)
        self.assertReply(out, 99, 0, "logout")

    def wire_carries_only_ike_and_esp(self, capture, secrets):
        """Every IPv4 frame on the veth is ISAKMP (on port 500, or on 4500
        behind the non-ESP marker), ESP in UDP, a one-byte NAT keep-alive, or
        a first fragment of one of those; both kinds were seen, and no inner
        text crossed in the clear."""
        frames = capture.stop()
        kind_of = {}
        for number, stack, udp_length, _ in frames:
            layers = stack.split(":")
            if "isakmp" in layers:
                kind_of[number] = "isakmp"
            elif layers[-2:] == ["udpencap", "esp"]:
                kind_of[number] = "esp"
            elif layers[-1] == "udpencap" and udp_length == "9":
                kind_of[number] = "keep-alive"
        for number, stack, udp_length, completed_in in frames:
            if number not in kind_of and kind_of.get(completed_in) not in ("isakmp", "esp"):
                self.fail("frame %s is neither ISAKMP nor ESP in UDP: %s (UDP length %s)" % (number, stack, udp_length))
        self.assertEqual({"isakmp", "esp"}, set(kind_of.values()) - {"keep-alive"}, frames[:20])
        raw = capture.raw()
        for text in secrets:
            self.assertNotIn(text.encode(), raw)

    def test_manual_configuration_login_traffic_and_logout(self):
        self.start()
        capture = Capture("qgi0", os.path.join(self.work, "manual.pcap"))
        self.addCleanup(capture.end)
        self.login()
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
        self.assertEqual((0, "protected:/through-esp"), self.fetch("/through-esp"))
        self.faulty_esp_never_arrives()
        stats = self.gw.ask("stats")
        self.assertEqual(0, stats["dropped"], stats)  # every ESP packet of the service opened right
        self.wire_carries_only_ike_and_esp(capture, ["protected:/through-esp", "good-0"])

        self.logout()
        self.assertFalse(self.routes(), "routes left after the logout")
        # The policies leave the policy manager; the last logout releases the
        # IKE driver, which empties its SA and policy tables.
        self.assertIn("PolicyManager remove all [%s:500] policy!" % GW_VETH, read_log())
        self.assertTrue(wait_until(lambda: "IkeMgr release begin!" in read_log(), WAIT), read_log()[-3000:])


    def test_mode_configuration_in_gateway_mode(self):
        # The system's own default route, which gateway mode takes over.
        run(["ip", "route", "add", "default", "via", GW_VETH])
        self.addCleanup(subprocess.run, ["ip", "route", "del", "default"], check=False)
        system_default = default_routes()
        self.start(mode_config=True)
        self.login()
        events = self.auth_events()
        self.assertEqual([AS_AUTH_SUCCESS, AS_POLICY_DONE, AS_LOGIN_SUCCESS],
                         [e for e in events if e in (AS_AUTH_SUCCESS, AS_POLICY_DONE, AS_LOGIN_SUCCESS)], events)
        # The address and DNS server the gateway handed out are the interface's.
        addresses = run(["ip", "-o", "-4", "addr", "show"])
        self.assertRegex(addresses, r"tun\S*\s+inet %s/24 " % MODE_VIP.replace(".", r"\."))
        with open(CONFIG) as f:
            self.assertEqual(MODE_DNS, json.load(f)["defaultVNIC"]["vnic_dns"])
        # Gateway mode: every destination goes through the interface.
        routes = default_routes()
        self.assertTrue(routes and all(r.startswith("dev tun") or " dev tun" in r for r in routes), routes)
        self.assertTrue(wait_until(lambda: self.ping(in_our_ns, MODE_VIP, RESOURCE), WAIT), "no answer through ESP")
        web = WebServer()
        self.addCleanup(web.stop)
        self.assertEqual((0, "protected:/gateway-mode"), self.fetch("/gateway-mode"))

        self.logout()
        self.assertEqual(system_default, default_routes(), "the system default route was not put back")

    def test_dead_peer_requests_only_on_an_idle_tunnel(self):
        """ESP from the gateway is as good a sign of life as an ISAKMP
        message: over several intervals of it the service asks nothing; once
        the tunnel is quiet it asks, and the gateway's answer keeps the
        tunnel."""
        self.start(dpd=(QUIET_DPD_INTERVAL, DPD_TIMEOUT))
        capture = Capture("qgi0", os.path.join(self.work, "dpd.pcap"))
        self.addCleanup(capture.end)
        capture.wait_taking(OUR_VETH, GW_VETH)
        self.login()
        self.auth_events()
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((VIP, ESP_PORT))
        sock.settimeout(WAIT)
        self.addCleanup(sock.close)

        def carry(n):
            """One inner packet sealed by the gateway, read back on the
            virtual address: it crossed as ESP the service opened."""
            text = b"busy-%d" % n
            self.assertEqual({"sent": True}, self.gw.ask("send " + udp_packet(RESOURCE, VIP, 40000, ESP_PORT,
                                                                               text).hex()))
            self.assertEqual(text, sock.recv(2048))

        carry(0)
        busy_from = time.time()
        n = 0
        while time.time() < busy_from + 3 * QUIET_DPD_INTERVAL:
            n += 1
            carry(n)
            time.sleep(BUSY_EVERY)
        busy_until = time.time()
        creds = self.creds

        def asked(after):
            return [t for t in dpd_requests(capture.path, creds, self.work) if t > after]
        # Requests the busy span could hold have reached the capture by now.
        self.assertTrue(wait_until(lambda: asked(busy_until), QUIET_DPD_INTERVAL * 3),
                        "no request once the tunnel was quiet (busy %.1f to %.1f): %s\n%s"
                        % (busy_from, busy_until, isakmp_summary(capture.path), read_log()[-3000:]))
        busy = [t for t in asked(busy_from) if t <= busy_until]
        self.assertEqual([], busy, "requests while ESP from the gateway came every %.1f s (%d packets, %.1f s)"
                         % (BUSY_EVERY, n, busy_until - busy_from))
        # The gateway answered: the tunnel stays, nothing logged in again.
        self.assertNotIn(AS_AUTO_REAUTH, self.auth_events())
        self.assertNotRegex(read_log(), r":\[49\]", "dead-peer detection gave the gateway up")
        carry(n + 1)
        self.logout()

    def test_silent_gateway_and_long_sleep_log_in_again(self):
        self.start(dpd=(DPD_INTERVAL, DPD_TIMEOUT))
        self.login()
        self.auth_events()
        self.assertTrue(wait_until(lambda: self.ping(in_our_ns, VIP, RESOURCE), WAIT), "no answer through ESP")

        # The gateway goes silent: dead-peer detection gives the tunnel up,
        # and the gateway is logged out for automatic re-login.
        self.gw.silent(True)
        seen = self.auth_events(until=AS_AUTO_REAUTH, limit=WAIT)
        self.assertIn(AS_AUTO_REAUTH, seen, read_log()[-4000:])
        self.assertRegex(read_log(), r":\[49\]", "no dead-peer detection")
        self.assertIn("ForceExit for 隧道重连失败", read_log())
        # Back: the re-login that was retrying reaches it.
        self.gw.silent(False)
        self.assertLoggedInAgain(seen + self.auth_events(until=AS_LOGIN_SUCCESS, limit=LOGIN_WAIT + WAIT),
                                 "the gateway back")

        # A sleep shorter than the dead-peer time-out, with the routes in
        # place, keeps the tunnel; the service decides while the command waits.
        restarts = "restart negotiation now"
        self.system_event(WIN_LOCK)
        self.system_event(SYS_RESUME)
        self.assertNotIn(restarts, read_log())
        # A longer one restarts it (code 1010) and logs in again.
        self.system_event(WIN_LOCK)
        time.sleep(DPD_INTERVAL * DPD_TIMEOUT + 1.5)
        self.system_event(SYS_RESUME)
        self.assertIn(restarts, read_log())
        self.assertLoggedInAgain(self.auth_events(until=AS_LOGIN_SUCCESS, limit=LOGIN_WAIT + WAIT), "the resume")
        self.logout()


if __name__ == "__main__":
    unittest.main(verbosity=2)
