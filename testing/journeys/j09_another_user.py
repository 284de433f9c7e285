"""Journey 9, another user: the desktop user is logged in to a gateway with
the local SOCKS and HTTP proxies on; another account on the same machine
(nobody) gets -119 from the command port directly and a refusal from every
proxy (SOCKS, HTTP, capture) for any address of this host, while the proxies still relay it to a
far host; its own start of the desktop program finds the notification port held
by the desktop user's program, warns and ends, so the desktop user's
program keeps getting the service's notifications; and a hand-off it sends as a second program start
would is not taken, while the desktop user's own second start is."""

import json
import os
import subprocess
import tempfile
import unittest

import cmdclient
from cmdclient import json_body
from harness import Journey, edit_config, read_log, scaled, wait_for  # puts login_e2e on the path
import login_e2e  # noqa: E402
from desktop import SCREEN, end  # noqa: E402
import flows  # noqa: E402
from login_e2e import FAR_HOST, PASSWORD, PWD_GW  # noqa: E402
from other_user import NOBODY, probe_as, run_as  # noqa: E402

ZEROCONF_TITLE = "初始化配置"
LOGIN_TITLE = "QuillGate"
COMMAND_PORT = cmdclient.DEFAULT_PORT
NOTIFY_PORT = cmdclient.DEFAULT_PUSH_PORT
SOCKS_PORT = 11080
HTTP_PORT = 18080
CAPTURE_PORT = 10800
NOT_PERMITTED = -119
# An address of this host's own interface, there once the far host is mapped.
OWN_ADDRESS = "10.252.1.1"
STRANGER_SERVER = "203.0.113.66"
OWN_LINK = ("10.0.0.5", 8443)


def configure(gw):
    def change(conf):
        conf["AutoRun"] = False
        conf["svrconf"] = {"defaultSelect": PWD_GW, "svrList": [
            {"svr_id": PWD_GW, "alias": "pwd", "protocol": "ssl",
             "addrList": [{"ip": "127.0.0.1", "port": gw.port("pwd")}]}]}
        conf["localproxy"].update(socksproxy=True, socksproxy_port=SOCKS_PORT, httpproxy=True,
                                  httpproxy_port=HTTP_PORT)
    edit_config(change)


def logged_in():
    listed = cmdclient.request(21, timeout=10)
    return [g["svrid"] for g in listed.json()["gw_list"]] if isinstance(listed, cmdclient.Reply) else None


