"""Journey 1, first start: a fresh installation; the service starts as its
unit starts it; the desktop user's program shows the zero-configuration
step, is told to skip it, and shows the login window: titled, every picture
drawn, no text cut short, and its settings read from the service."""

import os
import unittest

import cmdclient
from cmdclient import active
from desktop import Picture
import looks
from harness import SERVICE_NAME, Journey, read_log, wait_for

ZEROCONF_TITLE = "初始化配置"
LOGIN_TITLE = "QuillGate"


class FirstStart(unittest.TestCase):
    def test_first_start(self):
        with Journey("01_first_start") as j:
            j.install()
            svc = j.start_service()
            with open("/proc/%d/cmdline" % svc.proc.pid, "rb") as f:
                self.assertEqual(SERVICE_NAME.encode(), f.read().split(b"\0")[0])
            # Idle: no session with any gateway.
            state = cmdclient.request(216, timeout=10)
            self.assertEqual((216, 0), (state.code, state.status), repr(state))
            self.assertEqual({"AuthEvent": "-1"}, active.children(state))

            desk = j.desktop()
            client = desk.start_client()
            desk.wait_window(ZEROCONF_TITLE)
            step = desk.accessible_window(ZEROCONF_TITLE)
            shot = desk.shot("zero-configuration")
            for role, name in (("push button", "下载配置"), ("push button", "跳过"), ("label", "地址："),
                               ("label", "端口：")):
                self.assertTrue(step.find(role, name), "no %s %r in the zero-configuration step" % (role, name))
            looks.check_window(self, shot, step)

            desk.click_node(step.find("push button", "跳过")[0])
            wait_for(lambda: not desk.windows(ZEROCONF_TITLE), 30, "the zero-configuration step stayed")
            wid = desk.wait_window(LOGIN_TITLE)
            self.assertEqual(LOGIN_TITLE, desk.title(wid))
            login = desk.accessible_window(LOGIN_TITLE)
            shot = desk.shot("login-window")
            desk.picture("login-window", login)
            for role, name in (("push button", "登 录"), ("check box", "记住密码"), ("check box", "自动登录")):
                self.assertTrue(login.find(role, name), "no %s %r in the login window" % (role, name))
            fields = sorted(login.find("text"), key=lambda n: n.extents[1])
            self.assertEqual(2, len(fields), "user name and password fields: %r" % fields)
            looks.check_window(self, shot, login)
            # Each field's icon at its left end says what the field is for.
            icons = {what: (x + 5, y + (h - 16) // 2, 16, 16)
                     for what, (x, y, w, h) in zip(("user name", "password"), (f.extents for f in fields))}
            self.assertEqual([], looks.shared_pictures(Picture(shot), icons), "one icon for both fields")

            # The desktop user's program read its settings from the service.
            self.assertNotIn("refused cmd", read_log())
            self.assertNotIn("get config from service failed", desk.client_log())
            self.assertIsNone(client.poll(), "the desktop program ended")
            self.assertTrue(os.path.exists(desk.client_data("QuillGateClient.json")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
