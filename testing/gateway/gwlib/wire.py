"""Byte-level helpers shared by the domain handlers."""
import base64
import struct
from xml.sax.saxutils import escape


def u8(v):
    return struct.pack(">B", v & 0xFF)


def be16(v):
    return struct.pack(">H", v & 0xFFFF)


def be32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def le16(v):
    return struct.pack("<H", v & 0xFFFF)


def num(v):
    """Scenario numbers may be ints or hex texts ("0xFFDDEEFC")."""
    if isinstance(v, str):
        return int(v, 0)
    return int(v or 0)


def text_bytes(spec, default=""):
    """Text of a reply: "text" (with "encoding", utf-8 by default) or "text_hex"."""
    if spec.get("text_hex") is not None:
        return bytes.fromhex(spec["text_hex"])
    text = spec.get("text", default)
    if isinstance(text, dict) and "repeat" in text:
        return (text.get("char", "x") * int(text["repeat"])).encode()
    return str(text).encode(spec.get("encoding", "utf-8"))


def raw_or(spec, build):
    """A reply given as "raw" hex is sent as it is; otherwise it is built."""
    if spec.get("raw") is not None:
        return bytes.fromhex(spec["raw"])
    return build()


def length_field(spec, actual, width=2):
    """Length field of a text: the actual length unless the scenario forces one."""
    n = num(spec["length"]) if spec.get("length") is not None else actual
    return be16(n) if width == 2 else be32(n)


def cstr(data):
    """Text up to its first zero byte, decoded leniently for the records."""
    return data.split(b"\0", 1)[0].decode("utf-8", "replace")


def error_document(messages, root="Error"):
    items = "".join("<ErrorInfo>%s</ErrorInfo>" % escape(m) for m in messages)
    return '<?xml version="1.0" encoding="UTF-8"?><%s>%s</%s>' % (root, items, root)


def vnic_document(vnic):
    attrs = " ".join('%s="%s"' % (k, escape(str(v))) for k, v in vnic.items())
    return '<?xml version="1.0" encoding="UTF-8"?><VNICCfg><VNIC %s/></VNICCfg>' % attrs


def identity_token(user):
    inner = ('<?xml version="1.0" encoding="UTF-8"?><identityticket><userinfo>'
             "<uuid>%s</uuid><account>%s</account><name>%s</name></userinfo>"
             "<issueinfo><issuer>qg-test-gateway</issuer></issueinfo></identityticket>") % (
        escape(user.get("uuid", "0000-test-uuid")), escape(user.get("account", "qguser")),
        escape(user.get("name", "QG User")))
    b64 = base64.b64encode(inner.encode()).decode()
    return '<?xml version="1.0" encoding="UTF-8"?><ticket><ticketinfo>%s</ticketinfo></ticket>' % b64
