"""Journey 4, restart while logged in: the user logs in through the login
window with "remember password" ticked and the panel shows the gateway's
portal (its application, published on a local port by the reverse proxy).
The service restarts: the desktop program shows the user logged out, the
login window holds the saved password, one press of the login button logs
in again, and the portal is there again, application and local port."""

import unittest

from harness import Journey, wait_for
import flows
import portal



class RestartJourney(unittest.TestCase):
    def test_restart_while_logged_in(self):
        with Journey("04_restart") as j:
            desk, client = portal.start(j)
            win = portal.login_window(desk)
            desk.shot("login-window")
            portal.password_login(desk)
            wait_for(lambda: portal.logged_in_gateways() == [portal.GW_ID], 60,
                     "service: the login did not reach the service")
            portal.show_portal(desk, "portal")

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
            self.assertEqual([], portal.logged_in_gateways())
            self.assertTrue(win.find("check box", "记住密码")[0].checked)
            flows.press_login(desk)
            wait_for(lambda: portal.logged_in_gateways() == [portal.GW_ID], 60,
                     "service: no login with the saved password")
            portal.show_portal(desk, "portal-again")
            self.assertIsNone(client.poll(), "the desktop program ended")


if __name__ == "__main__":
    unittest.main(verbosity=2)
