"""The SSL tunnel end to end: the installed service logs in by command to a
simulated gateway in a second network namespace, behind a veth pair, that
hands the tunnel's packets to a TUN device of its own.

Runs inside testing/nsrun --mount --net. The gateway's downloads give the
session a virtual address and one tunnel rule; ping and TCP go both ways
through the service's TUN device; the rule's route is on the interface while
logged in and gone after the logout; the gateway closes the first tunnel
connection in the middle of a transfer, and the traffic resumes over the
tunnel the service builds again.

The same downloads give one application rule for a protected web server
behind the gateway: curl through the service's SOCKS proxy and plain curl
captured by the service's iptables rules reach it through the gateway's
application tunnel, an address next to it that no rule covers is refused
both ways, and after the logout the capture rules are gone and the same
requests go direct (and are refused) again."""

import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

import cmdclient
from cmdclient import Reply, json_body, request
from login_e2e import BUILD, CONFIG, LOG, LOGIN_WAIT, ROOT, SRC, Gateway, Service, login, read_log, run, wait_until

NS = "qge2egw"
GW_VETH = "192.168.88.1"
OUR_VETH = "192.168.88.2"
VIP = "10.77.0.2"
# Behind the gateway: its TUN device's address and the tunnel rule's network.
GW_TUN = "10.77.0.1/16"
RESOURCE = "10.78.0.1"
RULE_NET, RULE_MASK = "10.78.0.0", "255.255.0.0"
# The name server the gateway gives the virtual interface.
TUNNEL_DNS = "10.78.0.53"
# The protected web server: the gateway stands for it with its HTTP target.
# Its neighbour, covered by no rule, is the gateway's too; both addresses
# exist in the gateway's namespace with nothing listening on port 80, so a
# request that goes direct is refused.
PROTECTED = "10.79.0.80"
UNCOVERED = "10.79.0.81"
WEB_PORT = 80
SOCKS_PORT = 11080
NETINFO_HASH = "e2e-netinfo-1"
VNIC_HASH = "e2e-vnic-1"
PASSWORD = "e2e-tunnel-8842"
GW_ID = "gw-tun"
OUT_PORT = 7401
IN_PORT = 7402
SINK_PORT = 7403
# The speed-test rule: the status names its address as the tunnel's speed test.
SPEED_IP = "10.78.0.99"
SPEED_PORT = 8099
# One-way transfers and a large proxied request: far more bytes one way than
# the acknowledgements and the answer the other way.
ONE_WAY = 200 * 1024
PADDED_HEADER = 16000
# Enough packets that the gateway's cut lands inside the transfer.
TRANSFER = 400 * 1024
CUT_AFTER = 60
WAIT = 60
# A whole transfer, the tunnel's rebuild after the cut included: generous,
# since a loaded machine running the sanitized service rebuilds it slowly.
TRANSFER_WAIT = 240 * cmdclient.TIME_FACTOR
# The peers' socket time-outs: a stall this long is a fault, but on a loaded
# machine the tunnel's rebuild after the cut, and TCP's backed-off
# retransmission after it, take longer.
SOCKET_WAIT = WAIT * cmdclient.TIME_FACTOR


def in_gateway_ns(cmd):
    return ["ip", "netns", "exec", NS] + cmd


def in_our_ns(cmd):
    return cmd


class FarGateway(Gateway):
    """The simulated gateway in its own namespace: a TLCP listener on the
    veth address, the tunnel's packets to and from its TUN device."""

    def __init__(self, work):
        netinfo = {"netinfos": [{"gateways": [{"apps": [
            {"proxy_type": 3, "id": "t1", "ip": RULE_NET, "mask": RULE_MASK, "protocol": 255},
            {"proxy_type": 1, "id": "web", "ip": PROTECTED, "mask": "255.255.255.255", "protocol": 6,
             "port_start": WEB_PORT, "port_end": WEB_PORT},
            {"proxy_type": 3, "id": "speed", "name": "quillgate_default_speedstest", "ip": SPEED_IP,
             "mask": "255.255.255.255", "protocol": 6, "port_start": SPEED_PORT, "port_end": SPEED_PORT}]}]}]}
        web = {"%s:%d" % (a, WEB_PORT): "http" for a in (PROTECTED, UNCOVERED)}
        # With hashes: a client that sends them back is told "unchanged".
        scenario = {
            "listeners": [{"name": "pwd", "transport": "tlcp", "host": GW_VETH, "tlcp": {"client_cert": "none"}}],
            "tun": {"name": "qggw0", "address": GW_TUN},
            "domains": {"1": {"password": PASSWORD},
                        "2": {"policies": {"2": {"netinfo": netinfo, "hash": NETINFO_HASH},
                                           "6": {"vnic": {"ip": VIP, "mask": "255.255.255.0", "DNS": TUNNEL_DNS},
                                                 "hash": VNIC_HASH}}},
                        "3": {"map": web},
                        # The first tunnel connection ends in the middle of
                        # the traffic; the next ones stay.
                        "6": [{"close_after_packets": CUT_AFTER}] + [{}] * 8},
        }
        super().__init__(work, scenario, in_gateway_ns)
        # The resource the rule covers, on the gateway's side of its device.
        run(in_gateway_ns(["ip", "addr", "add", RESOURCE + "/16", "dev", "qggw0"]))

    def tunnel_connections(self):
        return self.records_text().count('"domain_name": "vnic_proxy"')


