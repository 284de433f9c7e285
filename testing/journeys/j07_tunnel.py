"""Journey 7, the tunnel: a user logs in to a gateway in another network
namespace, over TLCP, whose virtual-interface policy gives an MTU of 1400,
and on the next login one of 2000. Each time ping (full-size packets, the
don't-fragment bit set) and a TCP transfer cross the service's TUN device
both ways; the service's status command shows the gateway logged in; the
gateway's records hold every packet whole, none over the interface's MTU,
and the transfer's bytes. After each logout the rule's route is gone."""

import unittest

from queries import ServiceQueries
from harness import Journey, edit_config, run, scaled, wait_for
from cmdclient import json_body, request
from login_e2e import Gateway
from traffic import here, ping, transfer
from tunnel_e2e import gateway_namespace

NS = "qgj7gw"
GW_VETH, OUR_VETH = "192.168.97.1", "192.168.97.2"
VIP = "10.97.0.2"
GW_TUN = "10.97.0.1/16"
RESOURCE = "10.98.0.1"
RULE_NET, RULE_MASK = "10.98.0.0", "255.255.0.0"
GW_ID = "gw-j7"
PASSWORD = "j7-tunnel-5521"
TRANSFER = 256 * 1024
OUT_PORT, IN_PORT = 7701, 7702
LOGIN_WAIT = 60
# The tunnel's frames carry at most this many bytes of a packet; a gateway
# MTU above it must leave the interface at it.
TUNNEL_PACKET = 1500
# (gateway MTU, interface MTU the user gets)
MTUS = ((1400, 1400), (2000, TUNNEL_PACKET))


def in_gateway_ns(cmd):
    return ["ip", "netns", "exec", NS] + cmd


def scenario():
    netinfo = {"netinfos": [{"gateways": [{"apps": [
        {"proxy_type": 3, "id": "t1", "ip": RULE_NET, "mask": RULE_MASK, "protocol": 255}]}]}]}
    vnics = [{"vnic": {"ip": VIP, "mask": "255.255.255.0", "mtu": mtu}, "hash": "j7-vnic-%d" % mtu}
             for mtu, _ in MTUS]
    return {"listeners": [{"name": "pwd", "transport": "tlcp", "host": GW_VETH, "tlcp": {"client_cert": "none"}}],
            "tun": {"name": "qgj7gw0", "address": GW_TUN},
            "domains": {"1": {"password": PASSWORD},
                        "2": {"policies": {"2": {"netinfo": netinfo, "hash": "j7-netinfo"}, "6": vnics}},
                        "6": {}}}


class TunnelJourney(ServiceQueries, unittest.TestCase):
    def setUp(self):
        self.j = Journey("07_tunnel")
        self.addCleanup(self.j.__exit__, None, None, None)
        self.j.install()
        gateway_namespace(NS, "qgj7a", "qgj7b", OUR_VETH, GW_VETH)
        self.gw = Gateway(self.j.work, scenario(), in_gateway_ns)
        self.j.stack.callback(self.gw.stop)
        run(in_gateway_ns(["ip", "addr", "add", RESOURCE + "/16", "dev", "qgj7gw0"]))
        # The gateway's TLCP certificates are issued by its own SM2 CA.
        self.j.service_env["SSL_CERT_FILE"] = self.gw.ready["certs"]["sm2_ca"]
        self.j.first_start()
        port = self.gw.port("pwd")

        def gateway_only(conf):
            conf["AutoRun"] = False
            conf["svrconf"] = {"defaultSelect": GW_ID, "svrList": [
                {"svr_id": GW_ID, "alias": "tunnel", "protocol": "ssl", "addrList": [{"ip": GW_VETH, "port": port}]}]}
        edit_config(gateway_only)
        self.j.start_service()

    @staticmethod
    def tunnel_device():
        """The interface holding the virtual address, or None."""
        out = run(["ip", "-o", "-4", "addr", "show", "to", VIP]).split()
        return out[1] if out else None

    @staticmethod
    def rule_routes():
        return [l for l in run(["ip", "-4", "route", "show"]).splitlines()
                if l.startswith(RULE_NET + "/16") and " dev tun" in l]

    def tunnel_packets(self, kind):
        return [m for m in self.gw.messages() if m["kind"] == kind]

    def one_login(self, gateway_mtu, mtu):
        seen_in = len(self.tunnel_packets("tunnel_packet_in"))
        out = request(99, json_body({"action": "TAC_UI_LOGIN", "SvrId": GW_ID, "AuthType": 2, "UserName": "alice",
                                     "PassWord": PASSWORD}), timeout=scaled(LOGIN_WAIT))
        self.assertReply(out, 99, 0, "password login (gateway MTU %d)" % gateway_mtu)
        wait_for(self.rule_routes, LOGIN_WAIT, "no route of the rule on the tunnel:\n" + run(["ip", "route"]))
        dev = wait_for(self.tunnel_device, LOGIN_WAIT, "no interface with the virtual address")
        link = run(["ip", "-o", "link", "show", "dev", dev]).split()
        self.assertEqual(str(mtu), link[link.index("mtu") + 1], "interface MTU for a gateway MTU of %d" % gateway_mtu)
        self.assertEqual(("0", [GW_ID]), self.status())

        # Full-size packets, out and in; the service builds its tunnel after
        # the login's answer, so the first round may be lost.
        full = mtu - 28
        wait_for(lambda: ping(here, VIP, RESOURCE, full), LOGIN_WAIT,
                 "no answer to %d-byte pings through the tunnel (MTU %d)" % (mtu, gateway_mtu))
        self.assertTrue(ping(in_gateway_ns, RESOURCE, VIP, full), "no answer from the virtual address")
        for server_ns, client_ns, src, dst, port in ((in_gateway_ns, here, VIP, RESOURCE, OUT_PORT),
                                                     (here, in_gateway_ns, RESOURCE, VIP, IN_PORT)):
            self.assertEqual("echoed %d True" % TRANSFER, transfer(server_ns, client_ns, src, dst, port, TRANSFER))

        # What crossed: every packet the gateway took was whole and no longer
        # than the interface's MTU; full-size ones among them; the bytes of
        # both transfers at least.
        # The gateway writes its records while its loop is idle: they may
        # trail the transfers a little.
        def crossed():
            got = self.tunnel_packets("tunnel_packet_in")[seen_in:]
            return got if sum(m["length"] for m in got) > 2 * TRANSFER else None
        got = wait_for(crossed, LOGIN_WAIT, "the gateway's records hold less than both transfers' bytes")
        self.assertTrue(all(m["valid"] for m in got), [m["length"] for m in got if not m["valid"]])
        self.assertEqual(mtu, max(m["length"] for m in got))

        out = request(99, json_body({"action": "TAC_UI_LOGOUT"}), timeout=scaled(LOGIN_WAIT))
        self.assertReply(out, 99, 0, "logout")
        wait_for(lambda: not self.rule_routes(), LOGIN_WAIT, "routes left after the logout")
        self.assertEqual(("-1", []), self.status())

    def test_ping_and_transfer_at_two_gateway_mtus(self):
        for gateway_mtu, mtu in MTUS:
            with self.subTest(gateway_mtu=gateway_mtu):
                self.one_login(gateway_mtu, mtu)
        # Two logins, a tunnel connection each, the interface's address announced.
        vips = [m["address"] for m in self.gw.messages() if m["kind"] == "vip_announcement"]
        self.assertEqual([VIP] * len(MTUS), vips)


if __name__ == "__main__":
    unittest.main(verbosity=2)
