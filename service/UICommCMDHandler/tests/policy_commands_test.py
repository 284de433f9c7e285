"""The policy queries (desktop list 14, rule list 16, virtual interface 7,
"UIGetPolicys", "testAction", "GetGateWayAddrList") through the independent
command client (testing/cmdclient) against PolicyCommandHost, which serves
the command port as the service does with gateways and stores fed directly.
Runs inside testing/nsrun --mount --net."""

import json
import os
import select
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

import cmdclient
from cmdclient import Reply, json_body

HOST = os.environ.get("QG_POLICY_HOST", "")
SEATS = "/run/systemd/seats"
NOBODY = 65534
NOT_PERMITTED = -119
NOTICE = 53
START_LIMIT = 30
ANSWER_LIMIT = 10

NOT_AUTHED = "当前未认证成功!"
NO_ADDRESSES = "网关下发地址列表为空"
DESKTOP_BAD_REQUEST = "获取应用列表失败，请求数据无效!"
NO_VIRTUAL_ADDRESS = "获取虚拟地址失败，不能使用隧道应用，请重新登录再试!"


def desktop_unknown(gateway_id):
    return "获取应用列表失败，未找到id为[%s]的服务器" % gateway_id


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


def setUpModule():
    if os.environ.get("QG_NS_MOUNT") != "1" or os.environ.get("QG_NS_NET") != "1":
        raise unittest.SkipTest("must run under testing/nsrun --mount --net")
    if not HOST:
        raise unittest.SkipTest("QG_POLICY_HOST names no program")


