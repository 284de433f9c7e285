"""Journey 3, password login: the user types a user name and password into
the login window with "remember password" ticked and logs in; the main
panel shows at the right of the screen; the portal lists the gateway's
application by its name; the home page's traffic gauges move while curl
fetches through the local SOCKS proxy from the web server behind the
gateway.

test_remembered and test_looks (CTests of their own) check that the
password was kept for the next login, and the panel's pictures and texts."""

import os
import subprocess
import tempfile
import unittest

import cmdclient
from cmdclient import json_body
import flows
import looks
from desktop import SCREEN
from harness import Journey, scaled, wait_for

UPLOAD = 2 * 1024 * 1024


def labels(window):
    return [n for n in window.walk() if n.showing and n.role == "label"]


def gauges(panel):
    """The home page's traffic figures: (send rate, receive rate, sent, received).
    A rate's number follows its unit (KB/s, or MB/s and up when a late poll
    took in more than a megabyte)."""
    texts = [n.name for n in labels(panel)]
    rates = [texts[i + 1] for i, t in enumerate(texts[:-1]) if t.endswith("B/s")]
    totals = [texts[i + 1] for i, t in enumerate(texts[:-1]) if t in ("发送流量:", "接收流量:")]
    return tuple(rates + totals) if len(rates) == 2 and len(totals) == 2 else None


