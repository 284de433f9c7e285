"""Journey 4, the service stops and comes back. test_restart_while_logged_in:
the user logs in through the login window with "remember password" ticked
and the panel shows the gateway's portal (its application, published on a
local port by the reverse proxy). The service stops: the desktop program
says so once, in a popup and in the login window, which takes the panel's
place; the service starts again: the program says it is back, the login
window holds the saved password, one press of the login button logs in
again, and the portal is there again, application and local port.
test_stop_while_idle: the same notice while the login window idles, and a
login once the service is back."""

import re
import unittest

from desktop import end
from harness import Journey, wait_for
import flows
import portal

# What the user reads: the popup when the service stops and when it is
# back, and the login window's line while it is away.
GONE = "TvnAuthService 服务已停止，暂时无法登录；服务恢复后将自动重新连接。"
BACK = "TvnAuthService 服务已恢复，可以重新登录。"
AWAY = "服务未运行，暂时无法登录"


def labels(desk, text):
    """The showing labels that read text, in every showing window; None when
    the accessibility tree could not be read (a window coming or going), which
    is no answer either way."""
    try:
        return [(w, n) for w in desk.tree() if w.showing for n in w.walk()
                if n.role == "label" and n.showing and n.name == text]
    except Exception:
        return None


def times_shown(desk, text, what):
    """How many labels read text, once two readings in a row agree on a
    number above zero: one reading of a loaded desktop can miss a window."""
    last = [None]

    def agreed():
        now = labels(desk, text)
        count = None if now is None else len(now)
        agree = count and count == last[0]
        last[0] = count
        return count if agree else None
    return wait_for(agreed, 30, what)


def failure_texts(desk):
    """Other words of a failure shown meanwhile (a request that found no
    service says it in its own popup)."""
    try:
        return [n.name for w in desk.tree() if w.showing for n in w.walk()
                if n.role == "label" and n.showing and "通信异常" in n.name]
    except Exception:
        return None


def read_back(read, what):
    """read()'s first answer that is not None (an unreadable tree)."""
    got = []

    def answered():
        value = read()
        if value is None:
            return False
        got.append(value)
        return True
    wait_for(answered, 30, what)
    return got[0]


def running_time(desk):
    """Seconds of the panel's running time ("hh:mm:ss"), or None when the
    panel shows none."""
    try:
        panel = flows.panel_window(desk, limit=5)
    except Exception:
        return None
    for n in panel.walk():
        m = re.match(r"^(\d{2,}):(\d{2}):(\d{2})$", n.name or "") if n.role == "label" and n.showing else None
        if m:
            return int(m.group(1)) * 3600 + int(m.group(2)) * 60 + int(m.group(3))
    return None


def running_time_of(desk):
    return lambda: running_time(desk)


