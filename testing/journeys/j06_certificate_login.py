"""Journey 6, certificate login with the software USB key: the login
window's certificate method shows the key's certificate; a wrong PIN is
refused with the tries left shown; the right PIN logs in; the
disconnect logs out under the session id of the login."""

import os
import unittest

from harness import PIN, Journey, edit_config, wait_for
import flows
import portal
from login_e2e import CERT_GW


class CertificateLoginJourney(unittest.TestCase):
    def test_certificate_login(self):
        """The right PIN logs in; the disconnect logs out under the session id."""
        if os.environ.get("QG_JOURNEY_STEP") == "wrong_pin":
            self.skipTest("only the wrong-PIN step")
        self.journey(wrong_pin_first=False)

    def test_wrong_pin_shows_tries_left(self):
        """Run alone (QG_JOURNEY_STEP=wrong_pin): see the CTest entry."""
        if os.environ.get("QG_JOURNEY_STEP") != "wrong_pin":
            self.skipTest("a step of its own")
        self.journey(wrong_pin_first=True)

    def journey(self, wrong_pin_first):
        with Journey(os.environ.get("QG_JOURNEY", "06_certificate_login")) as j:
            j.install()
            gw = j.gateway()
            j.first_start()
            j.use_soft_device(gw)
            port = gw.port("cert")

            def cert_gateway(conf):
                conf["AutoRun"] = False
                conf["svrconf"] = {"defaultSelect": CERT_GW, "svrList": [
                    {"svr_id": CERT_GW, "alias": "cert", "protocol": "ssl",
                     "addrList": [{"ip": "127.0.0.1", "port": port}]}]}
            edit_config(cert_gateway)
            j.start_service()
            desk = j.desktop()
            client = desk.start_client()
            # The certificate method: the first of the methods' buttons,
            # clicked again while its page does not show (a lost click).
            def certificate_page():
                """The login window while it shows the certificate page: the
                key's user in a field nobody types into, or no key found."""
                w = flows.login_window(desk)
                texts = w.find("text")
                return w if any(not t.enabled for t in texts) or w.find("label", "未检测到 USBKEY") else None

            for _ in range(3):
                win = flows.login_window(desk)
                methods = sorted((n for n in win.find("push button") if not n.name
                                  and n.extents[1] > win.find("label", "认证方式")[0].extents[1]),
                                 key=lambda n: n.extents[0])
                desk.click_node(methods[0])
                try:
                    wait_for(certificate_page, 10, "no certificate page")
                    break
                except AssertionError:
                    continue
            else:
                desk.shot("no-certificate-method")
                raise AssertionError("click: the certificate method's page did not show")
            desk.shot("certificate-method")

            def pin_field():
                """The PIN field, once the key's user shows above it."""
                w = certificate_page()
                shown = w.find("text") if w else []
                return [t for t in shown if t.enabled] if len(shown) == 2 else []
            wait_for(pin_field, 30, "service: the key's user did not show on the certificate method")
            desk.shot("key-shown")

            def sessions(domain):
                return [m["session_id"] for m in gw.messages() if m["kind"] == "domain_request"
                        and m["domain"] == domain]

            if wrong_pin_first:
                # A wrong PIN: refused, the tries left shown.
                desk.fill(pin_field()[0], PIN + "x", secret=True)
                flows.press_login(desk)

                def tries_left():
                    try:
                        return [n.name for w in desk.tree() if w.showing for n in w.walk()
                                if n.showing and "剩余尝试次数" in n.name]
                    except Exception:
                        return []
                try:
                    with desk.holding_popups():
                        said = wait_for(tries_left, 60, "no tries left shown for a wrong PIN")
                except AssertionError:
                    desk.shot("wrong-pin-no-tries-left")
                    raise AssertionError("no tries left shown for a wrong PIN; showing: %r" % [
                        (w.name, [n.name for n in w.walk() if n.showing and n.name])
                        for w in desk.tree() if w.showing])
                desk.shot("wrong-pin")
                self.assertRegex(said[0], r"剩余尝试次数[:：]\s*\d+")
                self.assertEqual([], portal.logged_in_gateways())

            # The right PIN logs in.
            desk.fill(wait_for(pin_field, 30, "no PIN field after the wrong PIN")[0], PIN, secret=True)
            flows.press_login(desk)
            wait_for(lambda: portal.logged_in_gateways() == [CERT_GW], 60,
                     "service: no login with the right PIN")
            desk.shot("logged-in")
            records = gw.records_text()
            self.assertIn('"listener": "cert"', records)
            self.assertIn('"auth_type": 1', records)
            session = sessions(2)[-1]

            # The disconnect logs out under the login's session id.
            for role, name in (("check box", "门户"), ("push button", "查看连接详情"), ("push button", "   cert"),
                               ("push button", "断开")):
                found = wait_for(lambda: portal.showing(desk, role, name), 60,
                                 "no %s %r on the panel" % (role, name))
                portal.click(desk, *found[0])
            wait_for(lambda: portal.logged_in_gateways() == [], 60, "the disconnect did not log out")
            wait_for(lambda: sessions(10), 30, "the gateway got no logout")
            self.assertEqual([session], sessions(10))
            self.assertNotEqual("00" * 32, session)
            desk.shot("logged-out")
            self.assertIsNone(client.poll(), "the desktop program ended")


if __name__ == "__main__":
    unittest.main(verbosity=2)