class PolicyHost:
    """The host process: its command port, its notifications and its control
    lines; everything it prints on standard error goes to a file."""

    def __init__(self):
        self.pushes = cmdclient.PushListener(0)
        self.errors = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([HOST, "--push-port", str(self.pushes.port)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.errors)
        line = self.read_line(START_LIMIT)
        if not line.startswith("port "):
            self.stop()
            raise AssertionError("host did not start: %r" % line)
        self.port = int(line.split()[1])

    def read_line(self, limit):
        ready, _, _ = select.select([self.proc.stdout], [], [], limit)
        return self.proc.stdout.readline().decode("utf-8").strip() if ready else ""

    def control(self, line):
        self.proc.stdin.write((line + "\n").encode("utf-8"))
        self.proc.stdin.flush()
        answer = self.read_line(ANSWER_LIMIT)
        if answer != "ok":
            raise AssertionError("control %r: %r" % (line, answer))

    def ask(self, code, body=b""):
        return cmdclient.request(code, body, port=self.port, timeout=ANSWER_LIMIT)

    def ask_as(self, uid, code, body=b""):
        return cmdclient.request_as(uid, code, body, port=self.port, timeout=ANSWER_LIMIT)

    def next_notice(self):
        """The message of the next notice, or None when none comes."""
        push = self.pushes.wait_for(NOTICE, ANSWER_LIMIT)
        return None if push is None else push.json().get("message")

    def stop(self):
        """Ends the host; its exit status and what it reported."""
        self.pushes.close()
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        try:
            status = self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        self.errors.seek(0)
        report = self.errors.read().decode("utf-8", "replace")
        self.errors.close()
        return status, report


# What the host files (PolicyCommandHost.cpp, Feed), as the rule list of
# code 16 shows each rule: (gateway or None, name, id, proxy type text, ip,
# first port, last port, protocol text).
RULES = {
    "v6": ("ssl1", "six", "v6", "APP_PROXY", "", 0, 65535, "TCP"),
    "a1": ("ssl1", "OA", "a1", "APP_PROXY", "10.1.0.0", 80, 443, "TCP"),
    "p2": ("ssl1", "two", "p2", "PROXYTYPE_UNKNOWN", "10.3.0.0", 0, 65535, "UDP"),
    "b1": ("ssl2", "mail", "b1", "APP_PROXY", "10.9.0.0", 0, 65535, "ICMP"),
    "n1": ("idle", "idle", "n1", "APP_PROXY", "10.8.0.0", 0, 65535, "TCP"),
    "o1": (None, "orphan", "o1", "APP_PROXY", "10.6.0.0", 0, 65535, "PROTOCOL_UNKNOWN"),
    "t1": ("ssl1", "tunnel", "t1", "TUN_PROXY", "10.2.0.0", 0, 65535, "IP"),
    "i1": ("ipsec1", "ipsec", "i1", "IPSEC_PROXY", "10.7.0.0", 0, 65535, "IP"),
}


def rule_list(*keys):
    items = []
    for key in keys:
        gateway, name, rule_id, kind, ip, first, last, proto = RULES[key]
        item = {} if gateway is None else {"svrid": gateway}
        item.update({"name": name, "id": rule_id, "proxy_type": kind, "ip": ip, "port_start": first,
                     "port_end": last, "mask": "", "protocol": proto})
        items.append(item)
    return compact({"appserver_list": items}).encode("utf-8")


def policy(rule_id, name, net, mask, mask_len, first, last, proto, trans, addr_type, local=0, mapped=0):
    return {"id": rule_id, "name": name, "destNet": net, "destMask": mask, "destMaskLen": mask_len,
            "startPort": first, "endPort": last, "protocol": proto, "transProtocol": trans, "addrType": addr_type,
            "localProxyPort": local, "serviceMapPort": mapped}


SESSION_ID = "0123456789abcdef0123456789abcdef"
GATEWAY_ENTRIES = {
    "ssl1": {"svrID": "ssl1", "userSession": SESSION_ID,
             "vnic": {"dns": "10.0.0.53", "mask": "255.255.255.0", "vip": "10.0.0.2", "gw": "10.0.0.1"},
             "appPolicyList": [
                 # IPv6: the network and its prefix length, no mask.
                 policy("v6", "six", "2001:db8:1::", "", 48, 0, 65535, 6, 1, 6),
                 # IPv4 after it: the mask and a prefix length of 0.
                 policy("a1", "OA", "10.1.0.0", "255.255.0.0", 0, 80, 443, 6, 1, 4),
                 policy("p2", "two", "10.3.0.0", "255.255.0.0", 0, 0, 65535, 17, 1, 4),
                 policy("t1", "tunnel", "10.2.0.0", "255.255.0.0", 0, 0, 65535, 255, 3, 4),
                 # Reverse proxies as the application and the tunnel rule
                 # they map; the one whose key matches no rule is left out.
                 policy("a1", "OA", "10.1.0.0", "255.255.0.0", 0, 80, 443, 6, 5, 4, 8080, 80),
                 policy("t1", "tunnel", "10.2.0.0", "255.255.0.0", 0, 0, 65535, 255, 5, 4, 2222, 22),
             ]},
    # Follows the reverse proxies above: its ports are its own (0).
    "ssl2": {"svrID": "ssl2", "userSession": "", "vnic": {"dns": "", "mask": "", "vip": "10.0.0.3", "gw": ""},
             "appPolicyList": [policy("b1", "mail", "10.9.0.0", "255.255.255.0", 0, 0, 65535, 1, 1, 4)]},
    "ipsec1": {"svrID": "ipsec1", "userSession": "", "vnic": {"dns": "", "mask": "", "vip": "", "gw": ""},
               "appPolicyList": [policy("i1", "ipsec", "10.7.0.0", "255.255.0.0", 0, 0, 65535, 255, 4, 4)]},
}


def policies(*gateways):
    return compact({"action": "UIGetPolicys", "errCode": 0,
                    "data": [GATEWAY_ENTRIES[g] for g in gateways]}).encode("utf-8")


def children(node):
    """(tag, text) of each child, empty text as ""."""
    return [(c.tag, c.text or "") for c in node]


def desktop_item(desk_id, kind, url, icon_url, ip=""):
    """The children of one Item of the desktop list (type 1, 2 or 3)."""
    rows = [("SvcName", "app " + desk_id), ("SvcType", str(kind)), ("SvcUrl", url)]
    if kind == 1:
        rows.append(("SvcData", "443"))
    else:
        rows += [("SvcIp", ip), ("SvcMask", "255.255.0.0")]
    if kind != 2:
        rows.append(("BrowerType", "2"))
    return rows + [("DesktopID", desk_id), ("IconId", "icon-" + desk_id), ("IconUrl", icon_url)]


def desktop_list(gateway_id, items):
    def check(reply):
        root = reply.xml()
        if root.tag != "AuthTerminalUI" or len(root) != 1:
            return False
        lst = root[0]
        return (lst.tag == "DesktopList" and lst.attrib == {"svrid": gateway_id}
                and [children(i) for i in lst] == items and all(i.tag == "Item" for i in lst))
    return check


def vnic_doc(expected):
    return lambda reply: reply.xml().tag == "AuthTerminalUI" and xml_tree(reply.xml()) == expected


def xml_tree(node):
    """(tag, text or children) of every child, recursively."""
    return [(c.tag, xml_tree(c) if len(c) else (c.text or "")) for c in node]


def body_is(expected):
    return lambda reply: reply.body == expected


ICON_BASE = "http://192.0.2.10:8443/icons/"
TRICKY_URL = "https://oa/?a=1&b=<2>&c=&amp;"


class PolicyCommandsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = PolicyHost()

    @classmethod
    def tearDownClass(cls):
        status, report = cls.host.stop()
        if status != 0 or "Sanitizer" in report:
            raise AssertionError("host ended with %d:\n%s" % (status, report[-4000:]))

    def check_rows(self, rows):
        """rows: (name, code, body, expected status, body check or None for
        a bare header, the notice text expected or None for none)."""
        for name, code, body, status, check, notice in rows:
            with self.subTest(name):
                reply = self.host.ask(code, body)
                self.assertIsInstance(reply, Reply, name)
                self.assertEqual((code, status), (reply.code, reply.status), "%s: %r" % (name, reply))
                if check is None:
                    self.assertEqual(b"", reply.body, name)
                else:
                    self.assertTrue(check(reply), "%s: %s" % (name, reply.body.decode("utf-8", "replace")))
                if notice is not None:
                    self.assertEqual(notice, self.host.next_notice(), name)

    def test_desktop_list(self):
        long_id = "g" * 600
        self.check_rows([
            # The URL with & < > and an entity text reads back unchanged;
            # the type-7 record is skipped.
            ("gateway with every record type", 14, json_body({"svrid": "ssl1"}), 0, desktop_list("ssl1", [
                desktop_item("d1", 1, TRICKY_URL, ICON_BASE + "d1.png"),
                desktop_item("d2", 2, "", ICON_BASE + "d2.png", "10.1.0.0"),
                desktop_item("d3", 3, "http://10.1.0.5/x", ICON_BASE + "d3.png", "10.1.0.0")]), None),
            # The member name is found in any case; the id itself is exact.
            ("member name in another case", 14, json_body({"SvrID": "ssl1"}), 0,
             lambda r: r.xml()[0].attrib == {"svrid": "ssl1"} and len(r.xml()[0]) == 3, None),
            ("id in another case", 14, json_body({"svrid": "SSL1"}), -106, None, desktop_unknown("SSL1")),
            # No virtual address: the type-2 record is left out; no address
            # in use: no icon URL.
            ("gateway without a virtual address", 14, json_body({"svrid": "ssl3"}), 0,
             desktop_list("ssl3", [desktop_item("e1", 1, "http://e1/", "")]), None),
            ("gateway without records", 14, json_body({"svrid": "ssl2"}), 0, desktop_list("ssl2", []), None),
            ("IPSec gateway", 14, json_body({"svrid": "ipsec1"}), -106, None, ""),
            ("unknown id", 14, json_body({"svrid": "nope"}), -106, None, desktop_unknown("nope")),
            ("over-long id", 14, json_body({"svrid": long_id}), -106, None, desktop_unknown(long_id[:511])),
            ("no body", 14, b"", -106, None, DESKTOP_BAD_REQUEST),
        ])

    def test_rule_list(self):
        everything = rule_list("v6", "a1", "p2", "b1", "n1", "o1", "t1", "i1")
        self.check_rows([
            # Reverse proxies never listed; a rule without a gateway has no
            # "svrid"; a rule that shows type 2 is "PROXYTYPE_UNKNOWN".
            ("no body: every gateway", 16, b"", 0, body_is(everything), None),
            ("empty id: every gateway", 16, json_body({"svrid": ""}), 0, body_is(everything), None),
            ("one gateway", 16, json_body({"SvrId": "ssl1"}), 0, body_is(rule_list("v6", "a1", "p2", "t1")), None),
            ("gateway not logged in", 16, json_body({"svrid": "idle"}), 0, body_is(rule_list("n1")), None),
            ("gateway without rules", 16, json_body({"svrid": "ssl3"}), -705, None, None),
            ("unknown id", 16, json_body({"svrid": "nope"}), -705, None, None),
        ])

    def test_virtual_interface(self):
        self.check_rows([
            ("routes of the tunnel rules", 7, json_body({"svrid": "ssl1"}), 0, vnic_doc([
                ("SvrID", "ssl1"), ("VnicLocalAddr", "10.0.0.2"), ("VnicLocalAddrMask", "255.255.255.0"),
                ("VnicLocalAddrGateway", "10.0.0.1"), ("VnicLocalDns", "10.0.0.53"),
                ("Route", [("RouteItem", [("IP", "10.2.0.0"), ("Mask", "255.255.0.0")])])]), None),
            ("no tunnel rules: empty Route", 7, json_body({"svrid": "ssl2"}), 0, vnic_doc([
                ("SvrID", "ssl2"), ("VnicLocalAddr", "10.0.0.3"), ("VnicLocalAddrMask", ""),
                ("VnicLocalAddrGateway", ""), ("VnicLocalDns", ""), ("Route", "")]), None),
            ("no settings: empty root", 7, json_body({"svrid": "ipsec1"}), 0, vnic_doc([]), None),
            ("settings without an address", 7, json_body({"svrid": "ssl3"}), 0, vnic_doc([]), NO_VIRTUAL_ADDRESS),
            ("unknown id", 7, json_body({"svrid": "nope"}), -106, None, None),
            ("no body", 7, b"", -106, None, None),
        ])
        # The rows without a notice sent none: the next one is this one's.
        self.host.ask(14, b"")
        self.assertEqual(DESKTOP_BAD_REQUEST, self.host.next_notice())

    def test_policy_list(self):
        def ask(body):
            return json_body(dict(body, action="UIGetPolicys"))

        self.check_rows([
            # Logged-in gateways with rules: ssl3 has none, idle is not
            # logged in.
            ("every gateway", 99, ask({"svrid": ""}), 0, body_is(policies("ssl1", "ssl2", "ipsec1")), None),
            ("no id", 99, ask({}), 0, body_is(policies("ssl1", "ssl2", "ipsec1")), None),
            ("member name in another case", 99, ask({"SVRID": "ssl2"}), 0, body_is(policies("ssl2")), None),
            ("gateway without rules", 99, ask({"svrid": "ssl3"}), 0, body_is(policies()), None),
            ("gateway not logged in", 99, ask({"svrid": "idle"}), 0, body_is(policies()), None),
            ("unknown id", 99, ask({"svrid": "nope"}), -805, None, None),
        ])

    def test_address_list_actions(self):
        def reply(code, info=None, data=None):
            doc = {"action": "GetGateWayAddrList", "errCode": code}
            doc.update({"errInfo": info} if code != 0 else {"data": data})
            return compact(doc).encode("utf-8")

        rows = [
            # (name, control line: logged in, default gateway, web, gateway addresses; reply)
            ("not logged in", "addresses 0 ssl1 - 192.0.2.1", reply(-109, NOT_AUTHED)),
            ("no default gateway", "addresses 1 - - -", reply(-101, "未找到指定ID的认证服务器")),
            ("default gateway not logged in", "addresses 1 idle - 192.0.2.1", reply(-109, NOT_AUTHED)),
            ("no addresses", "addresses 1 ssl1 - -", reply(-806, NO_ADDRESSES)),
            ("gateway addresses only", "addresses 1 ssl1 - 192.0.2.1,192.0.2.2",
             reply(0, data={"gwaddrNum": 2, "gatewayaddrList": ["192.0.2.1", "192.0.2.2"]})),
            ("web-service addresses only", "addresses 1 ssl1 198.51.100.7 -",
             reply(0, data={"wbaddrNum": 1, "webserviceList": ["198.51.100.7"]})),
            ("both lists", "addresses 1 ssl1 198.51.100.7,198.51.100.8 192.0.2.1",
             reply(0, data={"wbaddrNum": 2, "webserviceList": ["198.51.100.7", "198.51.100.8"], "gwaddrNum": 1,
                            "gatewayaddrList": ["192.0.2.1"]})),
        ]
        for name, line, expected in rows:
            with self.subTest(name):
                self.host.control(line)
                got = self.host.ask(99, json_body({"action": "GetGateWayAddrList"}))
                self.assertIsInstance(got, Reply, name)
                self.assertEqual((99, 0), (got.code, got.status), name)
                self.assertEqual(expected.decode("utf-8"), got.body.decode("utf-8"), name)
        got = self.host.ask(99, json_body({"action": "testAction"}))
        self.assertEqual(b'{"action":"testAction","errCode":0,"data":{}}', got.body)

    def test_other_users_get_the_same_answers(self):
        # Logind's runtime folder, the test's own: no desktop user, so that
        # only root counts as a permitted caller.
        os.makedirs(SEATS, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "seats", SEATS], check=True)
        try:
            self.host.control("addresses 1 ssl1 - 192.0.2.1")
            policy_query = json_body({"action": "UIGetPolicys"})
            for code, body in [(14, json_body({"svrid": "ssl1"})), (16, b""), (7, json_body({"svrid": "ssl1"})),
                               (99, policy_query), (99, json_body({"action": "testAction"})),
                               (99, json_body({"action": "GetGateWayAddrList"}))]:
                with self.subTest(body.decode("utf-8") or str(code)):
                    root = self.host.ask(code, body)
                    self.assertIsInstance(root, Reply)
                    self.assertEqual(0, root.status)
                    other = self.host.ask_as(NOBODY, code, body)
                    expected = root.body.decode("utf-8").strip()
                    if body == policy_query:
                        # The session id opens gateway channels: root reads
                        # it, anyone else the same reply with it empty.
                        self.assertIn(SESSION_ID, expected)
                        expected = expected.replace(SESSION_ID, "")
                    self.assertEqual((code, 0, expected), other)
            # The same host refuses that user a command that needs a
            # permitted caller: the check is there, and these are open.
            refused = self.host.ask_as(NOBODY, 1, b"")
            self.assertEqual((1, NOT_PERMITTED), refused[:2] if refused else None)
            # No other open query gives that user the session id either.
            for code, body in [(10, b""), (17, b""), (18, b""), (19, b""), (21, b""), (22, b""), (103, b""),
                               (215, b""), (216, b""), (99, json_body({"action": "TAC_UI_QUERY_STATUS"})),
                               (99, json_body({"action": "UIQueryWM"})),
                               (99, json_body({"action": "UIGetPolicys", "svrid": "ssl1"}))]:
                with self.subTest(body.decode("utf-8") or str(code)):
                    other = self.host.ask_as(NOBODY, code, body)
                    self.assertIsNotNone(other)
                    self.assertNotIn(SESSION_ID, other[2])
        finally:
            subprocess.run(["umount", SEATS], check=False)


if __name__ == "__main__":
    unittest.main(verbosity=2)
