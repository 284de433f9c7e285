"""Journey 5, second login: the user logs in through the login window,
sees the gateway's portal, disconnects on the panel, and logs in again:
the reverse proxy and the desktop icon are published again, and the
diagnosis page of the assistant tools reports the service as running."""

import unittest

from harness import Journey, wait_for
import flows
import portal

TOOLS_TITLE = "辅助工具"
SERVICE_ROW = "QuillGate服务"
RUNNING = "正常"


def click_when_shown(desk, role, name, what, limit=60):
    try:
        found = wait_for(lambda: portal.showing(desk, role, name), limit, what)[0]
    except AssertionError:
        desk.shot("no-" + name)
        raise AssertionError("%s; showing: %r" % (what, [
            (w.name, [(n.role, n.name, n.extents) for n in w.walk() if n.showing and n.name])
            for w in desk.tree() if w.showing]))
    portal.click(desk, *found)


class SecondLoginJourney(unittest.TestCase):
    def test_second_login(self):
        with Journey("05_second_login") as j:
            desk, client = portal.start(j)
            portal.login_window(desk)
            portal.password_login(desk, remember=False)
            wait_for(lambda: portal.logged_in_gateways() == [portal.GW_ID], 60,
                     "service: the first login did not reach the service")
            portal.show_portal(desk, "first-login")

            # Disconnect on the panel's home page.
            click_when_shown(desk, "check box", "门户", "no home tab on the panel")
            click_when_shown(desk, "push button", "查看连接详情", "no connection details on the panel")
            click_when_shown(desk, "push button", "   portal", "no gateway in the connection details")
            click_when_shown(desk, "push button", "断开", "no disconnect button in the gateway's details")
            wait_for(lambda: portal.logged_in_gateways() == [], 60, "the disconnect did not log out")
            wait_for(lambda: portal.reverse_proxy_page() is None, 30, "the reverse proxy still answers")
            win = portal.login_window(desk)
            desk.shot("logged-out")

            portal.password_login(desk, remember=False)
            wait_for(lambda: portal.logged_in_gateways() == [portal.GW_ID], 60,
                     "service: the second login did not reach the service")
            portal.show_portal(desk, "second-login")

            # The assistant tools' diagnosis, from the panel's menu.
            def menu_button():
                try:
                    return [(w, n) for w in desk.tree() if w.showing and w.find("check box", "安全应用")
                            for n in w.find("push button") if n.showing and not n.name
                            and tuple(n.extents[2:]) == (25, 25)]
                except Exception:
                    return []
            panel, button = wait_for(menu_button, 30, "no menu button on the panel")[0]
            bx, by, bw, bh = portal.on_screen(desk, panel, button)
            px, py, pw, ph = wait_for(lambda: flows.panel_place(desk, panel), 30, "the panel's place is not known")
            before = set(box for _, box in desk.x_windows())
            portal.click(desk, panel, button)

            def menu_beside_button():
                """The windows the click mapped beside the panel (its buttons
                stay in sight), level with the button."""
                return [(x, y, w, h) for x, y, w, h in set(box for _, box in desk.x_windows()) - before
                        if (x + w <= px or x >= px + pw) and y <= by + bh and by <= y + h]
            try:
                wait_for(menu_beside_button, 30, "the menu did not open beside the panel at its button")
            finally:
                desk.shot("menu")
            # The menu is not in the accessibility tree: its second entry is
            # chosen with the keyboard.
            desk.key("Down", "Down", "Return")
            desk.wait_window(TOOLS_TITLE)
            click_when_shown(desk, "push button", "开始诊断", "no diagnosis on the assistant tools")
            wait_for(lambda: [n for _, n in portal.showing(desk, "label", None) if n.name.startswith("诊断完成")],
                     60, "the diagnosis did not end")
            desk.shot("diagnosis")
            tools = [w for w in desk.tree() if w.showing and w.find(name=SERVICE_ROW)][0]
            service = tools.find(name=SERVICE_ROW)[0]
            # The status cell on the service's row.
            row = [n.name for n in tools.walk() if n.name in (RUNNING, "异常") and n.showing
                   and abs(n.extents[1] - service.extents[1]) < service.extents[3] // 2]
            self.assertEqual([RUNNING], row, [(n.role, n.name, n.extents) for n in tools.walk() if n.name])
            self.assertIsNone(client.poll(), "the desktop program ended")


if __name__ == "__main__":
    unittest.main(verbosity=2)
