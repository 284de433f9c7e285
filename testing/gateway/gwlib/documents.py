"""Builders of the gateway's NetInfo and terminal-configuration documents.

Documents are described by plain data (dicts and lists, so that a scenario's
JSON can carry them) and built as XML text:

- An element is {"name": ..., "attrs": {...}, "children": [...], "text": ...}
  or {"raw": "<any text/>"} (put in as it stands, well-formed or not).
  An attribute whose value is None is left out; other values are written
  with str(), so over-long texts and numbers out of range go in unchanged.
- NetInfo: netinfo_document(spec), spec = {"root": "Policy", "netinfos": [
  {"gateways": [{"apps": [...], "gateway_addrs": [...], "webservice_addrs":
  [...], "cascade": [...], "extra": [...]}], "extra": [...]} ]}; an app is
  a dict of "AppServer" attributes (app() fills the usual ones), an address
  a text (a dict of attributes for other shapes).
- TerminalCfg: terminal_cfg_document(spec), spec = {"root": "Policy",
  "terminal_cfgs": [[element, ...], ...]}, each inner list the children of
  one "TerminalCfg" element; the node helpers below build the usual ones.

- System configuration: syscfg_document(spec), spec = {"root": "Policy",
  "system_cfgs": [{"portal": url, "upgrade": url, "download_port": n,
  "admins": [{"name": ..., "contact": ...}], "extra": [element, ...]}]};
  a key left out leaves its element out.
- Terminal security check: sec_check_document(spec), the JSON document itself.
- Message: message_document(spec), spec = {"messages": [{"end_time", "title",
  "content" (plain text; the builder writes it Base64), "author", "date",
  "uuid", "type"}]}.

Command line: documents.py netinfo|terminal|syscfg|sec_check|message '<json spec>' prints the document
('@path' reads the spec from a file).
"""
import base64
import json
import sys
from xml.sax.saxutils import escape, quoteattr


def element(name, attrs=None, children=None, text=None):
    return {"name": name, "attrs": attrs or {}, "children": children or [], "text": text}


def raw(text):
    return {"raw": text}


def render(e):
    if "raw" in e:
        return e["raw"]
    attrs = "".join(" %s=%s" % (k, quoteattr(str(v))) for k, v in e.get("attrs", {}).items() if v is not None)
    inner = "".join(render(c) for c in e.get("children", []))
    if e.get("text") is not None:
        inner = escape(str(e["text"])) + inner
    if not inner:
        return "<%s%s/>" % (e["name"], attrs)
    return "<%s%s>%s</%s>" % (e["name"], attrs, inner, e["name"])


# NetInfo ---------------------------------------------------------------

def app(id, ip, mask="255.255.255.255", proxy_type=1, protocol=6, port_start=0, port_end=65535, name=None,
        **more):
    """The attributes of one "AppServer"; more adds or overrides (None drops)."""
    attrs = {"proxy_type": proxy_type, "id": id, "name": name if name is not None else id, "ip": ip,
             "mask": mask, "protocol": protocol, "port_start": port_start, "port_end": port_end}
    attrs.update(more)
    return attrs


def many_apps(count, first_net="10.0.0.0", prefix=24, **common):
    """count application rules on consecutive /prefix networks."""
    base = sum(int(p) << (24 - 8 * i) for i, p in enumerate(first_net.split(".")))
    step = 1 << (32 - prefix)
    mask = ".".join(str((((0xFFFFFFFF << (32 - prefix)) & 0xFFFFFFFF) >> s) & 0xFF) for s in (24, 16, 8, 0))
    out = []
    for i in range(count):
        n = (base + i * step) & 0xFFFFFFFF
        ip = ".".join(str((n >> s) & 0xFF) for s in (24, 16, 8, 0))
        out.append(app("app%d" % i, ip, mask, **common))
    return out


def _addr(tag, a):
    return element(tag, a if isinstance(a, dict) else {"ip": a})


def gateway_element(gw):
    children = []
    if "apps" in gw:
        children.append(element("AppServerList", children=[a if "raw" in a else element("AppServer", a)
                                                           for a in gw["apps"]]))
    if "gateway_addrs" in gw or "webservice_addrs" in gw:
        addrs = [_addr("GatewayAddr", a) for a in gw.get("gateway_addrs", [])]
        addrs += [_addr("WebserviceAddr", a) for a in gw.get("webservice_addrs", [])]
        children.append(element("GatewayAddrList", children=addrs))
    if "cascade" in gw:
        children.append(element("CascadeGatewayAddrList", children=[_addr("GatewayAddr", a) for a in gw["cascade"]]))
    children += gw.get("extra", [])
    return element("GateWay", children=children)


def netinfo_element(ni):
    if "raw" in ni:
        return ni
    return element("NetInfo", children=[gateway_element(g) for g in ni.get("gateways", [])] + ni.get("extra", []))


