"""Journey 8, IPSec: a user logs in with the certificate on the security
device to an IPSec gateway in another network namespace that hands out the
interface's address by mode configuration, with an address lifetime of a few
seconds. Ping, a TCP transfer and a web page cross both ways; three address
lifetimes later the address, the routes and the traffic are all still
there, over the security associations that replaced the first ones. The
gateway's records (the SAs it installed, the ESP it opened, nothing
dropped), the service's status command and the bytes that crossed are
checked; the logout puts the system's default route back."""

import json
import os
import time
import unittest

from queries import ServiceQueries
from harness import ROOT, Journey, read_config, read_log, run, scaled, wait_for
from cmdclient import json_body, request
from ipsec_e2e import (GW_VETH, MODE_DNS, MODE_VIP, NS, OUR_VETH, RESOURCE, GatewayProcess, WebServer, configure,
                       credentials, default_routes, in_gateway_ns)
from login_e2e import PIN, soft_device_env
from traffic import here, ping, transfer
from tunnel_e2e import gateway_namespace
import ipsec_e2e

GW_ID = "gw-ipsec"
LOGIN_WAIT = 60
# The gateway's address lifetime: each phase 1 under an address ends with it.
ADDRESS_LIFETIME = 5
LIFETIMES = 3
IKE_SA_ESTABLISHED, IKE_SA_DELETED = 5, 8
OUT_PORT, IN_PORT = 7811, 7812


class IPSecJourney(ServiceQueries, unittest.TestCase):
    def setUp(self):
        self.j = Journey("08_ipsec")
        self.addCleanup(self.j.__exit__, None, None, None)
        self.j.install()
        gateway_namespace(NS, "qgj8a", "qgj8b", OUR_VETH, GW_VETH)
        # The machine's own default route, which the gateway's policy for
        # every destination takes over while logged in.
        run(["ip", "route", "add", "default", "via", GW_VETH])
        self.system_default = default_routes()
        creds = credentials(os.path.join(self.j.work, "creds"))
        self.gw = GatewayProcess(os.path.join(self.j.work, "gw"), creds, True,
                                 ["--global-setting", "mode_config_lifetime %d" % ADDRESS_LIFETIME])
        self.j.stack.callback(self.gw.stop)
        self.j.stack.callback(self.keep_gateway_records)
        self.j.first_start()
        # One issuer for the IKE library and for the key.
        run(["cp", creds + "/root.pem", ROOT + "/etc/certroot.cer"])
        run(["cp", creds + "/root.pem", ROOT + "/etc/tvnrootcer.pem"])
        configure(True, None)
        self.j.service_env = soft_device_env(self.j.service_env, creds, "")
        self.j.start_service()
        self.j.stack.callback(lambda: run(["cp", "-r", ROOT + "/data", self.j.dir]))

    def keep_gateway_records(self):
        """The gateway's counters and host calls beside the journey's
        screenshots, for the journey's reader."""
        try:
            stats = self.gw.ask("stats")
        except (AssertionError, OSError, ValueError) as e:
            stats = {"unread": str(e)}
        with open(os.path.join(self.j.dir, "gateway-stats.json"), "w") as f:
            json.dump(stats, f, indent=1)
        run(["cp", self.gw.events_path, self.j.dir])

    @staticmethod
    def vip_on_tunnel():
        return any(l.split()[1].startswith("tun") and " inet %s/" % MODE_VIP in l
                   for l in run(["ip", "-o", "-4", "addr", "show"]).splitlines())

    def carries_both_ways(self, what):
        wait_for(lambda: ping(here, MODE_VIP, RESOURCE), LOGIN_WAIT, "%s: no answer through ESP" % what)
        self.assertTrue(ping(in_gateway_ns, RESOURCE, MODE_VIP), "%s: no answer from the address" % what)
        self.assertEqual("echoed %d True" % ipsec_e2e.TRANSFER,
                         transfer(in_gateway_ns, here, MODE_VIP, RESOURCE, OUT_PORT, ipsec_e2e.TRANSFER), what)
        self.assertEqual("echoed %d True" % ipsec_e2e.TRANSFER,
                         transfer(here, in_gateway_ns, RESOURCE, MODE_VIP, IN_PORT, ipsec_e2e.TRANSFER), what)
        self.assertEqual((0, "protected:/" + what.replace(" ", "-")),
                         ipsec_e2e.IPSecEndToEnd.fetch("/" + what.replace(" ", "-")))

    def phase_ones_ended(self):
        return sum(r["code"] == IKE_SA_DELETED for r in self.gw.events("log"))

    def test_login_traffic_and_address_lifetimes(self):
        out = request(99, json_body({"action": "TAC_UI_LOGIN", "SvrId": GW_ID, "AuthType": 1, "IsMaster": True,
                                     "PinCode": PIN}), timeout=scaled(LOGIN_WAIT))
        self.assertReply(out, 99, 0, "IPSec certificate login")
        wait_for(self.vip_on_tunnel, LOGIN_WAIT, "the gateway's address is not on the interface")
        self.assertEqual(MODE_DNS, read_config()["defaultVNIC"]["vnic_dns"])
        self.assertEqual(("0", [GW_ID]), self.status())
        web = WebServer()
        self.j.stack.callback(web.stop)
        self.carries_both_ways("first address")
        first = self.gw.ask("stats")

        # Three address lifetimes, each ending a phase 1 on the gateway.
        begun = time.monotonic()
        wait_for(lambda: time.monotonic() - begun >= LIFETIMES * ADDRESS_LIFETIME
                 and self.phase_ones_ended() >= LIFETIMES, LIFETIMES * ADDRESS_LIFETIME + 90,
                 "fewer than %d phase 1 ended at the gateway: %d" % (LIFETIMES, self.phase_ones_ended()))
        self.assertTrue(self.vip_on_tunnel(), "the address left the interface:\n%s" % read_log()[-4000:])
        self.assertEqual(("0", [GW_ID]), self.status())
        self.carries_both_ways("after three lifetimes")

        # The gateway: a phase 1 established under each address (the first
        # and its successors), an inbound and an outbound SA in force, every
        # ESP packet of the service opened, and the second round's bytes
        # among them.
        codes = [r["code"] for r in self.gw.events("log")]
        self.assertGreaterEqual(codes.count(IKE_SA_ESTABLISHED), LIFETIMES + 1, codes)
        after = self.gw.ask("stats")
        self.assertEqual((True, 0), (after["outbound_sa"], after["dropped"]), after)
        self.assertGreaterEqual(after["inbound_sas"], 1, after)
        self.assertGreater(after["delivered"], first["delivered"], after)
        self.assertGreater(after["esp_out"], first["esp_out"], after)
        self.assertGreaterEqual(after["delivered"] - first["delivered"], 2 * ipsec_e2e.TRANSFER // 1500)

        out = request(99, json_body({"action": "TAC_UI_LOGOUT"}), timeout=scaled(LOGIN_WAIT))
        self.assertReply(out, 99, 0, "logout")
        self.assertEqual(("-1", []), self.status())
        self.assertEqual(self.system_default, default_routes(), "the system default route was not put back")


if __name__ == "__main__":
    unittest.main(verbosity=2)
