"""Journey 10, a gateway that goes silent in the middle of a login: the
gateway completes the handshake and then answers nothing. The login window
shows a failure within the login's deadline (31 s); meanwhile the service's
status query answers, and the settings centre opens from the tray menu and
closes again."""

import os
import time
import unittest

import cmdclient
from cmdclient import TIME_FACTOR, Reply, active
import dbuswire
import flows
from harness import Journey, edit_config, wait_for

SILENT_ID = "journey-silent"
SILENT_ALIAS = "网关二"
# The login's one deadline is 30 s; one more for the window to show it.
FAILURE_SHOWN = 31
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
            conf["svrconf"]["svrList"].insert(0, {"svr_id": SILENT_ID, "alias": SILENT_ALIAS, "protocol": "SSL",
                                               "addrList": [{"ip": "127.0.0.1", "port": self.gw.port("silent")}]})
            conf["svrconf"]["defaultSelect"] = SILENT_ID
        edit_config(add_silent)
        j.start_service()
        self.desk = j.desktop()
        self.client = self.desk.start_client()

    def status_answers(self):
        state = cmdclient.request(216, timeout=10)
        self.assertIsInstance(state, Reply, "the status query got no answer during the login: %r" % (state,))
        self.assertEqual(0, state.status, repr(state))
        return active.children(state)

    def test_silent_gateway(self):
        desk = self.desk
        login = flows.login_window(desk)
        combo = [n for n in login.walk() if n.role == "combo box"][0]
        self.assertEqual(SILENT_ALIAS, combo.name, "the login window does not offer the silent gateway")
        flows.type_password_login(desk)
        started = time.monotonic()
        flows.press_login(desk, login)
        wait_for(lambda: '"domain": 1' in self.gw.records_text(), 30, "the login never reached the gateway")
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
            try:
                shown = [w for w in desk.tree() if w.showing]
            except dbuswire.DBusError:
                return None
            back = [w for w in shown if w.name == flows.LOGIN_TITLE and w.find("push button", "登 录")]
            told = [n.name for w in shown if not w.find("push button", "登 录") for n in w.walk()
                    if n.role == "label" and any(word in n.name for word in ("失败", "错误", "超时"))]
            return told if back and told else None
        told = wait_for(failed, FAILURE_SHOWN,
                        "no failure shown within %d s of the login" % (FAILURE_SHOWN * TIME_FACTOR))
        took = time.monotonic() - started
        desk.shot("failure-shown")
        print("failure %r shown %.1f s after the login was pressed" % (told, took))
        self.assertEqual({"AuthEvent": "-1"}, self.status_answers(), "the service stayed logging in")
        self.assertIsNone(self.client.poll(), "the desktop program ended")


if __name__ == "__main__":
    unittest.main(verbosity=2)
