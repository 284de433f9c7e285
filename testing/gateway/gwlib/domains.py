"""The domain handshake and the small one-shot request domains."""
import json
import os

from .wire import be16, be32, cstr, identity_token, num, raw_or, text_bytes, length_field

DOMAIN_NAMES = {1: "terminal_auth", 2: "terminal_policy", 3: "socks_proxy", 4: "http_proxy",
                6: "vnic_proxy", 7: "multi_channel", 10: "logout", 11: "change_authed_pwd",
                12: "change_pwd", 32: "app_auth", 33: "probe", 34: "ad_list", 37: "master_addr",
                38: "pin_report", 39: "fingerprint_key", 40: "fingerprint_delete",
                41: "terminal_report"}


class Sessions:
    """Gateway session ids handed out, so a repeated id can be recognised."""

    def __init__(self):
        self.issued = set()

    def confirm_id(self, sent, hs):
        mode = hs.get("session", "keep")
        if mode not in ("keep", "new"):
            sid = bytes.fromhex(mode)
        elif mode == "keep" and sent != bytes(32):
            sid = sent
        else:
            sid = os.urandom(32)
        self.issued.add(sid)
        return sid


def read_domain_request(conn):
    req = conn.recv_exact(35)
    fields = {"version": req[0], "terminal": req[1], "session_id": req[2:34].hex(),
              "domain": req[34]}
    conn.record.message("domain_request", req, **fields)
    conn.record.set(domain=req[34], domain_name=DOMAIN_NAMES.get(req[34], "unknown"))
    return req


def domain_reply(conn, sessions, req, hs):
    """Answers the handshake; False when it was a refusal (or no answer is due)."""
    if req[34] == 10 and not hs.get("reply_to_logout"):
        return False
    status = num(hs.get("status", 0))
    if status == 0:
        sid = sessions.confirm_id(req[2:34], hs)
        reply = raw_or(hs, lambda: be32(0) + be16(num(hs.get("length", 32))) + sid)
        conn.record.message("domain_reply", reply, status=0, session_id=sid.hex(),
                            repeated=(sid == req[2:34]))
        conn.send(reply)
        return True
    text = text_bytes(hs, "refused")
    reply = raw_or(hs, lambda: be32(status) + length_field(hs, len(text)) + text)
    conn.record.message("domain_reply", reply, status=status)
    conn.send(reply)
    return False


def _status_reply(conn, cfg, kind):
    status = num(cfg.get("status", 0))
    reply = raw_or(cfg, lambda: be32(status))
    conn.record.message(kind, reply, status=status)
    conn.send(reply)
    return status


def _status_text_reply(conn, cfg, kind):
    """Status, and after a non-zero one a 16-bit length and the text."""
    status = num(cfg.get("status", 0))

    def build():
        if status == 0:
            return be32(0)
        text = text_bytes(cfg, "error")
        return be32(status) + length_field(cfg, len(text)) + text

    reply = raw_or(cfg, build)
    conn.record.message(kind, reply, status=status)
    conn.send(reply)


def terminal_report(conn, cfg):
    head = conn.recv_exact(4)
    n = int.from_bytes(head, "big")
    body = conn.recv_exact(n)
    text = cstr(body)
    try:
        parsed = json.loads(text)
    except ValueError:
        parsed = None
    conn.record.message("terminal_report", head + body, length=n, json=parsed,
                        nul_terminated=body.endswith(b"\0"))
    _status_reply(conn, cfg, "terminal_report_reply")


def identity_token_request(conn, cfg):
    head = conn.recv_exact(12)
    ver, cmd, n = (int.from_bytes(head[i:i + 4], "big") for i in (0, 4, 8))
    data = conn.recv_exact(n) if n else b""
    conn.record.message("token_request", head + data, version=ver, command=cmd, length=n,
                        data=data.decode("utf-8", "replace"))
    err = num(cfg.get("errno", 0))

    def build():
        if err:
            text = text_bytes(cfg, "token refused")
            return be32(err) + length_field(cfg, len(text), 4) + text
        token = cfg.get("token")
        token = (token if token is not None else identity_token(cfg.get("user", {}))).encode()
        return be32(0) + length_field(cfg, len(token), 4) + token

    reply = raw_or(cfg, build)
    conn.record.message("token_reply", reply, errno=err)
    conn.send(reply)


def ad_server_list(conn, cfg):
    status = num(cfg.get("status", 0))

    def build():
        if status:
            text = text_bytes(cfg, "no AD servers")
            return be32(status) + length_field(cfg, len(text)) + text
        xml = cfg.get("list", '<?xml version="1.0" encoding="UTF-8"?><ADServerList>'
                              '<ADServer name="qg.test" ip="127.0.0.1"/></ADServerList>')
        data = xml.encode()
        return be32(0) + length_field(cfg, len(data), 4) + data

    reply = raw_or(cfg, build)
    conn.record.message("ad_list_reply", reply, status=status)
    conn.send(reply)


def terminal_command(conn, cfg, kind):
    """Password change (12) and PIN-change report (38): a 32-bit length and a body."""
    head = conn.recv_exact(4)
    n = int.from_bytes(head, "big")
    body = conn.recv_exact(n)
    fields = {"length": n}
    if kind == "pin_report" and len(body) >= 4:
        fields.update(result=int.from_bytes(body[0:2], "big", signed=True),
                      reserved=body[2:4].hex(), error=body[4:].decode("utf-8", "replace"))
    else:
        fields["xml"] = body.decode("utf-8", "replace")
    conn.record.message(kind, head + body, **fields)
    _status_text_reply(conn, cfg, kind + "_reply")


def fingerprint_key(conn, cfg):
    l1 = conn.recv_exact(2)
    name = conn.recv_exact(int.from_bytes(l1, "big"))
    l2 = conn.recv_exact(2)
    dev = conn.recv_exact(int.from_bytes(l2, "big"))
    conn.record.message("fingerprint_key_request", l1 + name + l2 + dev,
                        device_name=cstr(name), device_id=cstr(dev))
    status = num(cfg.get("status", 0))

    def build():
        if status:
            return be32(status)
        key = cfg.get("key", "0123456789abcdef").encode()
        return be32(0) + length_field(cfg, len(key)) + key

    reply = raw_or(cfg, build)
    conn.record.message("fingerprint_key_reply", reply, status=status)
    conn.send(reply)


def fingerprint_delete(conn, cfg):
    ln = conn.recv_exact(2)
    dev = conn.recv_exact(int.from_bytes(ln, "big"))
    conn.record.message("fingerprint_delete_request", ln + dev, device_id=cstr(dev))
    _status_reply(conn, cfg, "fingerprint_delete_reply")