def gateway_namespace(ns, ours, theirs, our_addr, gw_addr, gw_commands=()):
    """A second network namespace for a gateway, joined by the veth pair
    ours-theirs (/24 addresses); gw_commands run in it afterwards."""
    run(["ip", "link", "set", "lo", "up"])
    # The namespace's name lives under /run, private to this mount namespace.
    run(["mount", "-t", "tmpfs", "none", "/run"])
    run(["ip", "netns", "add", ns])
    run(["ip", "link", "add", ours, "type", "veth", "peer", "name", theirs])
    run(["ip", "link", "set", theirs, "netns", ns])
    run(["ip", "addr", "add", our_addr + "/24", "dev", ours])
    run(["ip", "link", "set", ours, "up"])
    for cmd in [["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", gw_addr + "/24", "dev", theirs],
                ["ip", "link", "set", theirs, "up"]] + list(gw_commands):
        run(["ip", "netns", "exec", ns] + cmd)


def join_namespaces():
    gateway_namespace(NS, "qge0", "qge1", OUR_VETH, GW_VETH,
                      [["ip", "addr", "add", PROTECTED + "/32", "dev", "lo"],
                       ["ip", "addr", "add", UNCOVERED + "/32", "dev", "lo"]])
    # Direct requests for the web servers' network go to the gateway's host.
    run(["ip", "route", "add", PROTECTED.rsplit(".", 2)[0] + ".0.0/16", "via", GW_VETH])


def configure(port):
    with open(CONFIG) as f:
        conf = json.load(f)
    conf["AutoRun"] = False
    conf["svrconf"] = {"defaultSelect": GW_ID, "svrList": [
        {"svr_id": GW_ID, "alias": "tun", "protocol": "ssl", "addrList": [{"ip": GW_VETH, "port": port}]}]}
    conf["localproxy"]["socksproxy"] = True
    conf["localproxy"]["socksproxy_port"] = SOCKS_PORT
    with open(CONFIG, "w") as f:
        json.dump(conf, f, ensure_ascii=False)
    os.chmod(CONFIG, 0o600)


# An echo server: each connection gets back what it sends, until it closes.
ECHO = """
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(4)
s.settimeout(%d)
print("ready", flush=True)
c, _ = s.accept()
c.settimeout(%d)
while True:
    d = c.recv(65536)
    if not d:
        break
    c.sendall(d)
""" % (SOCKET_WAIT, SOCKET_WAIT)

# A client that sends n bytes from its source address and prints how many
# came back (the whole transfer bounded by the socket time-outs).
CLIENT = """
import socket, sys, threading
src, dst, port, n = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
c = socket.socket()
c.settimeout(%d)
c.bind((src, 0))
c.connect((dst, port))
data = bytes(i & 0xFF for i in range(n))
t = threading.Thread(target=c.sendall, args=(data,))
t.start()
got = b""
while len(got) < n:
    d = c.recv(65536)
    if not d:
        break
    got += d
t.join()
print("echoed %%d %%s" %% (len(got), got == data))
""" % SOCKET_WAIT


# A sink: takes one connection and reads it to its end, sending nothing.
SINK = """
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(4)
s.settimeout(%d)
print("ready", flush=True)
c, _ = s.accept()
c.settimeout(%d)
n = 0
while True:
    d = c.recv(65536)
    if not d:
        break
    n += len(d)
print("sunk %%d" %% n, flush=True)
""" % (SOCKET_WAIT, SOCKET_WAIT)

# A sender of n bytes from its source address that then closes its side.
SEND = """
import socket, sys
src, dst, port, n = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
c = socket.socket()
c.settimeout(%d)
c.bind((src, 0))
c.connect((dst, port))
c.sendall(bytes(n))
c.shutdown(socket.SHUT_WR)
c.recv(1)
print("sent %%d" %% n)
""" % SOCKET_WAIT


