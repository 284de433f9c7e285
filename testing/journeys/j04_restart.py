"""Journey 4, restart while logged in: the user logs in through the login
window with "remember password" ticked and the panel shows the gateway's
portal (its application, published on a local port by the reverse proxy).
The service restarts: the desktop program shows the user logged out, the
login window holds the saved password, one press of the login button logs
in again, and the portal is there again, application and local port."""

import unittest

from cmdclient import request
from harness import Journey, scaled, wait_for
import portal

ZEROCONF_TITLE = "初始化配置"


def logged_in_gateways():
    listed = request(21, timeout=scaled(10))
    return [g["svrid"] for g in listed.json()["gw_list"]] if listed.code == 21 and listed.status == 0 else None


class RestartJourney(unittest.TestCase):
    def portal_shown(self, desk, step):
        """The docked panel's secure-applications page with the gateway's
        tab, the application among the icons the service hands it, and the
        reverse proxy's local port answering for the application."""
        def tab():
            try:
                return [n for w in desk.tree() if w.showing for n in w.find("check box", "安全应用") if n.showing]
            except Exception:
                return []

        def gateway_page():
            try:
                return [n for w in desk.tree() for n in w.find("page tab", "portal") if n.showing]
            except Exception:
                return []

        def opened():
            """The tab clicked until its page shows (the panel may still be
            sliding into its place when first found)."""
            if gateway_page():
                return True
            found = tab()
            if found:
                desk.click_node(found[0])
            return False
        try:
            wait_for(opened, 60, "no page of the gateway on the panel")
        except AssertionError:
            desk.shot(step + "-no-gateway-page")
            raise AssertionError("no page of the gateway on the panel: %r" % [
                (w.name, w.showing, [(n.role, n.name, n.showing) for n in w.walk() if n.role == "page tab"])
                for w in desk.tree()])
        wait_for(lambda: portal.published_desktops() == [portal.APP_NAME], 30,
                 "the application's icon: %r" % portal.published_desktops())
        desk.shot(step)
        page = wait_for(portal.reverse_proxy_page, 30, "the reverse proxy's port does not answer")
        self.assertIn("/journey", page)

    def test_restart_while_logged_in(self):
        with Journey("04_restart") as j:
            j.install()
            gw = j.gateway(portal.scenario())
            j.first_start()
            portal.configure(gw)
            j.start_service()
            desk = j.desktop()
            client = desk.start_client()
            win = portal.login_window(desk)
            desk.shot("login-window")
            portal.password_login(desk)
            wait_for(lambda: logged_in_gateways() == [portal.GW_ID], 60, "the login did not reach the service")
            self.portal_shown(desk, "portal")

            j.stop_service()
            desk.shot("service-stopped")
            j.start_service()

            # The change shown: the panel gone, the login window back.
            def logged_out_view():
                try:
                    wins = [w for w in desk.tree() if w.showing]
                except Exception:
                    return None
                if any(w.find("check box", "安全应用") for w in wins):
                    return None
                return [w for w in wins if w.name == portal.LOGIN_TITLE and w.find("push button", "登 录")]
            win = wait_for(logged_out_view, 60, "the desktop program still shows the panel after the restart")[0]
            desk.shot("after-restart")
            self.assertEqual([], logged_in_gateways())
            self.assertTrue(win.find("check box", "记住密码")[0].checked)
            desk.click_node(win.find("push button", "登 录")[0])
            wait_for(lambda: logged_in_gateways() == [portal.GW_ID], 60, "no login with the saved password")
            self.portal_shown(desk, "portal-again")
            self.assertIsNone(client.poll(), "the desktop program ended")


if __name__ == "__main__":
    unittest.main(verbosity=2)