class PasswordLogin(unittest.TestCase):
    def setUp(self):
        self.j = Journey(os.environ.get("QG_JOURNEY", "03_password_login"))
        self.addCleanup(self.j.__exit__, None, None, None)
        self.gw = flows.gateway_with_password(self.j)
        self.desk = self.j.desktop()
        self.client = self.desk.start_client()
        flows.type_password_login(self.desk, remember=True)
        self.desk.shot("login-typed")
        flows.press_login(self.desk)
        self.panel = flows.panel_window(self.desk)

    def test_login_portal_and_traffic(self):
        desk, panel = self.desk, self.panel
        desk.shot("panel")
        # Shown whole at the right of the screen, by its lower corner.
        x, y, w, h = panel.extents
        self.assertTrue(SCREEN[0] - 12 <= x + w <= SCREEN[0] and SCREEN[1] - 12 <= y + h <= SCREEN[1],
                        "panel at %r" % (panel.extents,))
        self.assertTrue(panel.find("label", "Hi " + flows.USER), "the panel does not greet the user")

        # The portal: the gateway's tab with its application.
        desk.click_node(panel.find("check box", "安全应用")[0])
        portal = wait_for(lambda: (lambda p: p if p.find("page tab", flows.GW_ALIAS) else None)(
            flows.panel_window(desk)), 30, "no portal tab for the gateway")
        tab = portal.find("page tab", flows.GW_ALIAS)[0]
        below = [n for n in portal.walk() if n.showing and n.role == "list"
                 and tab.extents[1] < n.extents[1] < tab.extents[1] + 100]
        self.assertTrue(below, "no application list under the gateway's tab")
        items = [n for n in below[0].children if n.role == "list item"]
        self.assertEqual(1, len(items), "the portal's applications: %r" % items)
        desk.shot("portal")
        listed = cmdclient.request(14, json_body({"action": "TAC_UI_GET_DESKTOP_LIST", "svrid": flows.GW_ID}),
                                   timeout=10)
        self.assertEqual(0, listed.status, repr(listed))
        self.assertEqual([flows.APP_NAME], [e.text for e in listed.xml().iter("SvcName")])
        # The name the portal draws (its buttons carry no accessible text).
        self.assertIn("add app %s to server %s" % (flows.APP_NAME, flows.GW_ID), desk.client_log())

        # The home page's gauges while a transfer runs through the SOCKS proxy.
        desk.click_node(flows.panel_window(desk).find("check box", "门户")[0])
        home = wait_for(lambda: (lambda p: p if p.find("label", "认证服务器连接状态") else None)(
            flows.panel_window(desk)), 30, "no home page")
        arrows = sorted((b for b in home.find("push button") if not b.name and b.extents[2] < 30
                         and home.extents[1] + 150 < b.extents[1] < home.extents[1] + 300), key=lambda b: b.extents[0])
        desk.click_node(arrows[-1])
        before = wait_for(lambda: gauges(flows.panel_window(desk)), 30, "no traffic gauges on the home page")
        self.assertEqual(("0", "0"), before[:2], "rates before any traffic: %r" % (before,))
        body = tempfile.NamedTemporaryFile(delete=False)
        body.write(os.urandom(UPLOAD))
        body.close()
        self.addCleanup(os.unlink, body.name)
        # Uploads follow one another until the gauges show a rate: on a
        # loaded machine one read of the panel can take longer than a whole
        # upload, and the rates are 0 again once it ended.
        fetches = []

        def upload():
            if fetches:
                self.assert_echoed(fetches[-1], body.name)
            fetch = subprocess.Popen(["curl", "-sS", "--max-time", str(scaled(120)), "--limit-rate", "300k",
                                      "--socks5-hostname", "127.0.0.1:%d" % flows.SOCKS_PORT, "--data-binary",
                                      "@" + body.name, "-o", body.name + ".back",
                                      "http://%s/journey-upload" % flows.APP_IP],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            self.addCleanup(lambda: fetch.poll() is None and (fetch.kill(), fetch.wait()))
            fetches.append(fetch)

        def moved():
            if not fetches or fetches[-1].poll() is not None:
                upload()
            g = gauges(flows.panel_window(desk))
            return g if g and g[:2] != ("0", "0") else None

        moving = wait_for(moved, 60, "the rate gauges did not move during the transfers")
        desk.shot("gauges-moving")
        desk.picture("panel", flows.panel_window(desk))
        self.assert_echoed(fetches[-1], body.name)
        after = wait_for(lambda: (lambda g: g if g and g[2:] != before[2:] else None)(
            gauges(flows.panel_window(desk))), 30, "the totals did not change: %r" % (moving,))
        self.assertNotEqual(("0KB", "0KB"), after[2:])
        self.assertIn('"domain": 3', self.gw.records_text(), "the transfer did not cross the gateway")

        # Docked at the right edge: out of the way but for its strip, back
        # whole on the screen under the pointer.
        hidden, shown = flows.dock_right(desk, flows.panel_window(desk), SCREEN[0])
        self.assertEqual(SCREEN[0] - 6, hidden[0], "the docked panel leaves %d pixels" % (SCREEN[0] - hidden[0]))
        self.assertEqual(SCREEN[0] - w, shown[0], "the shown panel is cut at the screen's edge")
        self.assertIsNone(self.client.poll(), "the desktop program ended")

    def assert_echoed(self, fetch, sent):
        """fetch ended well with the web server's whole echo of sent."""
        out = fetch.communicate(timeout=scaled(150))[0]
        self.assertEqual(0, fetch.returncode, out)
        self.assertEqual(UPLOAD, os.path.getsize(sent + ".back"), "the web server's echo came back cut")
        os.unlink(sent + ".back")

    def test_looks(self):
        """The panel's home page with its gauges and the portal: every
        picture drawn, no text cut short."""
        desk = self.desk
        home = flows.panel_window(desk)
        arrows = sorted((b for b in home.find("push button") if not b.name and b.extents[2] < 30
                         and home.extents[1] + 150 < b.extents[1] < home.extents[1] + 300), key=lambda b: b.extents[0])
        desk.click_node(arrows[-1])
        wait_for(lambda: gauges(flows.panel_window(desk)), 30, "no traffic gauges on the home page")
        found = looks.faults(desk.shot("home-gauges"), flows.panel_window(desk))
        desk.click_node(home.find("check box", "安全应用")[0])
        portal = wait_for(lambda: (lambda p: p if p.find("page tab", flows.GW_ALIAS) else None)(
            flows.panel_window(desk)), 30, "no portal tab for the gateway")
        found += looks.faults(desk.shot("portal-looks"), portal)
        self.assertEqual([], found, "\n".join(found))

    def test_remembered(self):
        """The password of a login with "remember password" ticked is kept
        (enciphered) in the user's state file."""
        state = wait_for(lambda: (lambda s: s if s.get(flows.GW_ID, {}).get("user_name") else None)(
            flows.client_state(self.desk)), 30, "no login saved in the user's state file")
        self.assertTrue(state.get("SavePass"))
        self.assertTrue(state[flows.GW_ID].get("user_pwd"), "the password was not kept: %r" % (state[flows.GW_ID],))
        self.assertNotIn(flows.PASSWORD, open(self.desk.client_data("QuillGateClient.json")).read())


if __name__ == "__main__":
    unittest.main(verbosity=2)
