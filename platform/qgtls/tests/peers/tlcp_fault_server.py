#!/usr/bin/env python3
"""A small TLCP server (ECC-SM4-CBC-SM3 only) written from the protocol, with
faults a real gateway cannot be made to produce, and session resumption.

usage: tlcp_fault_server.py PORT PKIDIR MODE

MODE: normal | coalesce | fragment | bad_finished | bad_mac | bad_padding |
      oversize | truncate | alert:N (fatal alert N after ServerHello) |
      no_resume | mixed_pair (encryption certificate of another CA) |
      forged_sign (signing certificate under a same-named root of another key) |
      unoffered_suite (a suite the client did not offer) |
      hello_tls12 (a ServerHello of TLS 1.2 in TLCP records) |
      kx_replayed | kx_other_enc_cert (the key exchange's signature over
      another client random, or over another encryption certificate) |
      storm:KIND:PHASE:MS (KIND alerts | empty | hello, PHASE handshake | data:
      warning alerts, empty records or HelloRequests, MS apart, instead of the
      rest of the handshake or of the first echo, until the client leaves)

It serves connections one after another and echoes application data.
SM2 is done here in plain Python; SM3 comes from hashlib, SM4 from
python3-cryptography.
"""
import hashlib
import hmac
import os
import secrets
import socket
import struct
import sys
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from der import der_read, pem_body

P = 0xFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF
A = 0xFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC
B = 0x28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93
N = 0xFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123
G = (0x32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7,
     0xBC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0)
VERSION = b"\x01\x01"
SUITE = 0xE013
STORM_SECONDS = 20
CERT_FILES = {"mixed_pair": ("srv_sign", "srv_enc_other"), "forged_sign": ("srv_sign_forged", "srv_enc")}


def sm3(data):
    return hashlib.new("sm3", data).digest()


def point_add(p1, p2):
    if p1 is None:
        return p2
    if p2 is None:
        return p1
    if p1[0] == p2[0] and (p1[1] + p2[1]) % P == 0:
        return None
    if p1 == p2:
        lam = (3 * p1[0] * p1[0] + A) * pow(2 * p1[1], -1, P) % P
    else:
        lam = (p2[1] - p1[1]) * pow(p2[0] - p1[0], -1, P) % P
    x = (lam * lam - p1[0] - p2[0]) % P
    return x, (lam * (p1[0] - x) - p1[1]) % P


def point_mul(k, pt):
    result = None
    while k:
        if k & 1:
            result = point_add(result, pt)
        pt = point_add(pt, pt)
        k >>= 1
    return result


def b32(v):
    return v.to_bytes(32, "big")


def z_value(pub):
    entl = struct.pack(">H", 128)
    return sm3(entl + b"1234567812345678" + b32(A) + b32(B) + b32(G[0]) + b32(G[1]) + b32(pub[0]) + b32(pub[1]))


