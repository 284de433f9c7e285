"""The NetInfo, TerminalCfg and system-configuration document builders."""
import base64
import json
import os
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from gwlib import documents as d  # noqa: E402


class Documents(unittest.TestCase):
    def test_netinfo_shapes(self):
        long_id = "x" * 300
        spec = {"netinfos": [
            {"gateways": [{"apps": [d.app("a1", "10.1.0.0", "255.255.0.0", proxy_type=3, protocol=255),
                                    d.app(long_id, "10.2.0.0", mask=None, name="<&\">")],
                           "gateway_addrs": ["1.2.3.4", {"port": "1"}], "webservice_addrs": ["5.6.7.8"],
                           "cascade": ["9.9.9.9"]}]},
            {"raw": "<NetInfo/>"}]}
        root = ET.fromstring(d.netinfo_document(spec))
        netinfos = root.findall("NetInfo")
        self.assertEqual(len(netinfos), 2)
        self.assertEqual(list(netinfos[1]), [])
        apps = netinfos[0].findall("GateWay/AppServerList/AppServer")
        self.assertEqual([a.get("id") for a in apps], ["a1", long_id])
        self.assertEqual(apps[0].get("proxy_type"), "3")
        self.assertNotIn("mask", apps[1].attrib)
        self.assertEqual(apps[1].get("name"), "<&\">")
        addrs = netinfos[0].find("GateWay/GatewayAddrList")
        self.assertEqual([(a.tag, a.get("ip")) for a in addrs],
                         [("GatewayAddr", "1.2.3.4"), ("GatewayAddr", None), ("WebserviceAddr", "5.6.7.8")])
        self.assertIsNotNone(netinfos[0].find("GateWay/CascadeGatewayAddrList/GatewayAddr"))

    def test_many_apps_cover_consecutive_networks(self):
        apps = d.many_apps(300, "10.0.255.0", 24, proxy_type=3)
        self.assertEqual(len(apps), 300)
        self.assertEqual((apps[0]["ip"], apps[1]["ip"], apps[0]["mask"]), ("10.0.255.0", "10.1.0.0", "255.255.255.0"))
        self.assertEqual(len({a["id"] for a in apps}), 300)

    def test_terminal_cfg_and_command_line(self):
        spec = {"terminal_cfgs": [[d.session_timeout(1, 30), d.reconnect(None),
                                   d.ie_setting("HTTP", [[{"ip": "1.1.1.1", "port": 80}]]),
                                   d.desktops([{"ServiceID": "s1", "SvcType": 1}])],
                                  [d.raw("<GateWayList/>")]]}
        out = subprocess.run([sys.executable, d.__file__, "terminal", json.dumps(spec)], check=True,
                             capture_output=True, text=True).stdout
        cfgs = ET.fromstring(out).findall("TerminalCfg")
        self.assertEqual([c.tag for c in cfgs[0]], ["SessionTimeout", "ReconnectCfg", "IESetting", "DesktopList"])
        self.assertEqual(cfgs[0][0].attrib, {"enable": "1", "time": "30"})
        self.assertEqual(cfgs[0][1].attrib, {})
        self.assertEqual(cfgs[0].find("IESetting/ExcludeSvrList/ExcludeSvr").get("port"), "80")
        self.assertEqual([c.tag for c in cfgs[1]], ["GateWayList"])
        bad = subprocess.run([sys.executable, d.__file__, "other", "{}"], capture_output=True)
        self.assertEqual(bad.returncode, 2)

    def test_system_cfg_blocks(self):
        spec = {"root": "R", "system_cfgs": [
            {"portal": "https://p/?a=1&b=<2>", "upgrade": "u" * 300, "download_port": 70000,
             "admins": [{"name": "a", "contact": "c"}, {"name": "b"}]},
            {"extra": [d.element("Other")]}, {}]}
        root = ET.fromstring(d.syscfg_document(spec))
        self.assertEqual(root.tag, "R")
        first, second, third = root.findall("SystemCfg")
        self.assertEqual([c.tag for c in first], ["Portal", "Upgrade", "InternetNatInfo", "Administrators"])
        self.assertEqual(first.find("Portal").get("url"), "https://p/?a=1&b=<2>")
        self.assertEqual(len(first.find("Upgrade").get("url")), 300)
        self.assertEqual(first.find("InternetNatInfo").get("downloadport"), "70000")
        self.assertEqual([a.attrib for a in first.find("Administrators")], [{"name": "a", "contact": "c"}, {"name": "b"}])
        self.assertEqual([c.tag for c in second], ["Other"])
        self.assertEqual(len(third), 0)

    def test_message_content_is_base64(self):
        doc = d.message_document({"messages": [{"title": "t", "content": "see ###https://x/###"}, {"type": 2}]})
        first, second = ET.fromstring(doc).findall("Message")
        self.assertEqual(base64.b64decode(first.find("Content").text).decode(), "see ###https://x/###")
        self.assertEqual([c.tag for c in first], ["Title", "Content"])
        self.assertEqual(second.find("messageType").text, "2")
        self.assertEqual(json.loads(d.sec_check_document({"os": []})), {"os": []})


if __name__ == "__main__":
    unittest.main()
