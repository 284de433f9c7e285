"""Domain 2: policy requests (36 bytes) and replies (40-byte header, body)."""
import time

from .documents import BUILDERS
from .wire import be32, error_document, num, raw_or, u8, vnic_document

POLICY_NAMES = {1: "heartbeat", 2: "netcfg", 3: "terminal_cfg", 4: "message", 5: "token",
                6: "vnic", 7: "syscfg", 8: "sec_check"}


def _hash(entry):
    h = entry.get("hash", "")
    data = bytes.fromhex(h[4:]) if h.startswith("hex:") else h.encode()
    return (data + bytes(31))[:31]


def _document(entry):
    if entry.get("errors") is not None:
        return error_document(entry["errors"]).encode()
    if entry.get("vnic") is not None:
        return vnic_document(entry["vnic"]).encode()
    for kind, build in BUILDERS.items():
        if entry.get(kind) is not None:
            return build(entry[kind]).encode()
    body = entry.get("body", "")
    return bytes.fromhex(body[4:]) if body.startswith("hex:") else body.encode()


def _body(entry):
    """The entry's document; with pad_to, followed by blanks up to that many bytes."""
    body = _document(entry)
    size = entry.get("pad_to")
    if size is None:
        return body
    size = num(size)
    if size < len(body):
        raise ValueError("pad_to %d is shorter than the %d-byte document" % (size, len(body)))
    return body + b" " * (size - len(body))


def serve(conn, cfg, seq):
    """seq is the gateway-wide one: each policy fetch comes on its own connection."""
    table = cfg.get("policies", {})
    while True:
        req = conn.recv_exact(36)
        cmd = req[1]
        conn.record.message("policy_request", req, version=req[0], command=cmd,
                            name=POLICY_NAMES.get(cmd, "unknown"), reserve=req[2:4].hex(),
                            hash=req[4:35].hex(), data=req[35], time=time.time())
        entry = seq.pick(("policy", cmd), table.get(str(cmd), cfg.get("default", {}))) or {}
        if entry.get("delay_ms"):
            time.sleep(float(entry["delay_ms"]) / 1000.0)
        if entry.get("stall"):
            conn.stall()
            return
        err = num(entry.get("errno", 0))
        body = _body(entry)
        # A client that holds the entry's document (sends its hash) is told
        # that its copy is current.
        unchanged = (err == 0 and entry.get("hash") and not entry.get("always_send")
                     and req[4:35] == _hash(entry))
        if unchanged:
            body = b""

        def build():
            length = num(entry["length"]) if entry.get("length") is not None else len(body)
            return u8(num(entry.get("command", cmd))) + be32(err) + _hash(entry) + be32(length) + body

        reply = raw_or(entry, build)
        # A reply of megabytes is recorded by its header and lengths alone.
        recorded = reply if len(reply) <= 65536 else reply[:40]
        conn.record.message("policy_reply", recorded, command=cmd, errno=err, body_len=len(body))
        if entry.get("reset_mid_record") and hasattr(conn.sock, "fault"):
            # The reply's record is cut after its first bytes and the connection reset.
            conn.sock.fault = dict(conn.sock.fault, tls_reset_after=conn.sock.after_handshake + 10)
        conn.send(reply)
        if entry.get("close"):
            return "close"