class AnotherUser(unittest.TestCase):
    def test_another_user(self):
        with Journey("09_another_user") as j:
            j.install()
            gw = j.gateway()
            j.first_start()
            configure(gw)
            j.start_service()
            desk = j.desktop()
            client = desk.start_client()
            wait_for(lambda: desk.windows(ZEROCONF_TITLE) or desk.windows(LOGIN_TITLE), 60,
                     "the desktop program showed no window")
            if desk.windows(ZEROCONF_TITLE):
                step = desk.accessible_window(ZEROCONF_TITLE)
                desk.click_node(step.find("push button", "跳过")[0])
            desk.wait_window(LOGIN_TITLE)
            desk.shot("desktop-user-login-window")

            # nobody starts the desktop program too, on the same display.
            home = tempfile.mkdtemp(dir=j.work)
            runtime = tempfile.mkdtemp(dir=j.work)
            for path in (home, runtime):
                os.chown(path, NOBODY, NOBODY)
                os.chmod(path, 0o700)
            before = {wid for wid, _, _ in desk.mapped_windows()}
            env = dict(desk.env, HOME=home, USER="nobody", LOGNAME="nobody", XDG_RUNTIME_DIR=runtime,
                       QT_QPA_PLATFORM="xcb", ASAN_OPTIONS="detect_leaks=0")
            env.pop("XDG_DATA_HOME", None)
            with open(os.path.join(j.dir, "nobody-client.out"), "w") as out:
                other = subprocess.Popen([login_e2e.ROOT + "/bin/QuillGateClient"], env=env, user=NOBODY,
                                         group=NOBODY, extra_groups=[], cwd=home, stdout=out,
                                         stderr=subprocess.STDOUT)
            j.stack.callback(end, other)
            other_log = os.path.join(home, ".local/share/velmar/VelMarClientRunLog.txt")

            def read_other_log():
                try:
                    with open(other_log, "rb") as f:
                        return f.read().decode("utf-8", "replace")
                except OSError:
                    return ""
            # The port is another user's: nobody's program warns and ends.
            wait_for(lambda: "quillgate is already running for another user!" in read_other_log(),
                     60, "nobody's program did not warn that the desktop user's program runs")
            # Its popup, slid in at the screen's bottom right.
            desk.still(lambda wid, title, box: wid not in before and box[0] + box[2] > SCREEN[0] - 40
                       and box[1] + box[3] > SCREEN[1] - 60, 30, "nobody's program showed no warning popup")
            desk.shot("nobody-program-warned")
            self.assertEqual(0, other.wait(timeout=scaled(30)), "nobody's program after its warning")

            # The desktop user logs in; the notifications still reach the
            # desktop user's program, none reaches nobody's.
            pwd = login_e2e.login({"SvrId": PWD_GW, "AuthType": 2, "UserName": "alice", "PassWord": PASSWORD})
            self.assertTrue(isinstance(pwd, cmdclient.Reply) and pwd.status == 0, "password login: %r" % pwd)
            wait_for(lambda: "recv service state change, server:%s" % PWD_GW in desk.client_log(), 30,
                     "the desktop user's program got no state notification of the login")
            self.assertNotIn("recv service state change", read_other_log())
            self.assertIsNone(client.poll(), "the desktop user's program ended")
            # The panel the login brings up, in its place.
            panel = flows.panel_window(desk)
            desk.still(lambda wid, title, box: title == LOGIN_TITLE and box[2:] == tuple(panel.extents[2:]), 30,
                       "the panel was not shown whole after the login")
            desk.shot("logged-in")

            # The command port directly: nothing restricted for nobody.
            for code, body in ((1, b""), (20, b""), (99, json_body({"action": "TAC_UI_LOGOUT"}))):
                got = cmdclient.request_as(NOBODY, code, body)
                self.assertIsNotNone(got, "code %d: no reply for nobody" % code)
                self.assertEqual(NOT_PERMITTED, got[1], "code %d as nobody: %r" % (code, got))

            # Through the proxies, to the command port on any address of
            # this host: refused by each protocol, no tunnel opened.
            login_e2e.map_far_host_to_loopback()
            j.stack.callback(login_e2e.unmap_far_host)
            refusals = {"socks5": 2, "socks4": 0x5B, "http-connect": 403, "http-get": 403}
            for host in ("127.0.0.1", "localhost", "::1", "0.0.0.0", OWN_ADDRESS):
                for kind, refused in refusals.items():
                    if kind == "socks4" and ":" in host:
                        continue  # SOCKS4 carries IPv4 only
                    port = SOCKS_PORT if kind.startswith("socks") else HTTP_PORT
                    if kind.startswith("http") and ":" in host:
                        # The HTTP proxy relays IPv4 only: an IPv6 target, on
                        # a CONNECT or a request line, is refused as such.
                        refused = 400
                    got = probe_as(NOBODY, "proxy", kind, port, host, COMMAND_PORT)
                    self.assertEqual(refused, got.get("reply"), "%s to %s: %r" % (kind, host, got))
                    self.assertNotIn("command", got, "%s to %s opened a tunnel: %r" % (kind, host, got))
            # The capture proxy, handed nobody's connections to the command
            # port by a redirect as the filter's rules hand captured ones:
            # closed without being followed.
            self.assertIsNotNone(probe_as(NOBODY, "plain", "127.0.0.1", COMMAND_PORT)["command"],
                                 "no direct answer for nobody before the redirect")
            redirect = ["OUTPUT", "-p", "tcp", "--dport", str(COMMAND_PORT), "-m", "owner", "--uid-owner",
                        str(NOBODY), "-j", "REDIRECT", "--to-ports", str(CAPTURE_PORT)]
            login_e2e.run(["iptables", "-t", "nat", "-I"] + redirect)
            j.stack.callback(subprocess.run, ["iptables", "-t", "nat", "-D"] + redirect, check=False,
                             stderr=subprocess.DEVNULL)
            for host in ("127.0.0.1", OWN_ADDRESS):
                got = probe_as(NOBODY, "plain", host, COMMAND_PORT)
                self.assertIsNone(got["command"], "through the capture proxy to %s: %r" % (host, got))
                self.assertIn("LinuxNetCapThread refused a direct connection to a destination on this host: %s:%d"
                              % (host, COMMAND_PORT), read_log())
            subprocess.run(["iptables", "-t", "nat", "-D"] + redirect, check=True)
            self.assertIn("refused a direct connection to a destination on this host", read_log())
            self.assertEqual([PWD_GW], logged_in(), "the gateway's session did not survive nobody's tries")

            # An ordinary relay for nobody: a page from a far host.
            page = probe_as(NOBODY, "fetch", SOCKS_PORT,
                            "http://%s:%d/e2e-page" % (FAR_HOST, gw.ready["targets"]["http"]))
            self.assertEqual(0, page["status"], page)
            self.assertIn("/e2e-page", page["body"])

            # The logout's notification reaches the desktop user's program.
            seen = desk.client_log().count("recv service state change, server:%s" % PWD_GW)
            logged_out_before = desk.client_log().count("update client status to 0")
            out = cmdclient.request(99, json_body({"action": "TAC_UI_LOGOUT"}), timeout=scaled(60))
            self.assertTrue(isinstance(out, cmdclient.Reply) and out.status == 0, "logout: %r" % out)
            wait_for(lambda: desk.client_log().count("recv service state change, server:%s" % PWD_GW) > seen, 30,
                     "the desktop user's program got no notification of the logout")
            self.assertNotIn("recv service state change", read_other_log())
            wait_for(lambda: desk.client_log().count("update client status to 0") > logged_out_before, 30,
                     "the desktop user's program did not show the logout")
            desk.shot("logged-out")

            # A hand-off as nobody (a download from its server, the window
            # raised), then the desktop user's own second start, now that the
            # user is logged out: logged in, the program refuses any
            # configuration download.
            raised = desk.client_log().count("sysTrayIconActivated")
            stranger = run_as(NOBODY, "handoff", NOTIFY_PORT, json.dumps(
                [[30, {"confSvrIp": STRANGER_SERVER, "confSvrPort": 443}],
                 [15, {"svrid": "", "g_authevent": 28, "g_authstatus": 203}]]), stdin=subprocess.PIPE)
            j.stack.callback(end, stranger)
            sent = stranger.stdout.readline().split()
            self.assertEqual("sent", sent[0] if sent else None, "nobody's hand-off was not sent")
            second = desk.start_client("quillgate://https://%s:%d" % OWN_LINK)
            self.assertEqual(0, second.wait(scaled(30)), "the desktop user's second start")
            desk.wait_window(ZEROCONF_TITLE, 30)
            desk.shot("own-hand-off-address-dialog")
            wait_for(lambda: desk.client_log().count("sysTrayIconActivated") > raised, 30,
                     "the desktop user's second start did not raise the window")
            stranger.stdin.close()
            outcome_text = stranger.stdout.read()
            stranger.stdout.close()
            stranger.stderr.close()
            stranger.wait(scaled(30))
            outcome = json.loads(outcome_text.strip().splitlines()[-1])
            self.assertEqual([], outcome["answered"], "nobody's hand-off was answered")
            log = desk.client_log()
            self.assertIn("config download requested for %s:%d" % OWN_LINK, log)
            self.assertNotIn(STRANGER_SERVER, log)
            self.assertEqual(raised + 1, log.count("sysTrayIconActivated"), "raised for nobody too")
            self.assertEqual(2, log.count("hand-off from port %s refused" % sent[1]))


if __name__ == "__main__":
    unittest.main(verbosity=2)
