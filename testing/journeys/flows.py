"""What several journeys do the same way: a password gateway with the
applications a user is given, the service configured for it, and the user's
steps in the login window."""

import copy
import json
import os

from harness import edit_config, wait_for

LOGIN_TITLE = "QuillGate"
SETTINGS_TITLE = "设置中心"
GW_ID = "journey-gw"
GW_ALIAS = "网关一"
USER = "alice"
PASSWORD = "journey-pass-6620"
SOCKS_PORT = 11080
# The application behind the gateway: a web server the access rules reach
# by TCP, which the portal lists.
APP_IP = "10.66.1.10"
APP_NAME = "内网门户"
NETINFO = {"netinfos": [{"gateways": [{"apps": [
    {"proxy_type": 1, "id": "web1", "name": "intranet-web", "ip": APP_IP, "mask": "255.255.255.255",
     "protocol": 6, "port_start": 80, "port_end": 80}]}]}]}
TERMINAL = {"terminal_cfgs": [[{"name": "DesktopList", "children": [
    {"name": "Desktop", "attrs": {"ServiceID": "web1", "DesktopID": "d1", "SvcType": 1, "Description": APP_NAME,
                                  "AppPackageInfo": "http://%s:80/portal" % APP_IP}}]}]]}


def password_scenario(**login):
    """The gateway's scenario: one TLCP listener "pwd" without client
    certificates; every login by PASSWORD (login's entries added to the
    login's); the access rules and the portal's application; application
    tunnels answered by the gateway's web server."""
    return {
        "listeners": [{"name": "pwd", "transport": "tlcp", "tlcp": {"client_cert": "none"}}],
        "domains": {"1": dict({"password": PASSWORD}, **login),
                    "2": {"policies": {"2": {"netinfo": copy.deepcopy(NETINFO)}, "3": {"terminal": TERMINAL}}},
                    "3": {"target": "http"}},
    }


def configure_gateway(gw, listener="pwd"):
    """The service's configuration (stopped service) with the one gateway
    and the local SOCKS proxy on."""
    def change(conf):
        conf["AutoRun"] = False
        conf["svrconf"] = {"defaultSelect": GW_ID, "svrList": [
            {"svr_id": GW_ID, "alias": GW_ALIAS, "protocol": "SSL",
             "addrList": [{"ip": "127.0.0.1", "port": gw.port(listener)}]}]}
        conf["localproxy"]["socksproxy"] = True
        conf["localproxy"]["socksproxy_port"] = SOCKS_PORT
    edit_config(change)


def gateway_with_password(j, **login):
    """Installed tree, gateway and service, ready for a password login."""
    j.install()
    gw = j.gateway(password_scenario(**login))
    j.first_start()
    configure_gateway(gw)
    j.start_service()
    return gw


def top_buttons(window):
    """The picture buttons of a window's title row, left to right."""
    x, y, w, h = window.extents
    return sorted((b for b in window.find("push button") if not b.name and b.extents[1] < y + 40),
                  key=lambda b: b.extents[0])


def login_window(desk, limit=60):
    """The login window (the panel has the same title: told apart by its
    login button)."""
    return desk._settled(lambda w: w.name == LOGIN_TITLE and w.find("push button", "登 录"), limit,
                         "no login window")


def type_password_login(desk, user=USER, password=PASSWORD, remember=False):
    """The user name and password typed into the login window, "remember
    password" ticked or not; the login window as it was before the login."""
    login = login_window(desk)
    name, secret = sorted(login.find("text"), key=lambda n: n.extents[1])
    desk.fill(name, user)
    desk.fill(secret, password, secret=True)
    box = login.find("check box", "记住密码")[0]
    if box.checked != remember:
        desk.click_node(box)
        wait_for(lambda: login_window(desk).find("check box", "记住密码")[0].checked == remember, 20,
                 "click: 记住密码 did not change")
    return login


def press_login(desk):
    """The login button pressed once it takes a press; the press must start
    a login (the program's logging-in state), or the step fails as a click.
    Not pressed twice: a late first press would log in twice."""
    started = desk.client_log().count("update client status to 1")
    button = wait_for(lambda: [b for b in login_window(desk).find("push button", "登 录") if b.enabled], 20,
                      "click: the login button stayed disabled")[0]
    desk.click_node(button)
    wait_for(lambda: desk.client_log().count("update client status to 1") > started, 30,
             "click: the login button's press started no login")


def client_state(desk):
    """The desktop user's state file of the program, or {}."""
    try:
        with open(desk.client_data("QuillGateClient.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def panel_window(desk, limit=60):
    """The main panel: titled like the login window, without its login
    button."""
    return desk._settled(lambda w: w.name == LOGIN_TITLE and not w.find("push button", "登 录")
                         and w.extents[2] > 0, limit, "no main panel")


def panel_place(desk, panel):
    """Where the panel's X window is now (its accessible place lags a
    slide)."""
    size = panel.extents[2:]
    places = [b for t, b in desk.x_windows() if b[2:] == size and t == LOGIN_TITLE]
    return places[0] if len(places) == 1 else None


def dock_right(desk, panel, screen_width):
    """The panel dragged by its title row against the right edge of the
    screen, the pointer then moved away: it slides out leaving its strip;
    the pointer on the strip brings it back. The two places it took."""
    x, y, w, h = panel.extents
    grab = (x + w // 2, y + 12)
    desk.xdotool("mousemove", "--sync", str(grab[0]), str(grab[1]), "mousedown", "1")
    for step in range(1, 11):
        desk.xdotool("mousemove", "--sync", str(grab[0] + step * (screen_width - x - w + 20) // 10), str(grab[1]))
    desk.xdotool("mouseup", "1")
    desk.xdotool("mousemove", "--sync", "100", "100")
    hidden = wait_for(lambda: (lambda p: p if p and p[0] >= screen_width - 10 else None)(panel_place(desk, panel)),
                      30, "the panel did not slide to the edge: %r" % (desk.x_windows(),))
    desk.shot("panel-docked")
    desk.xdotool("mousemove", "--sync", str(screen_width - 2), str(hidden[1] + h // 2))
    # Shown again, whole on the screen.
    shown = wait_for(lambda: (lambda p: p if p and p[0] + p[2] <= screen_width else None)(
        panel_place(desk, panel)),
                     30, "the docked panel did not come back: %r" % (panel_place(desk, panel),))
    desk.shot("panel-back-from-edge")
    return hidden, shown


__all__ = [n for n in dir() if not n.startswith("_") and n not in ("copy", "json", "os")]
