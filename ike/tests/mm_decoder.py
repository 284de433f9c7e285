#!/usr/bin/env python3
"""Independent decoder of a captured main-mode exchange.

Reads msg1..msg6 from a folder, opens both session-key envelopes with the
encryption keys given (openssl pkeyutl), decrypts the nonces and identities
(SM4-CBC), checks both signatures (openssl pkeyutl), recomputes the phase-1
keys (SM3, HMAC-SM3), decrypts messages 5 and 6 and checks HASH_I/HASH_R.
Messages msg7, msg8, ... that follow main mode (informational exchange 5,
transaction exchange 6) are decrypted under an IV of SM3(last IV | M-ID) and
their HASH checked against HMAC-SM3(SKEYID_a, M-ID | payload); each is
printed as one `exchange ...` line naming what it carries.
When the folder also holds qm1..qm3, continues into quick mode: decrypts
the three messages along the phase-2 IV chain, checks HASH(1), HASH(2) and
HASH(3) under the product version's rule and recomputes the KEYMAT of both
SPIs from SKEYID_d with `openssl mac ... HMAC`.
When the initiator's and the responder's address and port as the capture
saw them are given, checks the NAT-D payloads of messages 3 and 4: the first
of each must be the hash of the receiver as seen, and the second tells
whether the sender sits behind a NAT (`behind_nat_i`, `behind_nat_r`).
Prints the derived values as `name hex` lines; exits 1 on the first mismatch.
Usage: mm_decoder.py DIR PRODUCT_VERSION INITIATOR_ENC_KEY RESPONDER_ENC_KEY
                     [INITIATOR_IP:PORT RESPONDER_IP:PORT]
"""
import ipaddress
import hashlib
import hmac
import os
import subprocess
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

GMV1, GMV2, GMV3, GMV4 = 1, 2, 4, 8


def fail(why):
    print("MISMATCH " + why)
    sys.exit(1)


def sm3(data):
    return hashlib.new("sm3", data).digest()


def prf(key, data):
    return hmac.new(key, data, "sm3").digest()


def payloads(msg, first_np):
    """(type, body) of each payload after the 28-byte header."""
    out, at, np = [], 28, first_np
    while np != 0:
        if at + 4 > len(msg):
            fail("payload past the message")
        nxt, length = msg[at], int.from_bytes(msg[at + 2:at + 4], "big")
        if length < 4 or at + length > len(msg):
            fail("payload length")
        out.append((np, msg[at + 4:at + length]))
        np, at = nxt, at + length
    if at != len(msg):
        fail("bytes after the last payload")
    return out


def raw_payloads(plain, first_np):
    """(type, whole payload) of a decrypted payload area."""
    out, at, np = [], 0, first_np
    while np != 0:
        if at + 4 > len(plain):
            fail("payload past the message")
        nxt, length = plain[at], int.from_bytes(plain[at + 2:at + 4], "big")
        if length < 4 or at + length > len(plain):
            fail("payload length")
        out.append((np, plain[at:at + length]))
        np, at = nxt, at + length
    if at != len(plain):
        fail("bytes after the last payload")
    return out


def openssl_hmac_sm3(key, data, work):
    path = os.path.join(work, "keymat.in")
    with open(path, "wb") as f:
        f.write(data)
    rc, out = tool(["mac", "-digest", "SM3", "-macopt", "hexkey:" + key.hex(), "-in", path, "HMAC"])
    if rc != 0:
        fail("openssl mac")
    return bytes.fromhex(out.decode().strip())


def keymat(d, spi, ni, nr, need, work):
    """RFC 2409: K1 = prf(SKEYID_d, 3 | SPI | Ni_b | Nr_b), Kn = prf(Kn-1 | seed)."""
    seed = b"\x03" + spi + ni + nr
    out, prev = b"", b""
    while len(out) < need:
        prev = openssl_hmac_sm3(d, prev + seed, work)
        out += prev
    return out[:need]