class RestartJourney(unittest.TestCase):
    def login_window_away(self, desk):
        """The login window showing the service away, its login button
        taking no press."""
        def away():
            win = portal.login_window(desk)
            button = win.find("push button", "登 录")
            return win if button and not button[0].enabled and win.find("label", AWAY) else None
        return wait_for(away, 60, "the login window does not show the service away")

    def told_once_stopped(self, desk, step):
        """The service just stopped: the notice, once, and the login window
        showing it, with no other failure said."""
        with desk.holding_popups():
            wait_for(lambda: labels(desk, GONE), 60, "no word that the service stopped")
            self.login_window_away(desk)
            desk.shot(step)
            self.assertEqual(1, times_shown(desk, GONE, "the stop notice went away"),
                             "the stop was told more than once")
            self.assertEqual([], read_back(lambda: failure_texts(desk), "the windows could not be read"))

    def told_back(self, desk, step):
        with desk.holding_popups():
            wait_for(lambda: labels(desk, BACK), 60, "no word that the service is back")
            wait_for(lambda: labels(desk, AWAY) == [], 60, "the login window still shows the service away")
            desk.shot(step)
            self.assertEqual(1, times_shown(desk, BACK, "the return notice went away"),
                             "the return was told more than once")

    def test_restart_while_logged_in(self):
        with Journey("04_restart") as j:
            desk, client = portal.start(j)
            portal.login_window(desk)
            desk.shot("login-window")
            portal.password_login(desk)
            wait_for(lambda: portal.logged_in_gateways() == [portal.GW_ID], 60,
                     "service: the login did not reach the service")
            portal.show_portal(desk, "portal")

            j.stop_service()
            self.told_once_stopped(desk, "service-stopped")
            self.assertFalse([w for w in desk.tree() if w.showing and w.find("check box", "安全应用")],
                             "the panel stayed while the service is away")
            j.start_service()
            self.told_back(desk, "service-back")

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

    def test_program_restart_while_logged_in(self):
        """The desktop program ends while the gateway stays logged in (the
        service keeps the session) and is started again: its panel counts
        the session's time on from where it stood, not from zero, and greets
        the user only by a name the service knows."""
        with Journey("04_program_restart") as j:
            desk, client = portal.start(j)
            portal.login_window(desk)
            portal.password_login(desk)
            wait_for(lambda: portal.logged_in_gateways() == [portal.GW_ID], 60,
                     "service: the login did not reach the service")
            panel = flows.panel_window(desk)
            self.assertTrue(panel.find("label", "Hi " + portal.USER), "the panel does not greet the user")
            before = wait_for(lambda: (lambda t: t if t is not None and t >= 5 else None)(running_time(desk)), 60,
                              "the panel's running time does not reach 5 s")
            desk.shot("panel-before-restart")

            end(client)
            self.assertIsNotNone(client.poll(), "the desktop program did not end")
            self.assertEqual([portal.GW_ID], portal.logged_in_gateways(), "the session ended with the program")
            client = desk.start_client()
            panel = flows.panel_window(desk)
            after = wait_for(running_time_of(desk), 60, "the restarted program's panel shows no running time")
            desk.shot("panel-after-restart")
            self.assertGreaterEqual(after, before, "the running time started again from zero")
            # The service names the user when the gateway gave it a name (this
            # gateway's terminal settings give none): greeted by that name or
            # not at all, never with a bare "Hi".
            greetings = [n.name for n in flows.panel_window(desk).walk()
                         if n.role == "label" and n.showing and (n.name or "").startswith("Hi")]
            self.assertIn(greetings, ([], ["Hi " + portal.USER]), "the restarted panel greets %r" % greetings)

            # The panel's menu and its about box open beside the panel.
            panel = flows.panel_window(desk)
            x, y, w, h = wait_for(lambda: flows.panel_place(desk, panel), 30, "the panel's place is not known")
            desk.click(x + w - 52, y + 12)
            menu = wait_for(lambda: [b for t, b in desk.x_windows() if b[3] > 100 and b[2] < 300
                                     and (b[0] + b[2] <= x or b[0] >= x + w)], 30,
                            "the panel's menu did not open beside the panel")
            desk.shot("panel-menu")
            desk.key("Up", "Up", "Return")
            # By its title: its width follows the copyright line's font.
            wait_for(lambda: [b for b in map(desk.geometry, desk.windows("关于"))
                              if b[0] + b[2] <= x or b[0] >= x + w], 30,
                     "the about box did not open beside the panel")
            desk.shot("about-box")
            desk.key("Escape")
            self.assertIsNone(client.poll(), "the desktop program ended")

    def test_stop_while_idle(self):
        with Journey("04_stop_idle") as j:
            desk, client = portal.start(j)
            portal.login_window(desk)
            j.stop_service()
            self.told_once_stopped(desk, "idle-service-stopped")
            j.start_service()
            self.told_back(desk, "idle-service-back")
            portal.password_login(desk)
            wait_for(lambda: portal.logged_in_gateways() == [portal.GW_ID], 60,
                     "service: no login once the service was back")
            self.assertIsNone(client.poll(), "the desktop program ended")


if __name__ == "__main__":
    unittest.main(verbosity=2)
