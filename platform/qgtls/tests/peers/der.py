"""The little DER and PEM handling the test peers share."""
import base64


def der_read(data, pos):
    """Returns (tag, content start, content end) of the DER element at pos."""
    tag = data[pos]
    length = data[pos + 1]
    pos += 2
    if length & 0x80:
        n = length & 0x7F
        length = int.from_bytes(data[pos:pos + n], "big")
        pos += n
    return tag, pos, pos + length


def pem_body(text):
    """DER of the first PEM block of text."""
    lines = text.splitlines()
    start = next(i for i, l in enumerate(lines) if l.startswith("-----BEGIN"))
    end = next(i for i in range(start + 1, len(lines)) if lines[i].startswith("-----END"))
    return base64.b64decode("".join(lines[start + 1:end]))


def pem(der, label):
    b = base64.b64encode(der).decode()
    lines = [b[i:i + 64] for i in range(0, len(b), 64)]
    return "-----BEGIN %s-----\n%s\n-----END %s-----\n" % (label, "\n".join(lines), label)