def netinfo_document(spec):
    root = element(spec.get("root", "Policy"), children=[netinfo_element(n) for n in spec.get("netinfos", [])]
                   + spec.get("extra", []))
    return '<?xml version="1.0" encoding="UTF-8"?>' + render(root)


# TerminalCfg -----------------------------------------------------------

def session_timeout(enable=None, time=None):
    return element("SessionTimeout", {"enable": enable, "time": time})


def user_info(name=None, uuid=None):
    return element("UserInfo", {"UserName": name, "UserUUID": uuid})


def control_cfg(use_ndis=None):
    return element("ControlCfg", {"UseNDIS": use_ndis})


def online_update(android=None, windows=None):
    return element("OnlineUpdate", {"AndroidUpdateURL": android, "WindowsUpdateURL": windows})


def heartbeat(check_time=None):
    return element("HeartBeatCfg", {"CheckTime": check_time})


def reconnect(times=None):
    return element("ReconnectCfg", {"times": times})


def flag(name, enable=None):
    """SaveUserPwd, AutoLogin, EnableIPv6, HidePwdAuth, HideCertAuth."""
    return element(name, {"enable": enable})


def _servers(list_name, item_name, lists):
    return [element(list_name, children=[element(item_name, s) for s in servers]) for servers in lists]


def ie_setting(proxy_type=None, exclude_lists=()):
    """exclude_lists: lists of {"ip": ..., "port": ...} dicts, one per "ExcludeSvrList"."""
    return element("IESetting", {"IEProxyType": proxy_type}, _servers("ExcludeSvrList", "ExcludeSvr", exclude_lists))


def proxy_exclude(lists=()):
    return element("ProxyExcludeSetting", children=_servers("ProxyExcludeList", "ProxyExcludeSvr", lists))


def reverse_proxies(entries):
    """entries: dicts of "ServiceID", "local_port", "service_mapport"."""
    return element("ReverseProxyList", children=[element("ReverseProxy", e) for e in entries])


def desktops(entries):
    """entries: dicts of "ServiceID", "DesktopID", "IconID", "IconUrl", "Description", "SvcType",
    "AppPackageInfo", "BrowerType"."""
    return element("DesktopList", children=[element("Desktop", e) for e in entries])


def terminal_cfg_document(spec):
    cfgs = [c if isinstance(c, dict) else element("TerminalCfg", children=c) for c in spec.get("terminal_cfgs", [])]
    root = element(spec.get("root", "Policy"), children=cfgs + spec.get("extra", []))
    return '<?xml version="1.0" encoding="UTF-8"?>' + render(root)


# System configuration --------------------------------------------------


def system_cfg_element(c):
    children = []
    if "portal" in c:
        children.append(element("Portal", {"url": c["portal"]}))
    if "upgrade" in c:
        children.append(element("Upgrade", {"url": c["upgrade"]}))
    if "download_port" in c:
        children.append(element("InternetNatInfo", {"downloadport": c["download_port"]}))
    if "admins" in c:
        children.append(element("Administrators", children=[element("Administrator", a) for a in c["admins"]]))
    return element("SystemCfg", children=children + c.get("extra", []))


def syscfg_document(spec):
    cfgs = [system_cfg_element(c) for c in spec.get("system_cfgs", [])]
    root = element(spec.get("root", "Policy"), children=cfgs + spec.get("extra", []))
    return '<?xml version="1.0" encoding="UTF-8"?>' + render(root)


def message_document(spec):
    """spec = {"root": "Policy", "messages": [{"end_time", "title", "content" (plain text, sent Base64),
    "author", "date", "uuid", "type"}]}; a key left out leaves its element out."""
    names = [("end_time", "EndTime"), ("title", "Title"), ("content", "Content"), ("author", "Author"),
             ("date", "Date"), ("uuid", "messageUUID"), ("type", "messageType")]
    msgs = []
    for m in spec.get("messages", []):
        children = []
        for key, tag in names:
            if key in m:
                value = m[key]
                if key == "content":
                    value = base64.b64encode(str(value).encode()).decode()
                children.append(element(tag, text=value))
        msgs.append(element("Message", children=children + m.get("extra", [])))
    return '<?xml version="1.0" encoding="UTF-8"?>' + render(element(spec.get("root", "Policy"), children=msgs))


def sec_check_document(spec):
    """The security-check policy is JSON: the spec is the document."""
    return json.dumps(spec, ensure_ascii=False)


BUILDERS = {"netinfo": netinfo_document, "terminal": terminal_cfg_document, "syscfg": syscfg_document,
            "sec_check": sec_check_document, "message": message_document}


def main(argv):
    if len(argv) != 3 or argv[1] not in BUILDERS:
        sys.stderr.write("usage: documents.py netinfo|terminal|syscfg|sec_check|message '<json spec>'\n")
        return 2
    if argv[2].startswith("@"):
        with open(argv[2][1:], encoding="utf-8") as f:
            spec = json.load(f)
    else:
        spec = json.loads(argv[2])
    sys.stdout.write(BUILDERS[argv[1]](spec))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