def der_len(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def der_int(v):
    b = v.to_bytes((v.bit_length() + 8) // 8, "big")
    return b"\x02" + der_len(len(b)) + b


def sm2_sign(d, pub, message):
    e = int.from_bytes(sm3(z_value(pub) + message), "big")
    while True:
        k = secrets.randbelow(N - 1) + 1
        x1 = point_mul(k, G)[0]
        r = (e + x1) % N
        if r == 0 or r + k == N:
            continue
        s = pow(1 + d, -1, N) * (k - r * d) % N
        if s:
            body = der_int(r) + der_int(s)
            return b"\x30" + der_len(len(body)) + body


def kdf(z, length):
    out = b""
    counter = 1
    while len(out) < length:
        out += sm3(z + struct.pack(">I", counter))
        counter += 1
    return out[:length]


def sm2_decrypt(d, der):
    _, p, _ = der_read(der, 0)
    _, xs, xe = der_read(der, p)
    _, ys, ye = der_read(der, xe)
    _, hs, he = der_read(der, ye)
    _, cs, ce = der_read(der, he)
    c1 = (int.from_bytes(der[xs:xe], "big"), int.from_bytes(der[ys:ye], "big"))
    x2, y2 = point_mul(d, c1)
    c2 = der[cs:ce]
    t = kdf(b32(x2) + b32(y2), len(c2))
    m = bytes(a ^ b for a, b in zip(c2, t))
    if sm3(b32(x2) + m + b32(y2)) != der[hs:he]:
        raise ValueError("SM2 ciphertext check failed")
    return m


def load_pem(path):
    with open(path) as f:
        return pem_body(f.read())


def load_private(path):
    """d of a plain PKCS#8 SM2 key."""
    der = load_pem(path)
    _, p, _ = der_read(der, 0)
    _, _, e = der_read(der, p)        # version
    _, _, e = der_read(der, e)        # algorithm
    _, os_s, _ = der_read(der, e)     # privateKey OCTET STRING
    _, q, _ = der_read(der, os_s)     # ECPrivateKey
    _, _, e = der_read(der, q)        # version
    _, ks, ke = der_read(der, e)
    return int.from_bytes(der[ks:ke], "big")


def prf(secret, label, seed, length):
    out, a = b"", label + seed
    a = hmac.new(secret, a, "sm3").digest()
    while len(out) < length:
        out += hmac.new(secret, a + label + seed, "sm3").digest()
        a = hmac.new(secret, a, "sm3").digest()
    return out[:length]


class Conn:
    def __init__(self, sock, mode):
        self.sock = sock
        self.mode = mode
        self.buf = b""
        self.read_keys = None
        self.write_keys = None
        self.read_seq = 0
        self.write_seq = 0
        self.transcript = b""

    def recv_exact(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def read_record(self):
        header = self.recv_exact(5)
        body = self.recv_exact(struct.unpack(">H", header[3:5])[0])
        rtype = header[0]
        if self.read_keys:
            mac_key, key = self.read_keys
            iv, ct = body[:16], body[16:]
            dec = Cipher(algorithms.SM4(key), modes.CBC(iv)).decryptor()
            plain = dec.update(ct) + dec.finalize()
            pad = plain[-1]
            data, mac = plain[:-(pad + 1) - 32], plain[-(pad + 1) - 32:-(pad + 1)]
            expect = hmac.new(mac_key, struct.pack(">QB2sH", self.read_seq, rtype, VERSION, len(data)) + data,
                              "sm3").digest()
            self.read_seq += 1
            if expect != mac:
                raise ValueError("bad record MAC from client")
            body = data
        return rtype, body

    def seal(self, rtype, data, bad_padding=False):
        if not self.write_keys:
            return data
        mac_key, key = self.write_keys
        mac = hmac.new(mac_key, struct.pack(">QB2sH", self.write_seq, rtype, VERSION, len(data)) + data,
                       "sm3").digest()
        self.write_seq += 1
        plain = data + mac
        pad = 16 - len(plain) % 16
        if bad_padding:
            # A whole block more, so that a byte other than the last can be wrong;
            # the MAC stays valid: it does not cover the padding.
            pad += 16
            plain += bytes([pad - 1]) * 2 + bytes([(pad - 1) ^ 4]) + bytes([pad - 1]) * (pad - 3)
        else:
            plain += bytes([pad - 1]) * pad
        iv = os.urandom(16)
        enc = Cipher(algorithms.SM4(key), modes.CBC(iv)).encryptor()
        return iv + enc.update(plain) + enc.finalize()

    def send_record(self, rtype, data, raw=False):
        body = data if raw else self.seal(rtype, data)
        self.sock.sendall(bytes([rtype]) + VERSION + struct.pack(">H", len(body)) + body)

    def handshake_bytes(self, htype, body):
        msg = bytes([htype]) + len(body).to_bytes(3, "big") + body
        self.transcript += msg
        return msg

    def send_flight(self, messages):
        """Handshake messages as separate, merged or split records, as the mode says."""
        if self.mode == "coalesce":
            self.send_record(22, b"".join(messages))
        elif self.mode == "fragment":
            joined = b"".join(messages)
            for i in range(0, len(joined), 7):
                self.send_record(22, joined[i:i + 7])
        else:
            for m in messages:
                self.send_record(22, m)

    def read_handshake(self, expected):
        hbuf = b""
        while True:
            if len(hbuf) >= 4:
                n = int.from_bytes(hbuf[1:4], "big")
                if len(hbuf) >= 4 + n:
                    msg = hbuf[:4 + n]
                    if msg[0] != expected:
                        raise ValueError("unexpected handshake message %d" % msg[0])
                    self.transcript += msg
                    return msg[4:]
            rtype, body = self.read_record()
            if rtype != 22:
                raise ValueError("unexpected record %d" % rtype)
            hbuf += body


def storm(conn, kind, interval_ms):
    """Records that carry nothing for the client, until it leaves."""
    started = time.monotonic()
    data_phase = conn.write_keys is not None
    hello_stream = b"\x00\x00\x00\x00" * 3
    while time.monotonic() - started < STORM_SECONDS:
        if kind == "alerts":
            conn.send_record(21, b"\x01\x64")  # warning: no_renegotiation
        elif kind == "empty":
            conn.send_record(23 if data_phase else 22, b"")
        elif data_phase:
            conn.send_record(22, b"\x00\x00\x00\x00")
        else:
            # HelloRequests cut across record boundaries.
            for i in range(0, len(hello_stream), 5):
                conn.send_record(22, hello_stream[i:i + 5])
        if interval_ms:
            time.sleep(interval_ms / 1000.0)


def serve(conn, pki, cache):
    rtype, hello = conn.read_record()
    assert rtype == 22 and hello[0] == 1
    conn.transcript += hello
    body = hello[4:]
    client_random = body[2:34]
    sid_len = body[34]
    sid = body[35:35 + sid_len]
    server_random = os.urandom(32)
    resumed = conn.mode != "no_resume" and sid in cache
    if not resumed:
        sid = os.urandom(32)
    # ECDHE-SM4-CBC-SM3 is no suite the tests' client offers.
    suite = 0xE011 if conn.mode == "unoffered_suite" else SUITE
    hello_version = b"\x03\x03" if conn.mode == "hello_tls12" else VERSION
    server_hello = conn.handshake_bytes(
        2, hello_version + server_random + bytes([len(sid)]) + sid + struct.pack(">H", suite) + b"\x00")
    storm_spec = conn.mode.split(":") if conn.mode.startswith("storm:") else None
    if storm_spec and storm_spec[2] == "handshake":
        conn.send_flight([server_hello])
        storm(conn, storm_spec[1], int(storm_spec[3]))
        return
    if conn.mode.startswith("alert:"):
        conn.send_flight([server_hello])
        conn.send_record(21, bytes([2, int(conn.mode.split(":")[1])]))
        return
    if conn.mode == "oversize":
        conn.send_flight([server_hello])
        conn.sock.sendall(b"\x16\x01\x01" + struct.pack(">H", 16384 + 1))
        conn.sock.sendall(b"\x00" * (16384 + 1))
        return

    def keys(master):
        block = prf(master, b"key expansion", server_random + client_random, 96)
        return (block[0:32], block[64:80]), (block[32:64], block[80:96])

    def read_client_finished(master, client_keys):
        rtype, _ = conn.read_record()
        if rtype != 20:
            raise ValueError("expected the client's change-cipher-spec")
        conn.read_keys = client_keys
        expected = prf(master, b"client finished", sm3(conn.transcript), 12)
        if conn.read_handshake(20) != expected:
            raise ValueError("client Finished does not verify")

    def finished(master, label):
        data = prf(master, label, sm3(conn.transcript), 12)
        if conn.mode == "bad_finished" and label == b"server finished":
            data = bytes([data[0] ^ 1]) + data[1:]
        return data

    if resumed:
        master = cache[sid]
        client_keys, server_keys = keys(master)
        conn.send_flight([server_hello])
        conn.send_record(20, b"\x01")
        conn.write_keys = server_keys
        conn.send_record(22, conn.handshake_bytes(20, finished(master, b"server finished")))
        read_client_finished(master, client_keys)
    else:
        sign_name, enc_name = CERT_FILES.get(conn.mode, ("srv_sign", "srv_enc"))
        sign_cert = load_pem(pki + "/" + sign_name + ".pem")
        enc_cert = load_pem(pki + "/" + enc_name + ".pem")
        sign_d = load_private(pki + "/srv_sign.key")
        enc_d = load_private(pki + "/srv_enc.key")
        certs = b"".join(len(c).to_bytes(3, "big") + c for c in (sign_cert, enc_cert))
        certificate = conn.handshake_bytes(11, len(certs).to_bytes(3, "big") + certs)
        sign_pub = point_mul(sign_d, G)
        # A replayed key exchange signs another client's random; a swapped
        # one another encryption certificate than the one sent.
        signed_random = secrets.token_bytes(32) if conn.mode == "kx_replayed" else client_random
        signed_enc = load_pem(pki + "/srv_enc_other.pem") if conn.mode == "kx_other_enc_cert" else enc_cert
        sig = sm2_sign(sign_d, sign_pub,
                       signed_random + server_random + len(signed_enc).to_bytes(3, "big") + signed_enc)
        key_exchange = conn.handshake_bytes(12, struct.pack(">H", len(sig)) + sig)
        done = conn.handshake_bytes(14, b"")
        if conn.mode == "truncate":
            record = b"\x16\x01\x01" + struct.pack(">H", len(certificate)) + certificate
            conn.sock.sendall(b"\x16\x01\x01" + struct.pack(">H", len(server_hello)) + server_hello)
            conn.sock.sendall(record[:len(record) // 2])
            return
        conn.send_flight([server_hello, certificate, key_exchange, done])
        cke = conn.read_handshake(16)
        pms = sm2_decrypt(enc_d, cke[2:])
        master = prf(pms, b"master secret", client_random + server_random, 48)
        client_keys, server_keys = keys(master)
        read_client_finished(master, client_keys)
        conn.send_record(20, b"\x01")
        conn.write_keys = server_keys
        fin = conn.handshake_bytes(20, finished(master, b"server finished"))
        sealed = conn.seal(22, fin, bad_padding=conn.mode == "bad_padding")
        if conn.mode == "bad_mac":
            sealed = sealed[:-1] + bytes([sealed[-1] ^ 0x80])
        conn.send_record(22, sealed, raw=True)
        cache[sid] = master
    while True:
        rtype, data = conn.read_record()
        if rtype == 21:
            conn.send_record(21, b"\x01\x00")
            return
        if rtype == 23 and storm_spec:
            storm(conn, storm_spec[1], int(storm_spec[3]))
            return
        if rtype == 23:
            conn.send_record(23, data)


def main():
    port, pki, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(8)
    cache = {}
    while True:
        sock, _ = listener.accept()
        try:
            serve(Conn(sock, mode), pki, cache)
        except (EOFError, ValueError, AssertionError, OSError, IndexError) as e:
            sys.stderr.write("tlcp_fault_server: %s\n" % e)
        finally:
            sock.close()


if __name__ == "__main__":
    main()
