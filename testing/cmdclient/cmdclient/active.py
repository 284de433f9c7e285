"""Documents of the browser and plug-in commands (codes 201 to 220).

Requests are XML with the root AuthTerminalActive; single-value requests
carry the value as the text of the root's first child. Replies use the same
root; failures hold one ErrorInfo child. The signed blocks of 209 and 210
are base64 with CR LF line breaks.
"""

import base64
import struct
import xml.etree.ElementTree as ET

from . import xml_body

ROOT = "AuthTerminalActive"

# The child names the plug-in and the command library write.
CHALLENGE = "RandomNum"


def value_body(name, text):
    """<AuthTerminalActive><name>text</name></AuthTerminalActive>."""
    return xml_body(ROOT, [(name, text)])


def challenge_body(data):
    """The base64 challenge request of 203, 209 and 210."""
    return value_body(CHALLENGE, base64.b64encode(data).decode("ascii"))


def sso_body(ip, port, url):
    top = ET.Element(ROOT)
    sso = ET.SubElement(top, "SSOInfo")
    for name, text in (("IP", ip), ("Port", port), ("Url", url)):
        ET.SubElement(sso, name).text = str(text)
    return ET.tostring(top, encoding="utf-8", xml_declaration=True)


def children(reply):
    """{name: text} of the reply root's children (the first of each name)."""
    root = reply.xml()
    if root.tag != ROOT:
        raise ValueError("reply root is %s" % root.tag)
    out = {}
    for child in root:
        if len(child):
            out.setdefault(child.tag, {c.tag: c.text or "" for c in child})
        else:
            out.setdefault(child.tag, child.text or "")
    return out


def error_info(reply):
    return children(reply).get("ErrorInfo")


def b64(text):
    """Bytes of a base64 text with its line breaks."""
    return base64.b64decode("".join(text.split()), validate=True)


def _take(data, at, size, what):
    if size < 0 or at + size > len(data):
        raise ValueError("%s runs past the block (%d + %d > %d)" % (what, at, size, len(data)))
    return data[at:at + size], at + size


def sign_and_cert_block(text):
    """The 209 block: (certificate, signature); lengths little-endian."""
    data = b64(text)
    head, at = _take(data, 0, 4, "certificate length")
    cert, at = _take(data, at, struct.unpack("<I", head)[0], "certificate")
    head, at = _take(data, at, 4, "signature length")
    sig, at = _take(data, at, struct.unpack("<I", head)[0], "signature")
    if at != len(data):
        raise ValueError("%d bytes after the signature" % (len(data) - at))
    return cert, sig


def sign_and_token_block(text):
    """The 210 block: (token, signature, nonce); lengths big-endian."""
    data = b64(text)
    parts = []
    at = 0
    for what in ("token", "signature", "nonce"):
        head, at = _take(data, at, 4, what + " length")
        part, at = _take(data, at, struct.unpack(">I", head)[0], what)
        parts.append(part)
    if at != len(data):
        raise ValueError("%d bytes after the nonce" % (len(data) - at))
    return tuple(parts)
