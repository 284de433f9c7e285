"""Journey 10, a gateway that goes silent in the middle of a login: the
gateway completes the handshake and then answers nothing. The login window
shows a failure within the login's deadline (31 s); meanwhile the service's
status query answers, and the settings centre opens from the tray menu and
closes again. test_panel_during_login: the same from the panel's gateway
card while logged in to another gateway, the panel switching pages
meanwhile."""

import os
import time
import unittest

import cmdclient
from cmdclient import TIME_FACTOR, Reply, active
import dbuswire
from desktop import SCREEN
import flows
from harness import Journey, edit_config, wait_for

SILENT_ID = "journey-silent"
SILENT_ALIAS = "网关二"
# The login's one deadline is 30 s; one more for the window to show it.
FAILURE_SHOWN = 31
# What the user reads: the service's notice, the gateway's name before its
# reason. A gateway silent after the handshake runs the login's deadline out
# in the domain exchange (status -595, a code without a text of its own: the
# service's text for codes it does not know).
FAILURE_TEXT = SILENT_ALIAS + ":未知错误码,错误值[-595]"
TRAY = (12, 756)


class SilentGateway(unittest.TestCase):
    def setUp(self):
        self.j = Journey(os.environ.get("QG_JOURNEY", "10_silent_gateway"))
        self.addCleanup(self.j.__exit__, None, None, None)
        j = self.j
        j.install()
        scenario = flows.password_scenario()
        scenario["listeners"].append({"name": "silent", "transport": "tlcp", "tlcp": {"client_cert": "none"},
                                      "fault": {"stall_at": "domain"}})
        self.gw = j.gateway(scenario)
        j.first_start()
        flows.configure_gateway(self.gw)

        def add_silent(conf):
            # First in the list (the login window offers it) unless the
            # panel is to be open during its login.
            at = len(conf["svrconf"]["svrList"]) if self._testMethodName == "test_panel_during_login" else 0
            conf["svrconf"]["svrList"].insert(at, {"svr_id": SILENT_ID, "alias": SILENT_ALIAS, "protocol": "SSL",
                                               "addrList": [{"ip": "127.0.0.1", "port": self.gw.port("silent")}]})
        edit_config(add_silent)
        j.start_service()
        self.desk = j.desktop()
        self.client = self.desk.start_client()

    def status_answers(self):
        state = cmdclient.request(216, timeout=10)
        self.assertIsInstance(state, Reply, "the status query got no answer during the login: %r" % (state,))
        self.assertEqual(0, state.status, repr(state))
        return active.children(state)

    def failure_told(self):
        """The failure's text as shown in windows other than the login
        window (a popup's heading, "错误", is no text of the failure), or
        None."""
        try:
            self.shown = [w for w in self.desk.tree() if w.showing]
        except dbuswire.DBusError:
            return None
        told = [n.name for w in self.shown if not w.find("push button", "登 录") for n in w.walk()
                if n.role == "label" and n.name == FAILURE_TEXT]
        self.told_sizes = {tuple(w.extents[2:]) for w in self.shown if not w.find("push button", "登 录")
                           for n in w.walk() if n.role == "label" and n.name in told}
        return told or None

    def shot_failure(self):
        """The screen once the failure's popup lies whole and still at the
        screen's corner (held there by the pointer)."""
        with self.desk.holding_popups():
            self.desk.still(lambda wid, title, box: box[2:] in self.told_sizes
                            and box[0] + box[2] > SCREEN[0] - 40 and box[1] + box[3] > SCREEN[1] - 60, 30,
                            "the failure's popup did not come to rest on the screen")
            self.desk.shot("failure-shown")

    def test_silent_gateway(self):
        desk = self.desk
        login = flows.login_window(desk)
        combo = [n for n in login.walk() if n.role == "combo box"][0]
        self.assertEqual(SILENT_ALIAS, combo.name, "the login window does not offer the silent gateway")
        flows.type_password_login(desk)
        started = time.monotonic()
        flows.press_login(desk)
        wait_for(lambda: '"domain": 1' in self.gw.records_text(), 30, "service: the login never reached the gateway")
        desk.shot("logging-in")

        # Meanwhile: the status query answers, the settings centre opens
        # from the tray menu and closes.
        self.status_answers()
        desk.click(*TRAY, button=3)
        # The tray's menu is not in the accessibility tree: its first
        # entry, "打开设置", is chosen by the keyboard once it is up.
        wait_for(lambda: [b for _, b in desk.x_windows() if b[0] <= TRAY[0] < b[0] + b[2] and b[3] > 100
                          and b[1] + b[3] <= TRAY[1]], 30, "the tray's menu did not open")
        desk.shot("tray-menu")
        desk.key("Down", "Return")
        settings = desk.accessible_window(flows.SETTINGS_TITLE, 30)
        desk.shot("settings-during-login")
        desk.click_node(flows.top_buttons(settings)[-1])
        wait_for(lambda: not desk.windows(flows.SETTINGS_TITLE), 30, "the settings centre did not close")
        self.status_answers()

        # The failure, shown in the login window's place.
        def failed():
            told = self.failure_told()
            back = told is not None and any(w.name == flows.LOGIN_TITLE and w.find("push button", "登 录")
                                            for w in self.shown)
            return told if back else None
        with desk.holding_popups():
            told = wait_for(failed, FAILURE_SHOWN,
                            "no failure shown within %d s of the login" % (FAILURE_SHOWN * TIME_FACTOR))
        took = time.monotonic() - started
        self.assertEqual([FAILURE_TEXT], told, "the failure was not told once")
        self.shot_failure()
        print("failure %r shown %.1f s after the login was pressed" % (told, took))
        self.assertEqual({"AuthEvent": "-1"}, self.status_answers(), "the service stayed logging in")
        self.assertIsNone(self.client.poll(), "the desktop program ended")

    def test_panel_during_login(self):
        """Logged in to the first gateway, the user connects the silent one
        from its card in the panel: the panel keeps switching pages, the
        status query answers, the failure is shown within the deadline and
        the first gateway stays logged in."""
        desk = self.desk
        flows.type_password_login(desk)
        flows.press_login(desk)
        panel = flows.panel_window(desk)
        desk.click_node(panel.find("push button", "查看连接详情")[0])
        title = "   " + SILENT_ALIAS
        cards = wait_for(lambda: (lambda p: p if p.find("push button", title) else None)(flows.panel_window(desk)),
                         30, "no card of the silent gateway")
        card = cards.find("push button", title)[0]
        middle = card.extents[1] + card.extents[3] // 2
        expand = [b for b in cards.find("push button") if not b.name
                  and abs(b.extents[1] + b.extents[3] // 2 - middle) < 10][0]
        desk.click_node(expand)
        connect = wait_for(lambda: flows.panel_window(desk).find("push button", "连接"), 30,
                           "no connect button on the silent gateway's card")[0]
        started = time.monotonic()
        desk.click_node(connect)
        wait_for(lambda: '"listener": "silent"' in self.gw.records_text(), 30,
                 "service: the login never reached the silent gateway")
        desk.shot("connecting-from-panel")

        desk.click_node(flows.panel_window(desk).find("check box", "安全应用")[0])
        wait_for(lambda: flows.panel_window(desk).find("page tab", flows.GW_ALIAS), 30,
                 "the panel did not switch to the portal during the login")
        desk.shot("panel-during-login")
        self.assertNotEqual({"AuthEvent": "-1"}, self.status_answers(), "the status lost the first session")

        with desk.holding_popups():
            told = wait_for(self.failure_told, FAILURE_SHOWN,
                            "no failure shown within %d s of the connect" % (FAILURE_SHOWN * TIME_FACTOR))
        print("failure %r shown %.1f s after the connect" % (told, time.monotonic() - started))
        self.assertEqual([FAILURE_TEXT], told, "the failure was not told once")
        self.shot_failure()
        listed = cmdclient.request(21, timeout=10)
        self.assertEqual([flows.GW_ID], [g["svrid"] for g in listed.json()["gw_list"]],
                         "the first gateway's session after the failed one")
        self.assertIsNone(self.client.poll(), "the desktop program ended")


if __name__ == "__main__":
    unittest.main(verbosity=2)
