"""A password gateway with a portal, and the user's hands on the login
window: the gateway's NetInfo gives one web application, its terminal
configuration a reverse proxy and a desktop icon for it; the desktop
program logs in by password as a user does."""

import os
import socket
import sys
import time
import xml.etree.ElementTree as ET

from cmdclient import json_body, request
import flows
from harness import edit_config, scaled, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "gateway"))
from gwlib import documents  # noqa: E402

GW_ID = "gw-portal"
USER = "alice"
PASSWORD = "journey-pass-4471"
LOGIN_TITLE = "QuillGate"
APP_ID = "web"
APP_NAME = "内网门户"
# The web application behind the gateway (stood for by its HTTP target).
APP_ADDR, APP_PORT = "10.79.0.80", 80
# Where the reverse proxy publishes it on this host.
REVERSE_PORT = 18181


def scenario(logins=8):
    """The gateway: a TLCP listener without client certificates, logins by
    password, the portal's policies."""
    netinfo = {"netinfos": [{"gateways": [{"apps": [
        documents.app(APP_ID, APP_ADDR, port_start=APP_PORT, port_end=APP_PORT, name=APP_NAME)]}]}]}
    terminal = {"terminal_cfgs": [[
        documents.reverse_proxies([{"ServiceID": APP_ID, "local_port": REVERSE_PORT, "service_mapport": APP_PORT}]),
        documents.desktops([{"ServiceID": APP_ID, "DesktopID": "d-web", "IconID": "i-web", "IconUrl": "",
                             "Description": APP_NAME, "SvcType": 1,
                             "AppPackageInfo": "http://%s:%d/portal" % (APP_ADDR, APP_PORT), "BrowerType": 0}])]]}
    return {"listeners": [{"name": "pwd", "transport": "tlcp", "tlcp": {"client_cert": "none"}}],
            "domains": {"1": [{"password": PASSWORD}] * logins,
                        "2": {"policies": {"2": {"netinfo": netinfo}, "3": {"terminal": terminal}}},
                        "3": {"target": "http", "map": {"%s:%d" % (APP_ADDR, APP_PORT): "http"}}}}


def configure(gw):
    """The service's configuration (service stopped): this gateway only."""
    port = gw.port("pwd")

    def change(conf):
        conf["AutoRun"] = False
        conf["svrconf"] = {"defaultSelect": GW_ID, "svrList": [
            {"svr_id": GW_ID, "alias": "portal", "protocol": "ssl", "addrList": [{"ip": "127.0.0.1", "port": port}]}]}
    edit_config(change)


def start(j):
    """A fresh install with the portal gateway, its service and the desktop
    program started: (desktop, the program's process)."""
    j.install()
    gw = j.gateway(scenario())
    j.first_start()
    configure(gw)
    j.start_service()
    desk = j.desktop()
    return desk, desk.start_client()


def reverse_proxy_page(path="/journey"):
    """The page the reverse proxy's port answers with, or None."""
    try:
        with socket.create_connection(("127.0.0.1", REVERSE_PORT), timeout=5) as s:
            s.settimeout(10)
            s.sendall(b"GET %s HTTP/1.0\r\nHost: %s\r\n\r\n" % (path.encode(), APP_ADDR.encode()))
            got = b""
            while len(got) < 65536:
                d = s.recv(4096)
                if not d:
                    break
                got += d
            return got.decode("utf-8", "replace")
    except OSError:
        return None


def login_window(desk, limit=60):
    """The showing login window (its password fields are there)."""
    def found():
        try:
            w = [w for w in desk.tree() if w.name == LOGIN_TITLE and w.showing and w.find("push button", "登 录")]
        except Exception:
            return []
        return w
    return wait_for(found, limit, "no login window")[0]


def on_screen(desk, window, node):
    """(x, y, width, height) of node of the accessible window on the
    screen. The program may report a window it moved itself (the docked
    panel) at 0,0 for a while: the node's place is then taken relative to
    the X window of that size."""
    x, y, w, h = node.extents
    wx, wy, ww, wh = window.extents
    for wid in desk.windows(window.name):
        gx, gy, gw, gh = desk.geometry(wid)
        if (gw, gh) == (ww, wh) and (gx, gy) != (wx, wy):
            return x + gx - wx, y + gy - wy, w, h
    return x, y, w, h


def click(desk, window, node):
    """Clicks node of the accessible window where the screen shows it."""
    x, y, w, h = on_screen(desk, window, node)
    desk.click(x + w // 2, y + h // 2)


def showing(desk, role, name):
    """(window, node) of the showing nodes of that role and name in any
    showing window."""
    try:
        return [(w, n) for w in desk.tree() if w.showing for n in w.find(role, name) if n.showing]
    except Exception:
        return []


def password_login(desk, user=USER, password=PASSWORD, remember=True):
    """Types the user name and password (each read back), ticks "remember
    password" as asked and presses the login button (the press seen to start
    a login)."""
    flows.type_password_login(desk, user, password, remember)
    flows.press_login(desk)


def logged_in_gateways():
    """The gateways the service's work information lists as logged in."""
    listed = request(21, timeout=scaled(10))
    return [g["svrid"] for g in listed.json()["gw_list"]] if getattr(listed, "code", None) == 21 else None


def published_desktops():
    """The names of the desktop icons the service hands the panel for the
    gateway (the panel's own request), or None when it answers otherwise."""
    out = request(14, json_body({"svrid": GW_ID}), timeout=scaled(10))
    if getattr(out, "code", None) != 14 or out.status != 0:
        return None
    text = out.body.decode("utf-8", "replace")
    start = text.find("<")
    return [i.findtext("SvcName") for i in ET.fromstring(text[start:].encode()).iter("Item")] if start >= 0 else []


def show_portal(desk, step):
    """The docked panel's secure-applications page with the gateway's
    tab, the application among the icons the service hands it, and the
    reverse proxy's local port answering for the application."""
    def gateway_page():
        try:
            return [n for w in desk.tree() for n in w.find("page tab", "portal") if n.showing]
        except Exception:
            return []

    clicked = [0.0]

    def opened():
        """The tab clicked, once a second, until its page shows (the panel
        may still be sliding into its place when first found)."""
        if gateway_page():
            return True
        found = showing(desk, "check box", "安全应用")
        if found and time.monotonic() - clicked[0] > 1:
            click(desk, *found[0])
            clicked[0] = time.monotonic()
        return False
    try:
        wait_for(opened, 60, "no page of the gateway on the panel")
    except AssertionError:
        desk.shot(step + "-no-gateway-page")
        raise AssertionError("no page of the gateway on the panel: %r" % [
            (w.name, w.showing, w.extents, [(n.role, n.name, n.showing, n.extents) for n in w.walk()
                                            if n.role == "page tab" or n.name == "安全应用"])
            for w in desk.tree()])
    wait_for(lambda: published_desktops() == [APP_NAME], 30,
             "the application's icon: %r" % published_desktops())
    desk.shot(step)
    wait_for(lambda: "/journey" in (reverse_proxy_page() or ""), 30,
             "the reverse proxy's port does not answer for the application")