def quick_mode(work, product, a, d, e_key, iv_ph1):
    qms = [open(os.path.join(work, "qm%d" % n), "rb").read() for n in range(1, 4)]
    mid = qms[0][20:24]
    for m in qms:
        if m[18] != 32 or m[19] != 1 or m[20:24] != mid or int.from_bytes(m[24:28], "big") != len(m):
            fail("quick-mode header")
    whole_nonce = product != GMV3
    iv = sm3(iv_ph1 + mid)[:16]
    plains = []
    for m in qms:
        body = m[28:]
        plains.append(unpad(sm4_cbc(e_key, iv, body)))
        iv = body[-16:]
    p1, p2 = raw_payloads(plains[0], 8), raw_payloads(plains[1], 8)
    if [t for t, _ in p1[:5]] != [8, 1, 10, 5, 5] or [t for t, _ in p2[:5]] != [8, 1, 10, 5, 5]:
        fail("quick-mode payload order")
    ni, nr = p1[2][1][4:], p2[2][1][4:]
    ids1 = b"".join(raw for _, raw in p1[3:])
    ids2 = b"".join(raw for _, raw in p2[3:])
    h1 = prf(a, mid + p1[1][1] + p1[2][1] + ids1) if whole_nonce else prf(a, mid + ni + p1[1][1] + ids1)
    if p1[0][1][4:] != h1:
        fail("HASH(1)")
    h2 = prf(a, mid + ni + p2[1][1] + (p2[2][1] if whole_nonce else nr) + ids2)
    if p2[0][1][4:] != h2:
        fail("HASH(2)")
    if raw_payloads(plains[2], 8)[0][1][4:] != prf(a, b"\x00" + mid + ni + nr):
        fail("HASH(3)")
    # the SPI of the first proposal: after the payload header, DOI,
    # situation and the proposal header
    spi_i, spi_r = p1[1][1][20:24], p2[1][1][20:24]
    for spi in (spi_i, spi_r):
        print("keymat_" + spi.hex(), keymat(d, spi, ni, nr, 48, work).hex())


def sm4_cbc(key, iv, data, encrypt=False):
    if len(key) == 32:  # the test stand-in of the 32-byte cipher: SM4 under the folded key
        key = bytes(a ^ b for a, b in zip(key[:16], key[16:]))
    c = Cipher(algorithms.SM4(key), modes.CBC(iv))
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def unpad(data):
    if not data or len(data) % 16 or data[-1] > len(data) - 1:
        fail("padding")
    n = len(data) - 1 - data[-1]
    if any(data[n:-1]):
        fail("padding bytes")
    return data[:n]


