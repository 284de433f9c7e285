"""Journey 2, add a gateway: the service holds a gateway written with a
lowercase protocol ("ssl", as configuration files carry it); the user adds
two more in the settings centre, named "ssl" and "SSL", and closes it (the
settings centre saves on close). Reopened, all three are there, in the
service's configuration and in the login window's selector. With the
service stopped, a save fails visibly and nothing is shown as saved.

test_looks (a CTest of its own) checks the settings centre and the gateway
editor for pictures not drawn and texts cut short."""

import os
import subprocess
import time
import unittest

import looks
from harness import Journey, edit_config, read_config, scaled, wait_for

LOGIN_TITLE = "QuillGate"
SETTINGS_TITLE = "设置中心"
SEEDED = {"svr_id": "gw-lower", "alias": "lower", "protocol": "ssl", "addrList": [{"ip": "127.0.0.1", "port": 4431}]}
ADDED = [("ssl", "127.0.0.1", "4432"), ("SSL", "127.0.0.1", "4433")]
UNSAVED = ("down", "127.0.0.1", "4434")
TOOL = "/opt/velmar/bin/QGRepairTool"
# The tray icon on trayer's strip at the bottom left.
TRAY = (12, 756)


def top_buttons(window):
    """The picture buttons of a window's title row, left to right."""
    x, y, w, h = window.extents
    return sorted((b for b in window.find("push button") if not b.name and b.extents[1] < y + 40),
                  key=lambda b: b.extents[0])


def selector_items(login):
    combo = [n for n in login.walk() if n.role == "combo box"]
    return [n.name for n in combo[0].walk() if n.role == "list item"] if combo else []