class TunnelEndToEnd(unittest.TestCase):
    def setUp(self):
        if os.environ.get("QG_NS_MOUNT") != "1" or os.environ.get("QG_NS_NET") != "1":
            self.skipTest("must run under testing/nsrun --mount --net")
        join_namespaces()
        run(["cmake", "--install", BUILD, "--prefix", ROOT])
        self.work = tempfile.mkdtemp()
        self.gw = FarGateway(self.work)
        self.addCleanup(self.gw.stop)
        certs = self.gw.ready["certs"]
        first = Service(dict(os.environ))
        first.stop()
        os.unlink(LOG)
        configure(self.gw.ready["listeners"]["pwd"]["port"])
        # A resolvectl that records its arguments, first in the service's
        # path: the name server must reach it as one argument of its own.
        bin_dir = os.path.join(self.work, "bin")
        os.mkdir(bin_dir)
        self.dns_record = os.path.join(self.work, "resolvectl.args")
        with open(os.path.join(bin_dir, "resolvectl"), "w") as f:
            f.write('#!/bin/sh\nfor a in "$@"; do printf \'[%%s]\' "$a"; done >> %s\necho >> %s\n'
                    % (self.dns_record, self.dns_record))
        os.chmod(os.path.join(bin_dir, "resolvectl"), 0o755)
        path = bin_dir + ":" + os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")
        self.service_env = dict(os.environ, SSL_CERT_FILE=certs["sm2_ca"], PATH=path)
        self.service = Service(self.service_env)
        self.addCleanup(self.service.stop)

    def assertReply(self, outcome, code, status, what):
        self.assertTrue(isinstance(outcome, Reply) and outcome.code == code and outcome.status == status,
                        "%s: %r\n%s" % (what, outcome, read_log()[-3000:]))

    def echo_server(self, ns_cmd, addr, port):
        proc = subprocess.Popen(ns_cmd([sys.executable, "-c", ECHO, addr, str(port)]), stdout=subprocess.PIPE,
                                text=True)
        self.addCleanup(proc.kill)
        self.assertEqual("ready", proc.stdout.readline().strip())
        return proc

    def transfer(self, ns_cmd, src, dst, port, n):
        done = subprocess.run(ns_cmd([sys.executable, "-c", CLIENT, src, dst, str(port), str(n)]),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=TRANSFER_WAIT)
        return done.stdout.strip()

    def ping(self, ns_cmd=in_our_ns, src=VIP, dst=RESOURCE):
        done = subprocess.run(ns_cmd([sys.executable, os.path.join(SRC, "tunnel", "ping.py"), dst, "56", "3", "0.01",
                                      src]), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return done.stdout.strip()

    def pongs(self, ns_cmd=in_our_ns, src=VIP, dst=RESOURCE):
        """A round of pings answered within WAIT: the service builds its
        tunnel after the login's answer (and again after a cut), and a
        round sent before it is up is lost."""
        return wait_until(lambda: self.ping(ns_cmd, src, dst) == "pong", WAIT)

    def rule_routes(self):
        return [l for l in run(["ip", "-4", "route", "show"]).splitlines()
                if l.startswith(RULE_NET + "/16") and " dev tun" in l]

    def fetch(self, how, addr):
        """curl of the web page at addr: through the SOCKS proxy, or plain
        (the capture rules decide where it goes)."""
        via = ["--socks5", "127.0.0.1:%d" % SOCKS_PORT] if how == "socks" else ["--noproxy", "*"]
        done = subprocess.run(["curl", "-sS", "--max-time", "20"] + via + ["http://%s:%d/e2e-web" % (addr, WEB_PORT)],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return done.returncode, done.stdout

    def app_tunnel_requests(self):
        return [(m["host"], m["port"]) for m in self.gw.messages() if m["kind"] == "app_tunnel_request"]

    @staticmethod
    def capture_rules():
        """The web servers' lines in the capture chain and in socks.cfg."""
        lines = run(["iptables-save", "-t", "nat"]).splitlines()
        try:
            with open(ROOT + "/etc/socks.cfg") as f:
                lines += f.read().splitlines()
        except FileNotFoundError:
            pass
        return [l for l in lines if PROTECTED in l or UNCOVERED in l]

    def web_through_the_rules(self, logged_in):
        """While logged in, the rule's address is reached through the
        gateway both ways; its neighbour, and after the logout both, go
        direct and are refused."""
        rows = (("socks", PROTECTED, logged_in), ("capture", PROTECTED, logged_in),
                ("socks", UNCOVERED, False), ("capture", UNCOVERED, False))
        asked = len(self.app_tunnel_requests())
        for how, addr, through in rows:
            with self.subTest(how=how, addr=addr, logged_in=logged_in):
                code, out = self.fetch(how, addr)
                if through:
                    self.assertEqual(0, code, out)
                    self.assertIn("/e2e-web", out)
                else:
                    self.assertNotEqual(0, code, out)
                    self.assertNotIn("/e2e-web", out)
        # Only the rule's address was asked of the gateway, once a way.
        self.assertEqual([(PROTECTED, WEB_PORT)] * (2 if logged_in else 0), self.app_tunnel_requests()[asked:])

    def test_traffic_both_ways_through_the_tunnel(self):
        out = login({"SvrId": GW_ID, "AuthType": 2, "UserName": "alice", "PassWord": PASSWORD})
        self.assertReply(out, 99, 0, "password login")
        self.assertTrue(wait_until(lambda: self.rule_routes(), WAIT),
                        "no route of the rule on the interface:\n%s" % run(["ip", "route"]))
        self.assertIn(VIP + "/24", run(["ip", "-o", "-4", "addr", "show"]))
        self.assertTrue(self.pongs(), "no answer through the tunnel")
        dev = run(["ip", "-o", "-4", "addr", "show", "to", VIP]).split()[1]
        self.assertTrue(wait_until(lambda: os.path.exists(self.dns_record), WAIT), "resolvectl was not run")
        with open(self.dns_record) as f:
            self.assertIn("[dns][%s][%s]" % (dev, TUNNEL_DNS), f.read().splitlines())

        # The application rule: a capture redirect and a socks.cfg line for
        # the protected address, nothing for its neighbour.
        self.assertTrue(wait_until(lambda: len(self.capture_rules()) == 2, WAIT),
                        "capture rules: %r" % self.capture_rules())
        rules = self.capture_rules()
        self.assertTrue(any(l.startswith("-A ") and "-d %s/32" % PROTECTED in l and "--dport %d" % WEB_PORT in l
                            and "DNAT" in l for l in rules), rules)
        self.assertTrue(any(l.split()[2:] == [PROTECTED, "255.255.255.255", str(WEB_PORT), str(WEB_PORT)]
                            for l in rules), rules)
        self.web_through_the_rules(True)

        # Out: to the resource behind the gateway. The gateway closes the
        # first tunnel connection after its first packets; the transfer
        # completes over the next one.
        self.echo_server(in_gateway_ns, RESOURCE, OUT_PORT)
        self.assertEqual("echoed %d True" % TRANSFER, self.transfer(in_our_ns, VIP, RESOURCE, OUT_PORT, TRANSFER))
        self.assertGreaterEqual(self.gw.tunnel_connections(), 2, "the gateway did not cut the first tunnel")
        self.assertTrue(self.pongs(), "no answer through the tunnel after the cut")

        # In: from the resource to the virtual address.
        self.assertTrue(self.pongs(in_gateway_ns, RESOURCE, VIP), "no answer from the virtual address")
        self.echo_server(in_our_ns, VIP, IN_PORT)
        self.assertEqual("echoed %d True" % TRANSFER,
                         self.transfer(in_gateway_ns, RESOURCE, VIP, IN_PORT, TRANSFER))

        self.status_figures_follow_the_traffic()

        out = request(99, json_body({"action": "TAC_UI_LOGOUT"}), timeout=LOGIN_WAIT)
        self.assertReply(out, 99, 0, "logout")
        self.assertTrue(wait_until(lambda: not self.rule_routes(), WAIT), "routes left: %r" % self.rule_routes())
        self.assertTrue(wait_until(lambda: not self.capture_rules(), WAIT), "rules left: %r" % self.capture_rules())
        self.web_through_the_rules(False)
        self.restarted_login_uses_the_kept_policies()

    def counters(self):
        """The gateway's counters (command 21) and the totals (command 18),
        as {(source, kind, way): bytes}."""
        named = request(21, json_body({"svrid": GW_ID}), timeout=10)
        self.assertReply(named, 21, 0, "status of the gateway")
        totals = request(18, json_body({"type": "total_traffic_statistics"}), timeout=10)
        self.assertReply(totals, 18, 0, "traffic totals")
        gw = named.json()["gw_list"][0]
        return {(source, kind, way): doc[kind][way] for source, doc in (("gateway", gw), ("totals", totals.json()))
                for kind in ("tunnel_traffic", "proxy_traffic") for way in ("send", "recv")}

    def one_way(self, sink_ns, sink_addr, send_ns, send_addr):
        sink = subprocess.Popen(sink_ns([sys.executable, "-c", SINK, sink_addr, str(SINK_PORT)]),
                                stdout=subprocess.PIPE, text=True)
        self.addCleanup(sink.stdout.close)
        self.addCleanup(sink.kill)
        self.assertEqual("ready", sink.stdout.readline().strip())
        done = subprocess.run(send_ns([sys.executable, "-c", SEND, send_addr, sink_addr, str(SINK_PORT),
                                       str(ONE_WAY)]), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=TRANSFER_WAIT)
        self.assertEqual("sent %d" % ONE_WAY, done.stdout.strip())
        self.assertEqual("sunk %d" % ONE_WAY, sink.stdout.readline().strip())

    def status_figures_follow_the_traffic(self):
        """The gateway's status names the session's virtual address, the
        gateway's own speed-test address and the speed-test rule's; each
        traffic counter, of the gateway and in the totals, grows on the side
        its bytes went: a one-way transfer out and one in through the tunnel,
        a request with a large header through the proxy."""
        gw = request(21, json_body({"svrid": GW_ID}), timeout=10).json()["gw_list"][0]
        self.assertEqual(VIP, gw.get("virtual_ip"), gw)
        self.assertEqual("http://%s:%d/speedtest/speedtest.bin" % (SPEED_IP, SPEED_PORT), gw["speed_test_tunnel"])
        self.assertRegex(gw["speed_test_direct"], r"^http://%s:\d+/speedtest/speedtest\.bin$" % GW_VETH.replace(".", r"\."))
        padded = ["-H", "X-Pad: " + "p" * PADDED_HEADER]
        rows = (
            ("tunnel out", "tunnel_traffic", "send",
             lambda: self.one_way(in_gateway_ns, RESOURCE, in_our_ns, VIP), ONE_WAY),
            ("tunnel in", "tunnel_traffic", "recv",
             lambda: self.one_way(in_our_ns, VIP, in_gateway_ns, RESOURCE), ONE_WAY),
            ("proxy request", "proxy_traffic", "send",
             lambda: self.assertEqual(0, subprocess.run(
                 ["curl", "-sS", "--max-time", "20", "--socks5", "127.0.0.1:%d" % SOCKS_PORT] + padded +
                 ["http://%s:%d/e2e-web" % (PROTECTED, WEB_PORT)], stdout=subprocess.DEVNULL).returncode),
             PADDED_HEADER),
        )
        for what, kind, way, traffic, size in rows:
            with self.subTest(what):
                other = "recv" if way == "send" else "send"
                before = self.counters()
                traffic()

                def grew(source, w):
                    return self.counters()[(source, kind, w)] - before[(source, kind, w)]
                for source in ("gateway", "totals"):
                    self.assertTrue(wait_until(lambda: grew(source, way) >= size, WAIT),
                                    "%s %s %s grew by %d" % (source, kind, way, grew(source, way)))
                    self.assertLess(grew(source, other), size // 4, "%s %s %s" % (source, kind, other))

    def restarted_login_uses_the_kept_policies(self):
        """Started again, the service has the hashes of policyhash.xml but
        not the documents they name: the NetInfo and virtual-interface
        downloads ask for the whole documents (an "unchanged" answer would
        leave the session without rules or address), and the rule's route,
        the virtual address and the tunnel are back."""
        seen = len(self.gw.messages())
        self.service.stop()
        self.service = Service(self.service_env)
        self.addCleanup(self.service.stop)
        out = login({"SvrId": GW_ID, "AuthType": 2, "UserName": "alice", "PassWord": PASSWORD})
        self.assertReply(out, 99, 0, "password login after the restart")
        self.assertTrue(wait_until(lambda: self.rule_routes(), WAIT),
                        "no route of the rule after the restart:\n%s" % run(["ip", "route"]))
        self.assertIn(VIP + "/24", run(["ip", "-o", "-4", "addr", "show"]))
        # The gateway may still be closing the last run's tunnel.
        self.assertTrue(self.pongs(), "no answer through the tunnel after the restart")
        after = self.gw.messages()[seen:]
        for command in (2, 6):
            asked = [m["hash"] for m in after if m["kind"] == "policy_request" and m["command"] == command]
            self.assertEqual(["00" * 31], asked[:1], "policy %d" % command)
            sent = [m["body_len"] for m in after if m["kind"] == "policy_reply" and m["command"] == command]
            self.assertTrue(sent and sent[0] > 0, "policy %d was not sent: %r" % (command, sent))
        out = request(99, json_body({"action": "TAC_UI_LOGOUT"}), timeout=LOGIN_WAIT)
        self.assertReply(out, 99, 0, "logout after the restart")


if __name__ == "__main__":
    unittest.main(verbosity=2)