def der_len(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def der_int(b):
    b = b.lstrip(b"\x00") or b"\x00"
    if b[0] & 0x80:
        b = b"\x00" + b
    return b"\x02" + der_len(len(b)) + b


def raw_to_der(blob):
    """0x04 | x | y | hash | 4-byte length | ciphertext -> GM/T 0009 DER."""
    if blob[:1] != b"\x04" or len(blob) < 1 + 100:
        fail("raw envelope form")
    x, y, h = blob[1:33], blob[33:65], blob[65:97]
    # the length of C2 is in the byte order of the (little-endian) host
    n = int.from_bytes(blob[97:101], "little")
    if n != len(blob) - 101:
        fail("envelope length %d for %d bytes of C2" % (n, len(blob) - 101))
    ct = blob[101:101 + n]
    body = der_int(x) + der_int(y) + b"\x04" + der_len(32) + h + b"\x04" + der_len(len(ct)) + ct
    return b"\x30" + der_len(len(body)) + body


def tool(args, data=None, work=None):
    r = subprocess.run(["openssl"] + args, input=data, capture_output=True, cwd=work)
    return r.returncode, r.stdout


def open_envelope(body, key_file, product, work):
    der = body if product in (GMV2, GMV3) else raw_to_der(body)
    path = os.path.join(work, "env.der")
    with open(path, "wb") as f:
        f.write(der)
    rc, out = tool(["pkeyutl", "-decrypt", "-inkey", key_file, "-in", path])
    if rc != 0:
        fail("envelope does not open")
    return out


def verify(sig, data, cert_der, product, work):
    cert = os.path.join(work, "cert.der")
    with open(cert, "wb") as f:
        f.write(cert_der)
    rc, pub = tool(["x509", "-inform", "DER", "-in", cert, "-pubkey", "-noout"])
    with open(os.path.join(work, "pub.pem"), "wb") as f:
        f.write(pub)
    with open(os.path.join(work, "sig.bin"), "wb") as f:
        f.write(sig)
    args = ["pkeyutl", "-verify", "-pubin", "-inkey", "pub.pem", "-sigfile", "sig.bin", "-in", "data.bin"]
    if product in (GMV2, GMV3):
        payload = data
        args += ["-rawin", "-digest", "sm3", "-pkeyopt", "distid:1234567812345678"]
    else:
        payload = sm3(data)
    with open(os.path.join(work, "data.bin"), "wb") as f:
        f.write(payload)
    rc, _ = tool(args, work=work)
    return rc == 0


def side(msg, np, enc_key, product, work):
    """SK, nonce and identity of message 3 or 4, and its certificates and signature."""
    items = payloads(msg, np)
    sk_body = items[0][1]
    if items[0][0] != 128 or items[1][0] != 10 or items[2][0] != 5:
        fail("message 3/4 payload order")
    sk = open_envelope(sk_body, enc_key, product, work)
    iv = bytes(16)
    nonce_ct = items[1][1]
    nonce = unpad(sm4_cbc(sk, iv, nonce_ct))
    id_ct = items[2][1]
    ident = unpad(sm4_cbc(sk, nonce_ct[-16:], id_ct))
    certs = {body[0]: body[1:] for t, body in items if t == 6}
    sig = [body for t, body in items if t == 9][0]
    return sk, nonce, ident, certs, sig


def attributes(body):
    """Mode-configuration attributes as text: type=value (basic) or type:hex."""
    out, at = [], 8
    while at + 4 <= len(body):
        kind, value = int.from_bytes(body[at:at + 2], "big"), int.from_bytes(body[at + 2:at + 4], "big")
        if kind & 0x8000:
            out.append("%d=%d" % (kind & 0x7FFF, value))
            at += 4
            continue
        if at + 4 + value > len(body):
            fail("attribute past the payload")
        out.append("%d:%s" % (kind, body[at + 4:at + 4 + value].hex()))
        at += 4 + value
    if at != len(body):
        fail("attribute payload length")
    return " ".join(out)


def after_main_mode(msg, key, skeyid_a, iv1, cki, ckr):
    """One protected message after main mode, described in one line."""
    if len(msg) < 28 or msg[0:8] != cki or msg[8:16] != ckr or msg[16] != 8 or msg[19] != 1:
        fail("header after main mode")
    exchange, mid = msg[18], msg[20:24]
    if exchange not in (5, 6) or int.from_bytes(mid, "big") == 0:
        fail("exchange or message id")
    plain = unpad(sm4_cbc(key, sm3(iv1 + mid)[:16], msg[28:int.from_bytes(msg[24:28], "big")]))
    np, hlen = plain[0], int.from_bytes(plain[2:4], "big")
    if hlen != 36:
        fail("HASH length")
    body = plain[hlen:]
    blen = int.from_bytes(body[2:4], "big")
    if blen < 4 or blen > len(body) or plain[4:hlen] != prf(skeyid_a, mid + body[:blen]):
        fail("HASH(1)")
    body = body[:blen]
    if np == 12:
        proto, size, count = body[8], body[9], int.from_bytes(body[10:12], "big")
        spis = [body[12 + size * i:12 + size * (i + 1)].hex() for i in range(count)]
        return "exchange %d delete protocol %d spi %s" % (exchange, proto, " ".join(spis))
    if np == 11:
        kind = int.from_bytes(body[10:12], "big")
        if kind in (36136, 36137):
            if blen != 32 or body[12:28] != cki + ckr:
                fail("DPD payload")
            return "exchange %d dpd %d seq %d" % (exchange, kind, int.from_bytes(body[28:32], "big"))
        return "exchange %d notify %d protocol %d spi %s" % (exchange, kind, body[8], body[12:12 + body[9]].hex())
    if np == 14:
        return "exchange %d attributes %d %s" % (exchange, body[4], attributes(body))
    fail("payload %d after the HASH" % np)


def nat_d(cki, ckr, where):
    """HASH(CKY-I | CKY-R | IP | port) of an "ip:port" text."""
    ip, port = where.rsplit(":", 1)
    return sm3(cki + ckr + ipaddress.ip_address(ip.strip("[]")).packed + int(port).to_bytes(2, "big"))


def check_nat_d(msgs, cki, ckr, initiator, responder):
    """The NAT-D pair of message 3 (from the initiator) and 4 (from the
    responder): receiver first, then the sender's own view of itself."""
    for n, sender, receiver, name in ((2, initiator, responder, "i"), (3, responder, initiator, "r")):
        pair = [body for t, body in payloads(msgs[n], msgs[n][16]) if t == 20]
        if len(pair) != 2:
            fail("NAT-D payloads in message %d" % (n + 1))
        if pair[0] != nat_d(cki, ckr, receiver):
            fail("NAT-D of the receiver in message %d" % (n + 1))
        print("behind_nat_" + name, int(pair[1] != nat_d(cki, ckr, sender)))


def main():
    work, product = sys.argv[1], int(sys.argv[2])
    i_enc_key, r_enc_key = sys.argv[3], sys.argv[4]
    msgs = [open(os.path.join(work, "msg%d" % n), "rb").read() for n in range(1, 7)]
    for m in msgs:
        if len(m) < 28 or m[17] != 0x11 or int.from_bytes(m[24:28], "big") != len(m):
            fail("header")
    cki, ckr = msgs[0][0:8], msgs[1][8:16]
    sa_i_b = payloads(msgs[0], msgs[0][16])[0][1]
    m2 = payloads(msgs[1], msgs[1][16])
    sa_r_b = m2[0][1]
    r_certs = {body[0]: body[1:] for t, body in m2 if t == 6}

    ski, ni, idi, i_certs, sig_i = side(msgs[2], msgs[2][16], r_enc_key, product, work)
    skr, nr, idr, _, sig_r = side(msgs[3], msgs[3][16], i_enc_key, product, work)
    if len(sys.argv) > 6:
        check_nat_d(msgs, cki, ckr, sys.argv[5], sys.argv[6])
    if not verify(sig_i, ski + ni + idi + b"\x05" + i_certs[5], i_certs[4], product, work):
        fail("SIG_I")
    if not verify(sig_r, skr + nr + idr + b"\x05" + r_certs[5], r_certs[4], product, work):
        fail("SIG_R")

    k0 = sm3(ni + nr)
    skeyid = prf(k0, cki + ckr)
    d = prf(skeyid, cki + ckr + b"\x00")
    a = prf(skeyid, d + cki + ckr + b"\x01")
    e = prf(skeyid, a + cki + ckr + b"\x02")
    key = e[:len(ski)]

    iv = sm3(ski + skr)[:16]
    body5 = msgs[4][28:]
    plain5 = unpad(sm4_cbc(key, iv, body5))
    hash_i = prf(skeyid, cki + ckr + sa_i_b + idi)
    if plain5[0] not in (0, 11) or plain5[4:4 + 32] != hash_i:
        fail("HASH_I")
    body6 = msgs[5][28:]
    plain6 = unpad(sm4_cbc(key, body5[-16:], body6))
    sa = sa_r_b if product == GMV3 else sa_i_b
    if plain6[4:4 + 32] != prf(skeyid, ckr + cki + sa + idr):
        fail("HASH_R")
    for name, value in (("skeyid", skeyid), ("skeyid_d", d), ("skeyid_a", a), ("skeyid_e", e),
                        ("iv", body6[-16:]), ("ski", ski), ("skr", skr)):
        print(name, value.hex())
    n = 7
    while os.path.exists(os.path.join(work, "msg%d" % n)):
        print(after_main_mode(open(os.path.join(work, "msg%d" % n), "rb").read(), key, a, body6[-16:], cki, ckr))
        n += 1
    if os.path.exists(os.path.join(work, "qm1")):
        quick_mode(work, product, a, d, key, body6[-16:])
    print("OK")


if __name__ == "__main__":
    main()