class AddGateway(unittest.TestCase):
    def setUp(self):
        self.j = Journey(os.environ.get("QG_JOURNEY", "02_add_gateway"))
        self.addCleanup(self.j.__exit__, None, None, None)
        self.j.install()
        self.j.first_start()
        edit_config(lambda conf: conf.update(svrconf={"defaultSelect": SEEDED["svr_id"], "svrList": [SEEDED]}))
        self.j.start_service()
        self.desk = self.j.desktop()
        self.client = self.desk.start_client()
        self.desk.wait_window(LOGIN_TITLE)

    def open_settings(self):
        login = self.desk.accessible_window(LOGIN_TITLE)
        self.desk.click_node(top_buttons(login)[0])
        return self.desk.accessible_window(SETTINGS_TITLE)

    def gateway_rows(self, settings):
        table = settings.find("table")[0]
        return table.rows()[1:]

    def open_editor(self, settings):
        self.desk.click_node(settings.find("push button", "添加")[0])
        return self.desk.window_with("label", "服务器地址：")

    def add(self, settings, name, ip, port):
        editor = self.open_editor(settings)
        address, port_field, alias = sorted(editor.find("text"), key=lambda n: n.extents[1])
        self.desk.fill(address, ip)
        self.desk.fill(port_field, port)
        self.desk.fill(alias, name)
        self.desk.shot("editor-" + name)
        self.desk.click_node(editor.find("push button", "确定")[0])
        wait_for(lambda: not self.desk.windows(editor.name) if editor.name else True, 30, "the editor stayed")
        return wait_for(lambda: self._with_row(name), 30, "no row %r after the editor" % name)

    def _with_row(self, name):
        settings = self.desk.accessible_window(SETTINGS_TITLE)
        return settings if any(r[0] == name for r in self.gateway_rows(settings)) else None

    def close_settings(self, settings):
        self.desk.click_node(top_buttons(settings)[-1])

    def test_add_gateway(self):
        desk = self.desk
        login = desk.accessible_window(LOGIN_TITLE)
        self.assertEqual(["lower"], selector_items(login))

        settings = self.open_settings()
        self.assertEqual([["lower", "127.0.0.1", "4431", "SSL", "否"]], self.gateway_rows(settings))
        for row in ADDED:
            settings = self.add(settings, *row)
        desk.shot("two-gateways-added")
        self.close_settings(settings)
        wait_for(lambda: not desk.windows(SETTINGS_TITLE), 30, "the settings centre stayed after its close")

        # Saved: in the service's configuration, the selector and the
        # settings centre opened again.
        def saved():
            return sorted((s["alias"], s["protocol"].upper(), s["addrList"][0]["port"])
                          for s in read_config()["svrconf"]["svrList"])
        want = sorted([("lower", "SSL", 4431)] + [(n, "SSL", int(p)) for n, _, p in ADDED])
        wait_for(lambda: saved() == want, 30, "the service's configuration holds %r, not %r" % (saved(), want))
        wait_for(lambda: sorted(selector_items(desk.accessible_window(LOGIN_TITLE))) == sorted(n for n, _, _ in want),
                 30, "the login window's selector does not list the saved gateways")
        settings = self.open_settings()
        self.assertEqual([["lower", "127.0.0.1", "4431", "SSL", "否"], ["ssl", "127.0.0.1", "4432", "SSL", "否"],
                          ["SSL", "127.0.0.1", "4433", "SSL", "否"]], self.gateway_rows(settings))
        desk.shot("reopened")
        desk.picture("settings", settings)
        self.close_settings(settings)
        wait_for(lambda: not desk.windows(SETTINGS_TITLE), 30, "the settings centre stayed after its close")

        # The service stopped: the save fails where the user sees it.
        self.j.stop_service()
        settings = self.open_settings()
        settings = self.add(settings, *UNSAVED)
        self.close_settings(settings)
        def failure_shown():
            return [w for w in desk.tree() if w.showing and any("通信异常" in n.name for n in w.walk())]
        with desk.holding_popups():
            wait_for(failure_shown, 30, "no failure shown for the save")
            desk.shot("save-failed")
        # A failure stays until the user closes it (the settings centre is
        # modal: a popup outside it would take no click).
        popup = failure_shown()[0]
        desk.click_node(popup.find("push button")[0])
        wait_for(lambda: not failure_shown(), 30, "the failure stayed after its close button")
        settings = desk.accessible_window(SETTINGS_TITLE)
        self.assertIn("down", [r[0] for r in self.gateway_rows(settings)], "the unsaved entry is kept for a retry")
        self.assertEqual(want, saved())
        self.assertNotIn("down", selector_items(desk.accessible_window(LOGIN_TITLE)),
                         "the selector shows a gateway that was never saved")
        self.assertIsNone(self.client.poll(), "the desktop program ended")

    def test_tool_added_gateway(self):
        """The login window is closed to the tray; a gateway is added with
        the management tool; brought back from the tray, the login window
        lists it."""
        desk = self.desk
        login = desk.accessible_window(LOGIN_TITLE)
        self.assertEqual(["lower"], selector_items(login))
        desk.click_node(top_buttons(login)[-1])
        wait_for(lambda: not desk.windows(LOGIN_TITLE), 30, "the login window stayed after its close")
        added = subprocess.run([TOOL, "-server", "-add", "gw-2", "SSL", "127.0.0.1", "4435"], capture_output=True,
                               text=True, timeout=scaled(60))
        self.assertEqual((0, "Operation success!\n"), (added.returncode, added.stdout))
        desk.click(*TRAY)
        desk.wait_window(LOGIN_TITLE)
        wait_for(lambda: selector_items(desk.accessible_window(LOGIN_TITLE)) == ["lower", "gw-2"], 30,
                 "the login window's selector does not list the gateway the tool added")
        login = desk.accessible_window(LOGIN_TITLE)
        combo = [n for n in login.walk() if n.role == "combo box"][0]
        desk.click_node(combo)
        wait_for(lambda: [n for n in desk.accessible_window(LOGIN_TITLE).walk()
                          if n.role == "list item" and n.name == "gw-2" and n.showing], 30,
                 "the selector's list did not open")
        desk.shot("tool-added-gateway")
        desk.key("Escape")
        self.assertIsNone(self.client.poll(), "the desktop program ended")

    def test_looks(self):
        desk = self.desk
        settings = self.open_settings()
        found = looks.faults(desk.shot("settings-centre"), settings)
        editor = self.open_editor(settings)
        found += looks.faults(desk.shot("gateway-editor"), editor)
        self.assertEqual([], found, "\n".join(found))


if __name__ == "__main__":
    unittest.main(verbosity=2)
