#!/usr/bin/python3
"""A fake identity-authentication server for the identity library's tests.

Serves HTTP or HTTPS (a test CA made at start, a certificate for 127.0.0.1)
on a free loopback port, records every request (method, raw path and query,
ordered headers, raw body) as one JSON file each, and answers the paths of
the password, certificate and password-plus-certificate logins. The test
steers it through a scenario file that is read again on every request:

  {"users": {"alice": {"password": "pw", "userSalt": "us", "salt1": "a",
                       "salt2": "b", "sid": "login-sid"}},
   "session": {"salt1": "s1", "salt2": "s2", "sid": "sid-1", "publicKey": "04..."},
   "token": {"sub": "uuid-1", "exp": "2027-01-01 00:00:00",
             "encoding": "base64url" | "base64" | "base64-padded" | "none",
             "jwt": "Bearer jwt-1"},
   "challenge": {"sid": "sid-2", "serverRnd": "..."},
   "faults": {"<route>": {"mode": ..., ...}},
   "replies": {"<route>": <JSON value sent as the reply body>},
   "rawReplies": {"<route>": "<text sent as the reply body as it stands>"},
   "drop": {"<route>": ["member", ...]},
   "methods": ["pwdauth", ...], "image": {"size": 100, "cookie": "a=1; Path=/"},
   "dynamicCode": "839201"}

Routes: "getSalt" (session form), "getSalt?user" (per-user form),
"uaslogin", "getchallenge", "comBina", "authMethods", "uaslogout",
"getimagecode" (a JPEG, never a JSON reply), "generPhoneDnmToken" (only for
an idToken the logins issued and no logout ended), "comBinaGetSmsCode" and
"comBinaAuthBySmsAndPwd" (the second only with the first's sid, account,
signdata, clientSalt and the scenario's "smsCode", once), "sendmsg" (a new
SMS sid per call; "uaslogin" type "sms" takes it with the phone and code,
once), and the recovery: "findPwd" (session sid, scenario "imageText", the
user's "phone"), "sendrestpwdmsg" (after findPwd for that sid and phone; a
new recovery sid), "smsverify" (that sid, phone and "smsCode"), "resetPwd"
(after smsverify for that sid) and "modifypwd" (checks the old-password
proof); both open "cKey" with the server's SM2 key (session "publicKey"
"@server") through the openssl command and C1, C2 with SM4-ECB, and the new
password then logs in. "refreshToken" and "exchangeToken" need an issued
idToken and JWT and issue new ones (scenario "refreshed" for the idToken);
"checkIdToken" judges the idToken with the session sid. "authorize" answers
a known JWT and client with a 302 (see authorize for its forms). The
portal: "portalLogin" ("/uaslogin": a portal cookie for the session sid),
"getAuthAppList" (scenario "apps", a text sent as it stands, to that cookie
and sid), "getUserInfo" (scenario "profile" to an issued JWT and the session
sid). Real-name registration: "register" (a form of Base64 JPEG "Image",
with "userName" and an 18-character "IdCard" or alone) and "registerStatus"
("shouldCertification" "false" once the sid registered; scenario
"registerPolicy" for the lists). "qrscan" ("/qrscan", the URL a scanned
code names) checks a "doQrLogin" signature over scenario "qr" "rand", the
client random and the sid. Fault modes: "refuse" (close without
answering), "stall" (hold the connection "seconds"), "close-mid-body",
"status" ("status", "body"), "html", "json-array", "two-cookies",
"continue", "http2", "gzip", "huge" (an endless body), "delay" (answer
after "seconds").

Prints one ready line: {"ready": true, "host": ..., "port": ..., "ca": ...}.
With --watch-stdin it exits when its standard input closes.
"""

import argparse
import base64
import datetime
import gzip
import hashlib
import http.server
import ipaddress
import json
import os
import secrets
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

from cryptography.hazmat.primitives import hashes

USER_IDENTITY = "1234567812345678"


def sm3(data: bytes) -> bytes:
    h = hashes.Hash(hashes.SM3())
    h.update(data)
    return h.finalize()


def password_cipher(password: str, user_salt: str, salt1: str, salt2: str, client_salt: str) -> str:
    """hex(SM3(hex(SM3(userSalt | password | salt1)) | salt2 | clientSalt))."""
    first = sm3(user_salt.encode() + password.encode() + salt1.encode()).hex()
    return sm3(first.encode() + salt2.encode() + client_salt.encode()).hex()


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def make_id_token(token: dict) -> str:
    payload = {}
    if "sub" in token:
        payload["sub"] = token["sub"]
    if "exp" in token:
        payload["exp"] = token["exp"]
    raw = json.dumps(payload, ensure_ascii=False, separators=(",", ":")).encode()
    if "payload_raw" in token:
        raw = token["payload_raw"].encode()
    encoding = token.get("encoding", "base64url")
    if encoding == "none":
        return b64url(b'{"alg":"none"}')
    if encoding == "base64url":
        piece = b64url(raw)
    elif encoding == "base64":
        piece = base64.b64encode(raw).decode().rstrip("=")
    else:
        piece = base64.b64encode(raw).decode()
    return b64url(b'{"alg":"none"}') + "." + piece + ".c2ln"


def verify_sm2(cert_der: bytes, signature: bytes, data: bytes, workdir: str) -> bool:
    """The signature over SM3(data), checked by the openssl command."""
    fd, cert_path = tempfile.mkstemp(dir=workdir)
    os.write(fd, cert_der)
    os.close(fd)
    pub_path, sig_path, dgst_path = cert_path + ".pub", cert_path + ".sig", cert_path + ".dgst"
    try:
        with open(sig_path, "wb") as f:
            f.write(signature)
        with open(dgst_path, "wb") as f:
            f.write(sm3(data))
        pub = subprocess.run(["openssl", "x509", "-inform", "DER", "-in", cert_path, "-pubkey", "-noout"],
                             capture_output=True, timeout=20)
        if pub.returncode != 0:
            return False
        with open(pub_path, "wb") as f:
            f.write(pub.stdout)
        done = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pub_path, "-in", dgst_path,
                               "-sigfile", sig_path], capture_output=True, timeout=20)
        return done.returncode == 0
    finally:
        for p in (cert_path, pub_path, sig_path, dgst_path):
            if os.path.exists(p):
                os.unlink(p)


def sm4_ecb(key: bytes, data: bytes, encrypt: bool) -> bytes:
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    c = Cipher(algorithms.SM4(key), modes.ECB())
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def unpad(data: bytes) -> bytes:
    n = data[-1] if data else 0
    if n < 1 or n > 16 or data[-n:] != bytes([n]) * n:
        raise ValueError("bad padding")
    return data[:-n]


def der_len(n: int) -> bytes:
    return bytes([n]) if n < 128 else bytes([0x81, n]) if n < 256 else bytes([0x82, n >> 8, n & 0xff])


def der(tag: int, body: bytes) -> bytes:
    return bytes([tag]) + der_len(len(body)) + body


def der_int(value: bytes) -> bytes:
    value = value.lstrip(b"\0") or b"\0"
    if value[0] & 0x80:
        value = b"\0" + value
    return der(0x02, value)


class Sm2Key:
    """An SM2 key pair made by the openssl command, which also decrypts."""

    def __init__(self, directory: str):
        self.path = os.path.join(directory, "sm2.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "SM2", "-out", self.path], check=True,
                       capture_output=True, timeout=30)
        pub = subprocess.run(["openssl", "pkey", "-in", self.path, "-pubout", "-outform", "DER"], check=True,
                             capture_output=True, timeout=30).stdout
        self.public_hex = pub[-65:].hex().upper()
        self.workdir = directory

    def decrypt_c1c3c2(self, hex_text: str) -> bytes:
        """Plain text of 04 X Y C3 C2 (hex), through GM/T 0009 DER and openssl."""
        raw = bytes.fromhex(hex_text)
        if len(raw) < 98 or raw[0] != 4:
            raise ValueError("not 04 X Y C3 C2")
        body = der_int(raw[1:33]) + der_int(raw[33:65]) + der(0x04, raw[65:97]) + der(0x04, raw[97:])
        fd, path = tempfile.mkstemp(dir=self.workdir)
        os.write(fd, der(0x30, body))
        os.close(fd)
        try:
            done = subprocess.run(["openssl", "pkeyutl", "-decrypt", "-inkey", self.path, "-in", path],
                                  capture_output=True, timeout=30)
        finally:
            os.unlink(path)
        if done.returncode != 0:
            raise ValueError("openssl refused the cipher")
        return done.stdout


class Pki:
    """A test CA and a server certificate signed by it (P-256)."""

    def __init__(self, directory: str, name: str, host: str, san_ip: str):
        # Imported here: only an HTTPS server needs it, and the import is a
        # good part of a start, which most tests pay once per case.
        from cryptography import x509
        from cryptography.hazmat.primitives import serialization
        from cryptography.hazmat.primitives.asymmetric import ec
        from cryptography.x509.oid import NameOID

        self.key = ec.generate_private_key(ec.SECP256R1())
        now = datetime.datetime.now(datetime.timezone.utc)
        ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
        self.ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
                   .public_key(self.key.public_key()).serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(days=1))
                   .not_valid_after(now + datetime.timedelta(days=30))
                   .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                   .sign(self.key, hashes.SHA256()))
        self.server_key = ec.generate_private_key(ec.SECP256R1())
        self.server = (x509.CertificateBuilder()
                       .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, host)]))
                       .issuer_name(ca_name).public_key(self.server_key.public_key())
                       .serial_number(x509.random_serial_number())
                       .not_valid_before(now - datetime.timedelta(days=1))
                       .not_valid_after(now + datetime.timedelta(days=30))
                       .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address(san_ip))]),
                                      critical=False)
                       .sign(self.key, hashes.SHA256()))
        self.ca_path = os.path.join(directory, name.replace(" ", "_") + "-ca.pem")
        self.cert_path = os.path.join(directory, name.replace(" ", "_") + "-server.pem")
        self.key_path = os.path.join(directory, name.replace(" ", "_") + "-server.key")
        with open(self.ca_path, "wb") as f:
            f.write(self.ca.public_bytes(serialization.Encoding.PEM))
        with open(self.cert_path, "wb") as f:
            f.write(self.server.public_bytes(serialization.Encoding.PEM))
        with open(self.key_path, "wb") as f:
            f.write(self.server_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                  serialization.NoEncryption()))


class IssuingCa:
    """An SM2 CA made with the openssl command on first use; issues from requests."""

    DISTID = "distid:1234567812345678"
    # The algorithm of the envelope's wrapped private key, as the device's import reads it.
    SM4_OID = der(0x06, bytes([0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x68]))

    def __init__(self, directory: str):
        self.dir = directory
        self.key = os.path.join(directory, "issuing-ca.key")
        self.cert = os.path.join(directory, "issuing-ca.pem")
        self.lock = threading.Lock()
        self.serial = 4096

    def run(self, *args, data=None) -> bytes:
        done = subprocess.run(["openssl", *args], input=data, capture_output=True, timeout=30)
        if done.returncode != 0:
            raise ValueError(done.stderr.decode(errors="replace"))
        return done.stdout

    def path(self, name: str) -> str:
        return os.path.join(self.dir, name)

    def ensure(self):
        if not os.path.exists(self.cert):
            self.run("genpkey", "-algorithm", "SM2", "-out", self.key)
            self.run("req", "-new", "-x509", "-key", self.key, "-sm3", "-subj",
                     "/O=Test/CN=Issuing SM2 CA", "-days", "30", "-out", self.cert)

    def sign(self, csr: str, out: str, extra=()) -> bytes:
        """DER of a certificate for the request, signed with openssl's default SM2 id (as openssl verify checks)."""
        self.serial += 1
        self.run("x509", "-req", "-in", csr, "-CA", self.cert, "-CAkey", self.key, "-sm3",
                 "-set_serial", str(self.serial), "-days", "30", "-outform", "DER", "-out", out, *extra)
        with open(out, "rb") as f:
            return f.read()

    def issue(self, request_b64: str, public_key_b64: str, cn: str) -> dict:
        """Signing certificate, encryption certificate for a fresh key, and that key enveloped to the signing key."""
        with self.lock:
            self.ensure()
            sign_pub = self.path("sign-pub.pem")
            if request_b64:
                csr = self.path("request.pem")
                with open(csr, "w") as f:
                    f.write("-----BEGIN CERTIFICATE REQUEST-----\n" + request_b64 +
                            "\n-----END CERTIFICATE REQUEST-----\n")
                self.run("req", "-in", csr, "-verify", "-noout", "-vfyopt", self.DISTID)
                with open(sign_pub, "wb") as f:
                    f.write(self.run("req", "-in", csr, "-pubkey", "-noout"))
                # The device signs its request with the GM/T 0009 default id.
                sign_der = self.sign(csr, self.path("issued-sign.der"), ["-vfyopt", self.DISTID])
            else:
                with open(sign_pub, "wb") as f:
                    f.write(self.run("pkey", "-pubin", "-inform", "DER",
                                     data=base64.b64decode(public_key_b64)))
                csr = self.path("placeholder.pem")
                self.run("req", "-new", "-key", self.key, "-subj", "/O=Test/CN=" + cn, "-out", csr)
                sign_der = self.sign(csr, self.path("issued-sign.der"), ["-force_pubkey", sign_pub])
            enc_key, enc_csr = self.path("enc.key"), self.path("enc-request.pem")
            self.run("genpkey", "-algorithm", "SM2", "-out", enc_key)
            self.run("req", "-new", "-key", enc_key, "-sm3", "-subj", "/O=Test/CN=" + cn + " enc",
                     "-out", enc_csr)
            enc_der = self.sign(enc_csr, self.path("issued-enc.der"))
            text = self.run("pkey", "-in", enc_key, "-text", "-noout").decode()
            hexes = lambda a, b: bytes.fromhex("".join(text.split(a, 1)[1].split(b, 1)[0].split()).replace(":", ""))
            priv = hexes("priv:", "pub:")[-32:].rjust(32, b"\0")
            point = hexes("pub:", "ASN1")
            sym = secrets.token_bytes(16)
            wrapped_sym = self.run("pkeyutl", "-encrypt", "-pubin", "-inkey", sign_pub, data=sym)
            wrapped_key = sm4_ecb(sym, priv, True)
            pair = {"signedCert": base64.b64encode(sign_der).decode(),
                    "encryptedCert": base64.b64encode(enc_der).decode()}
            if request_b64:
                # The Koal form: one ASN.1 envelope of algorithm, wrapped SM4 key, public key and wrapped private key.
                bits = lambda b: der(0x03, b"\0" + b)
                envelope = der(0x30, der(0x30, self.SM4_OID) + wrapped_sym + bits(point) + bits(wrapped_key))
                pair["encPrivateKey"] = base64.b64encode(envelope).decode()
            else:
                # This maker's form: the wrapped private key, and the SM4 key as a GM/T 0016 cipher blob.
                pair["encPrivateKey"] = base64.b64encode(wrapped_key).decode()
                pair["workKey"] = base64.b64encode(self.cipher_blob(wrapped_sym)).decode()
            return pair

    @staticmethod
    def cipher_blob(sm2_cipher_der: bytes) -> bytes:
        """GM/T 0016 ECCCIPHERBLOB of a GM/T 0009 SM2Cipher: X and Y right-aligned in 64 bytes, hash, length, cipher."""
        def read(data, at):
            tag, n = data[at], data[at + 1]
            at += 2
            if n & 0x80:
                count = n & 0x7F
                n = int.from_bytes(data[at:at + count], "big")
                at += count
            return tag, data[at:at + n], at + n
        _, body, _ = read(sm2_cipher_der, 0)
        fields, at = [], 0
        while at < len(body):
            _, value, at = read(body, at)
            fields.append(value)
        x, y, digest, cipher = fields
        coordinate = lambda v: v.lstrip(b"\0").rjust(64, b"\0")
        return coordinate(x) + coordinate(y) + digest + len(cipher).to_bytes(4, "little") + cipher


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "certsvc"))
import certsvc  # noqa: E402  (the fake certificate service, served here too)


class State:
    def __init__(self, scenario_path: str, records: str, workdir: str):
        self.scenario_path = scenario_path
        self.records = records
        self.workdir = workdir
        self.lock = threading.Lock()
        self.count = 0
        self.challenges = {}  # login sid -> (client random, server random)
        self.id_tokens = set()  # idTokens issued and not logged out
        self.jwts = set()  # JWTs issued and not logged out
        self.used_codes = set()  # (phone, activation code) pairs already used
        self._sm2 = None  # the server's SM2 key, made on first use (two openssl runs)
        self._sm2_lock = threading.Lock()
        self.passwords = {}  # account -> password set by a change or reset
        self.sms_codes = {}  # SMS sid -> (phone, code) of an SMS login
        self.found = {}  # session sid -> account whose phone findPwd gave
        self.resets = {}  # recovery sid -> {"account", "phone", "code", "verified"}
        self.sms_logins = {}  # SMS sid -> what the first step of a password-plus-SMS login sent
        self.portal_cookies = {}  # portal cookie -> the sid it was opened for
        self.certified = set()  # sids whose real-name registration passed
        self.ca = IssuingCa(workdir)
        self.issued = 0
        self.certsvc = certsvc.CertService(self.ca)

    @property
    def sm2(self) -> Sm2Key:
        with self._sm2_lock:
            if self._sm2 is None:
                self._sm2 = Sm2Key(self.workdir)
            return self._sm2

    def scenario(self) -> dict:
        try:
            with open(self.scenario_path, encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def record(self, entry: dict) -> None:
        with self.lock:
            self.count += 1
            n = self.count
        path = os.path.join(self.records, "req-%04d.json" % n)
        with open(path + ".tmp", "w", encoding="utf-8") as f:
            json.dump(entry, f, ensure_ascii=False)
        os.replace(path + ".tmp", path)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "QgIdServer/1"
    state: State = None

    def log_message(self, fmt, *args):  # quiet
        pass

    def setup(self):
        # The TLS handshake runs here, on the connection's own thread, so a
        # slow client never holds up the accepting loop.
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(10)
            self.request.do_handshake()
            self.request.settimeout(None)
        super().setup()

    def do_GET(self):
        self.handle_request(b"")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        self.handle_request(self.rfile.read(min(length, 1 << 20)))

    # ----- routing -----

    def route(self, path: str, query: dict) -> str:
        if path == "/webauth/pwdauth/getSalt":
            return "getSalt?user" if "userLoginName" in query else "getSalt"
        return {"/webauth/uaslogin": "uaslogin", "/webauth/certauth/getchallenge": "getchallenge",
                "/appAuth/uias/comBinaAuthByCertAndPwd": "comBina", "/webauth/authMethods": "authMethods",
                "/uaslogout": "uaslogout", "/webauth/image/getimagecode": "getimagecode",
                "/appAuth/uas/generPhoneDnmToken": "generPhoneDnmToken",
                "/appAuth/uias/comBinaGetSmsCode": "comBinaGetSmsCode",
                "/appAuth/uias/comBinaAuthBySmsAndPwd": "comBinaAuthBySmsAndPwd",
                "/webauth/smsauth/sendmsg": "sendmsg", "/webauth/smsauth/verify": "smsverify",
                "/webauth/findPwd": "findPwd", "/webauth/smsauth/sendrestpwdmsg": "sendrestpwdmsg",
                "/webauth/modifypwd": "modifypwd", "/webauth/resetPwd": "resetPwd",
                "/appAuth/uas/refreshToken": "refreshToken", "/appAuth/uas/exchangeToken": "exchangeToken",
                "/appAuth/uas/checkIdToken": "checkIdToken", "/oauth/authorize": "authorize",
                "/uaslogin": "portalLogin", "/portal/getUserInfo": "getUserInfo",
                "/portal/getAuthAppList": "getAuthAppList", "/webauth/register/imageCertification": "register",
                "/webauth/register/imageCertificationStatus": "registerStatus", "/qrscan": "qrscan",
                "/webauth/applycert/getCaName": "getCaName", "/webauth/applycert/makeCertByTvn": "makeCertByTvn",
                "/webauth/applycert/newMakeCertByKoal": "newMakeCertByKoal", **certsvc.ROUTES}.get(path, "")

    def handle_request(self, body: bytes):
        parsed = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(parsed.query, keep_blank_values=True)
        self.state.record({"method": self.command, "path": self.path,
                           "headers": [[k, v] for k, v in self.headers.items()],
                           "body": body.decode("latin-1")})
        scenario = self.state.scenario()
        route = self.route(parsed.path, query)
        fault = scenario.get("faults", {}).get(route)
        if fault and self.fault(fault):
            return
        if route in scenario.get("replies", {}):
            self.reply(scenario["replies"][route])
            return
        # Numbers no JSON value of Python's can carry (1e400, 1.0E2).
        if route in scenario.get("rawReplies", {}):
            self.reply_raw(200, scenario["rawReplies"][route].encode(), "application/json")
            return
        headers = []
        if route in certsvc.ROUTES.values():
            self.reply(self.state.certsvc.answer(route, scenario, self.headers, body), fault=fault)
            return
        if route == "getimagecode":
            self.image_code(scenario, query)
            return
        if route == "authorize":
            self.authorize(scenario, query)
            return
        if route == "portalLogin":
            self.portal_login(scenario, query)
            return
        if route == "getAuthAppList":
            self.app_list(scenario, query)
            return
        handler = {"authMethods": self.auth_methods, "uaslogout": self.logout,
                   "generPhoneDnmToken": self.dynamic_code, "comBinaGetSmsCode": self.pwd_sms_send,
                   "comBinaAuthBySmsAndPwd": self.pwd_sms_login, "sendmsg": self.sms_send,
                   "smsverify": self.sms_verify, "findPwd": self.find_pwd, "sendrestpwdmsg": self.send_reset_code,
                   "modifypwd": self.modify_pwd, "resetPwd": self.reset_pwd,
                   "refreshToken": self.refresh_token, "exchangeToken": self.exchange_token,
                   "checkIdToken": self.check_token, "getSalt": self.session_salt, "getSalt?user": self.user_salt, "uaslogin": self.login,
                   "getchallenge": self.challenge, "comBina": self.combined, "getUserInfo": self.user_info,
                   "register": self.register, "registerStatus": self.register_status,
                   "qrscan": self.qr_scan, "getCaName": self.ca_name,
                   "makeCertByTvn": lambda *a: self.make_cert(*a, koal=False),
                   "newMakeCertByKoal": lambda *a: self.make_cert(*a, koal=True)}.get(route)
        if handler is None:
            self.reply({"code": 404, "msg": "no such path"}, status=404)
            return
        reply = handler(scenario, query, body, headers)
        for member in scenario.get("drop", {}).get(route, []):
            if isinstance(reply.get("data"), dict) and member in reply["data"]:
                del reply["data"][member]
            elif member in reply:
                del reply[member]
        if fault and fault.get("mode") == "two-cookies":
            headers = [h for h in headers if h[0] != "Set-Cookie"]
            headers += [("Set-Cookie", "first=1; Path=/"), ("Set-Cookie", fault.get("cookie", "second=2; Path=/"))]
        self.reply(reply, headers=headers, fault=fault)

    # ----- answers -----

    def session_salt(self, scenario, query, body, headers):
        s = scenario.get("session", {})
        return {"code": 0, "msg": "ok", "data": {"salt1": s.get("salt1", "s1"), "salt2": s.get("salt2", "s2"),
                                                 "sid": s.get("sid", "sid-1"),
                                                 "publicKey": self.public_key(s.get("publicKey", "04"))}}

    def public_key(self, configured):
        return self.state.sm2.public_hex if configured == "@server" else configured

    def user_salt(self, scenario, query, body, headers):
        account = query.get("userLoginName", [""])[0]
        user = scenario.get("users", {}).get(account, {})
        headers.append(("Set-Cookie", scenario.get("cookie", "JSESSIONID=salt-cookie; Path=/; HttpOnly")))
        return {"code": 0, "msg": "ok", "data": {"salt1": user.get("salt1", "u1"), "salt2": user.get("salt2", "u2"),
                                                 "userSalt": user.get("userSalt", "us"),
                                                 "sid": user.get("sid", "login-sid")}}

    def token_reply(self, scenario, headers):
        token = scenario.get("token", {"sub": "uuid-1", "exp": "2027-01-01 00:00:00"})
        if token.get("jwt", "Bearer jwt-1"):
            headers.append(("Authorization", token.get("jwt", "Bearer jwt-1")))
        id_token = make_id_token(token)
        self.state.id_tokens.add(id_token)
        self.state.jwts.add(token.get("jwt", "Bearer jwt-1"))
        data = {"lastLoginTime": "2026-12-01 08:00:00", "lastLoginIp": "10.0.0.9", "lastLoginTerminal": "pc",
                "idToken": id_token}
        return {"code": 0, "msg": "登录成功", "data": data}

    def check_password(self, scenario, account, client_salt, cipher):
        user = scenario.get("users", {}).get(account)
        if user is None:
            return False
        expected = password_cipher(self.state.passwords.get(account, user.get("password", "")), user.get("userSalt", "us"), user.get("salt1", "u1"),
                                   user.get("salt2", "u2"), client_salt)
        return expected == cipher

    def login(self, scenario, query, body, headers):
        form = urllib.parse.parse_qs(body.decode("latin-1"), keep_blank_values=True)
        kind = form.get("type", [""])[0]
        if kind == "pwd":
            ok = self.check_password(scenario, form.get("userAccount", [""])[0], form.get("clientSalt", [""])[0],
                                     form.get("signData", [""])[0])
        elif kind == "activation":
            # Each code of scenario "activation" ({phone: code}) logs in once.
            phone, code = form.get("phoneNum", [""])[0], form.get("smsRnd", [""])[0]
            ok = scenario.get("activation", {}).get(phone) == code and (phone, code) not in self.state.used_codes
            if ok:
                self.state.used_codes.add((phone, code))
        elif kind == "sms":
            sid = form.get("sid", [""])[0]
            sent = (form.get("phoneNum", [""])[0], form.get("smsRnd", [""])[0])
            ok = self.state.sms_codes.get(sid) == sent
            if ok:
                del self.state.sms_codes[sid]
        elif kind == "cert":
            sid = form.get("sid", [""])[0]
            pair = self.state.challenges.get(sid)
            try:
                cert = base64.b64decode(form.get("clientCert", [""])[0])
                sig = base64.b64decode(form.get("clientSignData", [""])[0])
            except ValueError:
                cert, sig = b"", b""
            ok = pair is not None and verify_sm2(cert, sig, (pair[0] + pair[1]).encode(), self.state.workdir)
        else:
            ok = False
        if not ok:
            return {"code": 1001, "msg": "用户名或密码错误"}
        return self.token_reply(scenario, headers)

    def auth_methods(self, scenario, query, body, headers):
        methods = scenario.get("methods", ["pwdauth", "certauth"])
        return {"errCode": 0, "authType": methods[0] if methods else "",
                "suportAuthMethods": [{"type": m, "name": m} for m in methods]}

    def logout(self, scenario, query, body, headers):
        jwt = self.headers.get("Authorization", "")
        known = jwt in self.state.jwts
        self.state.jwts.discard(jwt)
        # A JWT ends its idTokens with it (one user per fake server).
        if known:
            self.state.id_tokens.clear()
        return {"code": 0 if known else 401, "msg": "ok" if known else "not logged in"}

    def image_code(self, scenario, query):
        """A JPEG of "size" bytes (start and end markers, seeded filler)."""
        image = scenario.get("image", {})
        size = int(image.get("size", 100))
        filler = hashlib.sha256(query.get("sid", [""])[0].encode()).digest() * (size // 32 + 1)
        picture = (b"\xff\xd8\xff\xe0" + filler)[:max(size - 2, 0)] + b"\xff\xd9" if size >= 6 else b"\xff" * size
        extra = [("Set-Cookie", image["cookie"])] if image.get("cookie") else []
        self.reply_raw(200, picture, "image/jpeg", extra)

    def dynamic_code(self, scenario, query, body, headers):
        if self.headers.get("idToken", "") not in self.state.id_tokens:
            return {"result": {"code": 4001, "message": "idToken无效"}}
        return {"result": {"code": 0, "message": "获取动态码成功",
                           "phoneDnmCode": scenario.get("dynamicCode", "839201")}}

    def pwd_sms_send(self, scenario, query, body, headers):
        """Checks the password; the SMS (scenario "smsCode") is "sent" to the SMS sid."""
        value = lambda name: query.get(name, [""])[0]
        account = value("userAccount")
        user = scenario.get("users", {}).get(account, {})
        if value("authType") != "pwdsms" or value("sid") != user.get("sid", "login-sid") or \
                not self.check_password(scenario, account, value("clientSalt"), value("signdata")):
            return {"code": 1003, "msg": "口令错误"}
        self.state.sms_logins[value("sid")] = {"account": account, "signdata": value("signdata"),
                                               "clientSalt": value("clientSalt"),
                                               "code": scenario.get("smsCode", "246810")}
        return {"code": 0, "msg": "短信已发送"}

    def pwd_sms_login(self, scenario, query, body, headers):
        value = lambda name: query.get(name, [""])[0]
        pending = self.state.sms_logins.get(value("sid"))
        if pending is None or value("authType") != "pwdsms":
            return {"code": 1004, "msg": "请先获取短信验证码"}
        sent = {"account": value("userAccount"), "signdata": value("signdata"), "clientSalt": value("clientSalt"),
                "code": value("smsRnd")}
        if sent != pending:
            return {"code": 1005, "msg": "短信验证码错误"}
        del self.state.sms_logins[value("sid")]
        return self.token_reply(scenario, headers)

    def new_sid(self, prefix):
        with self.state.lock:
            self.state.count_sids = getattr(self.state, "count_sids", 0) + 1
            return "%s-%d" % (prefix, self.state.count_sids)

    def sms_send(self, scenario, query, body, headers):
        form = urllib.parse.parse_qs(body.decode("latin-1"), keep_blank_values=True)
        phone = form.get("phoneNum", [""])[0]
        if form.get("authType", [""])[0] != "sms" or not phone:
            return {"code": 1010, "msg": "手机号错误"}
        sid = self.new_sid("sms")
        self.state.sms_codes[sid] = (phone, scenario.get("smsCode", "246810"))
        return {"code": 0, "msg": "短信已发送", "data": {"sid": sid}}

    def find_pwd(self, scenario, query, body, headers):
        value = lambda name: query.get(name, [""])[0]
        user = scenario.get("users", {}).get(value("account"))
        session_sid = scenario.get("session", {}).get("sid", "sid-1")
        if value("sid") != session_sid or value("userType") != "intranet":
            return {"code": 1011, "msg": "会话无效"}
        if value("code") != scenario.get("imageText", "7k3p"):
            return {"code": 1012, "msg": "图形验证码错误"}
        if user is None or "phone" not in user:
            return {"code": 1013, "msg": "用户不存在"}
        self.state.found[session_sid] = value("account")
        return {"code": 0, "msg": "查询成功", "data": {"phone": user["phone"]}}

    def send_reset_code(self, scenario, query, body, headers):
        value = lambda name: query.get(name, [""])[0]
        account = self.state.found.get(value("sid"))
        user = scenario.get("users", {}).get(account or "", {})
        if account is None or user.get("phone") != value("phoneNum"):
            return {"code": 1014, "msg": "请先找回账号"}
        sid = self.new_sid("reset")
        self.state.resets[sid] = {"account": account, "phone": value("phoneNum"),
                                  "code": scenario.get("smsCode", "246810"), "verified": False}
        return {"code": 0, "msg": "验证码已发送", "data": {"sid": sid}}

    def sms_verify(self, scenario, query, body, headers):
        value = lambda name: query.get(name, [""])[0]
        reset = self.state.resets.get(value("sid"))
        ok = reset is not None and value("authType") == "resetpwd" and \
            (reset["phone"], reset["code"]) == (value("phoneNum"), value("smsRnd"))
        if not ok:
            return {"code": 1015, "msg": "验证码错误"}
        reset["verified"] = True
        return {"code": 0, "msg": "验证成功"}

    def open_envelope(self, fields):
        """The SM4 key of "cKey" and the texts of the named cipher members."""
        key = self.state.sm2.decrypt_c1c3c2(fields.get("cKey", ""))
        return [unpad(sm4_ecb(key, bytes.fromhex(fields.get(n, "")), False)).decode() for n in ("C1", "C2")
                if n in fields]

    def modify_pwd(self, scenario, query, body, headers):
        """Checks the old-password proof (SM3 of userSalt|old|salt1, hex) and sets C2 as the password."""
        try:
            fields = json.loads(body.decode())
            proof, new_password = self.open_envelope(fields)
        except (ValueError, TypeError, AttributeError):
            return {"code": 1020, "msg": "密文错误"}
        account = fields.get("account", "")
        user = scenario.get("users", {}).get(account)
        if user is None:
            return {"code": 1021, "msg": "用户不存在"}
        if self.headers.get("Cookie", "") != scenario.get("cookie", "JSESSIONID=salt-cookie; Path=/; HttpOnly"):
            return {"code": 1022, "msg": "会话无效"}
        old = self.state.passwords.get(account, user.get("password", ""))
        if sm3((user.get("userSalt", "us") + old + user.get("salt1", "u1")).encode()).hex() != proof:
            return {"code": 17, "msg": "旧密码错误"}
        self.state.passwords[account] = new_password
        return {"code": 0, "msg": "密码修改成功"}

    def reset_pwd(self, scenario, query, body, headers):
        """Sets C2 as the password of the recovery whose code was checked."""
        sid = query.get("sid", [""])[0]
        reset = self.state.resets.get(sid)
        try:
            fields = json.loads(body.decode())
            (new_password,) = self.open_envelope({k: v for k, v in fields.items() if k != "C1"})
        except (ValueError, TypeError, AttributeError):
            return {"code": 1020, "msg": "密文错误"}
        if reset is None or not reset["verified"] or fields.get("sid") != sid or fields.get("isCheck") != "true":
            return {"code": 1023, "msg": "请先验证短信验证码"}
        del self.state.resets[sid]
        self.state.passwords[reset["account"]] = new_password
        return {"code": 0, "msg": "密码重置成功"}

    def caller_token(self):
        return self.headers.get("idToken", "") in self.state.id_tokens

    def refresh_token(self, scenario, query, body, headers):
        """A known idToken and JWT buy a new idToken from scenario "refreshed"; the old one ends."""
        if not self.caller_token() or self.headers.get("Authorization", "") not in self.state.jwts:
            return {"result": {"code": 2001, "message": "idToken无效"}}
        self.state.id_tokens.discard(self.headers.get("idToken"))
        token = make_id_token(scenario.get("refreshed", {"sub": "uuid-1", "exp": "2027-02-01 08:00:00"}))
        self.state.id_tokens.add(token)
        return {"result": {"code": 0, "message": "刷新成功", "idToken": token}}

    def exchange_token(self, scenario, query, body, headers):
        if not self.caller_token() or self.headers.get("Authorization", "") not in self.state.jwts:
            return {"code": 2002, "msg": "idToken无效"}
        jwt = "Bearer " + self.new_sid("jwt-new")
        self.state.jwts.add(jwt)
        return {"code": 0, "msg": "ok", "data": jwt}

    def check_token(self, scenario, query, body, headers):
        ok = self.caller_token() and query.get("sid", [""])[0] == scenario.get("session", {}).get("sid", "sid-1")
        return {"result": {"code": 0, "message": "有效"} if ok else {"code": 401, "message": "idToken已失效"}}

    def authorize(self, scenario, query):
        """302 to the client's redirect URI with a new code and the caller's state.

        Scenario "oauth": {"clients": {id: redirect}, "form": "code-state" |
        "state-code" | "code-only" | "no-location" | "code-in-path"}.
        """
        oauth = scenario.get("oauth", {})
        value = lambda name: query.get(name, [""])[0]
        redirect = oauth.get("clients", {}).get(value("client_id"))
        if self.headers.get("Authorization", "") not in self.state.jwts or redirect != value("redirect_uri") or \
                value("response_type") != "code":
            self.reply_raw(200, "<html>登录</html>".encode(), "text/html")
            return
        code = self.new_sid("code")
        q = lambda k, v: k + "=" + urllib.parse.quote(v, safe="")
        form = oauth.get("form", "code-state")
        params = {"code-state": [q("code", code), q("state", value("state"))],
                  "state-code": [q("state", value("state")), q("code", code)],
                  "code-only": [q("code", code)],
                  "code-in-path": [q("state", value("state")), q("code", code)]}.get(form, [])
        target = redirect.rstrip("/") + ("/code/cb" if form == "code-in-path" else "")
        extra = [] if form == "no-location" else [("Location", target + "?" + "&".join(params))]
        self.reply_raw(302, b"", "text/html", extra)

    def session_sid(self, scenario):
        return scenario.get("session", {}).get("sid", "sid-1")

    def portal_login(self, scenario, query):
        """A portal cookie for the session's sid, handed out with a redirect to the portal."""
        sid = query.get("sid", [""])[0]
        if sid != self.session_sid(scenario):
            self.reply_raw(302, b"", "text/html", [("Location", "/webauth/login")])
            return
        cookie = self.new_sid("PORTAL=portal")
        self.state.portal_cookies[cookie] = sid
        self.reply_raw(302, b"", "text/html", [("Location", "/portal/index"),
                                               ("Set-Cookie", cookie + "; Path=/portal; HttpOnly")])

    def app_list(self, scenario, query):
        """Scenario "apps" (a text, sent as it stands) to a portal cookie of the same sid."""
        cookie = self.headers.get("Cookie", "")
        if self.state.portal_cookies.get(cookie) != query.get("sid", [""])[0]:
            self.reply_raw(401, "未登录门户".encode(), "text/plain")
            return
        apps = scenario.get("apps", '{"code":0,"data":[{"appName":"办公","appUrl":"https://oa.example"}]}')
        self.reply_raw(200, apps.encode(), "application/json")

    def user_info(self, scenario, query, body, headers):
        """Scenario "profile" to a JWT this server issued, for the session's sid."""
        if self.headers.get("Authorization", "") not in self.state.jwts or \
                query.get("sid", [""])[0] != self.session_sid(scenario):
            return {"errCode": 401, "resultMsg": "未登录"}
        return scenario.get("profile", {"errCode": 0, "resultMsg": "ok", "name": "Alice", "orgList": []})

    @staticmethod
    def decode_value(value: str) -> str:
        """A value as this protocol encodes it: %XX for a byte, %% for "%"."""
        out, i = bytearray(), 0
        while i < len(value):
            if value.startswith("%%", i):
                out += b"%"
                i += 2
            elif value[i] == "%":
                out.append(int(value[i + 1:i + 3], 16))
                i += 3
            elif value[i].isascii() and value[i].isalnum():
                out += value[i].encode()
                i += 1
            else:
                raise ValueError("unencoded character")
        return out.decode()

    def form_fields(self, body: bytes) -> dict:
        fields = {}
        for pair in body.decode("latin-1").split("&"):
            name, _, value = pair.partition("=")
            fields[name] = self.decode_value(value)
        return fields

    def qr_scan(self, scenario, query, body, headers):
        """A scanned code answered; a "doQrLogin" signs rand, client random and sid (scenario "qr")."""
        try:
            sent = json.loads(body.decode())
            fields = {k: self.decode_value(v) for k, v in sent.items()}
        except (ValueError, AttributeError, TypeError):
            return {"code": 1030, "msg": "请求格式错误"}
        qr = scenario.get("qr", {"rand": "qr-rand", "sid": "qr-sid"})
        if fields.get("sid") != qr.get("sid"):
            return {"code": 1031, "msg": "二维码已失效"}
        if fields.get("operation", "").lower() != "doqrlogin":
            return {"code": 10, "msg": "已扫码"}
        try:
            cert = base64.b64decode(fields["clientCert"], validate=True)
            sig = base64.b64decode(fields["signData"], validate=True)
        except (KeyError, ValueError):
            cert, sig = b"", b""
        signed = (qr.get("rand", "") + fields.get("clientRnd", "") + fields["sid"]).encode()
        if not verify_sm2(cert, sig, signed, self.state.workdir):
            return {"code": 1032, "msg": "签名验证失败"}
        return {"code": 11, "msg": "扫码登录成功"}

    def register(self, scenario, query, body, headers):
        """Takes a Base64 JPEG, with an 18-character identity number when a name comes."""
        sid = query.get("sid", [""])[0]
        if sid != self.session_sid(scenario):
            return {"code": 401, "msg": "会话无效"}
        try:
            fields = self.form_fields(body)
            picture = base64.b64decode(fields.get("Image", ""), validate=True)
        except ValueError:
            return {"code": 1101, "msg": "参数编码错误"}
        if set(fields) not in ({"Image"}, {"userName", "IdCard", "Image"}):
            return {"code": 1102, "msg": "参数错误"}
        if not (picture.startswith(b"\xff\xd8") and picture.endswith(b"\xff\xd9")):
            return {"code": 1103, "msg": "人脸图像无效"}
        if "userName" in fields and len(fields["IdCard"]) != 18:
            return {"code": 1104, "msg": "身份证号码错误"}
        self.state.certified.add(sid)
        return {"code": 0, "msg": "实名认证成功"}

    def register_status(self, scenario, query, body, headers):
        sid = query.get("sid", [""])[0]
        if sid != self.session_sid(scenario):
            return {"code": 401, "msg": "会话无效"}
        headers.append(("Set-Cookie", "JSESSIONID=register; Path=/"))
        policy = scenario.get("registerPolicy", {"certificationSelections": ["idCard"],
                                                  "imageCertificationSelections": ["face", "idCardImage"]})
        return dict(policy, code=0, msg="ok", shouldCertification="false" if sid in self.state.certified else "true")

    def ca_name(self, scenario, query, body, headers):
        return {"code": 0, "msg": "ok", "data": scenario.get("caName", "koal-sm2-ca")}

    def make_cert(self, scenario, query, body, headers, koal):
        """A pair for a JSON body of appId, deviceType and the request (Koal) or public key, to an issued idToken."""
        if not self.caller_token():
            return {"errorCode": 401, "msg": "idToken无效"}
        member = "pkcs10Key" if koal else "publicKey"
        try:
            sent = json.loads(body.decode())
            value = self.decode_value(sent[member])
        except (ValueError, KeyError, TypeError, AttributeError):
            return {"errorCode": 1040, "msg": "请求格式错误"}
        if set(sent) != {"appId", "deviceType", member}:
            return {"errorCode": 1041, "msg": "参数错误"}
        try:
            pair = self.state.ca.issue(value if koal else "", "" if koal else value, scenario.get("certCn", "Alice"))
        except ValueError:
            return {"errorCode": 1042, "msg": "证书请求无效"}
        self.state.issued += 1
        if koal:
            pair.update(certEntityId="ce-%d" % self.state.issued, orgId=scenario.get("orgId", "org-7"))
        return dict(pair, errorCode=0, msg="ok")

    def challenge(self, scenario, query, body, headers):
        c = scenario.get("challenge", {})
        server_rnd = c.get("serverRnd") or secrets.token_hex(16)
        sid = c.get("sid", query.get("sid", [""])[0])
        self.state.challenges[sid] = (query.get("clientrnd", [""])[0], server_rnd)
        headers.append(("Set-Cookie", c.get("cookie", "JSESSIONID=challenge-cookie; Path=/")))
        return {"code": 0, "msg": "ok", "data": {"sid": sid, "serverCert": "MIIB", "serverRnd": server_rnd,
                                                 "serverRootCert": "MIIC", "serverSignData": "MEUC"}}

    def combined(self, scenario, query, body, headers):
        value = lambda name: query.get(name, [""])[0]
        ok = value("authType") == "pwdcert" and self.check_password(scenario, value("userAccount"),
                                                                     value("clientSalt"), value("signdata"))
        user = scenario.get("users", {}).get(value("userAccount"), {})
        try:
            cert = base64.b64decode(value("clientCert"))
            sig = base64.b64decode(value("certSigndata"))
        except ValueError:
            cert, sig = b"", b""
        signed = (value("clientSalt") + user.get("salt2", "u2")).encode()
        ok = ok and verify_sm2(cert, sig, signed, self.state.workdir)
        if not ok:
            return {"code": 1002, "msg": "口令或证书验证失败"}
        return self.token_reply(scenario, headers)

    # ----- writing -----

    def fault(self, fault: dict) -> bool:
        """Plays a fault that replaces the answer; False for those that shape it."""
        mode = fault.get("mode")
        if mode == "refuse":
            self.close_connection = True
            self.connection.close()
            return True
        if mode == "delay":
            time.sleep(float(fault.get("seconds", 1)))
            return False
        if mode == "stall":
            time.sleep(float(fault.get("seconds", 30)))
            self.close_connection = True
            return True
        if mode == "close-mid-body":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n"
                             b'{"code":0,"msg":"ok","da')
            self.wfile.flush()
            self.close_connection = True
            return True
        if mode == "status":
            self.reply_raw(int(fault.get("status", 500)), fault.get("body", "internal").encode(), "text/plain")
            return True
        if mode == "html":
            self.reply_raw(200, b"<html><body>login</body></html>", "text/html")
            return True
        if mode == "json-array":
            self.reply_raw(200, b'[{"code":0,"msg":"ok"}]', "application/json")
            return True
        if mode == "http2":
            self.wfile.write(b'HTTP/2 200\r\ncontent-type: application/json\r\ncontent-length: 2\r\n\r\n{}')
            self.close_connection = True
            return True
        if mode == "huge":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n")
            chunk = b" " * 65536
            try:
                for _ in range(int(fault.get("chunks", 4096))):
                    self.wfile.write(chunk)
            except OSError:
                pass
            self.close_connection = True
            return True
        return False

    def reply(self, value, status=200, headers=(), fault=None):
        body = json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode()
        mode = fault.get("mode") if fault else None
        if mode == "continue":
            self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        extra = list(headers)
        if mode == "gzip":
            body = gzip.compress(body)
            extra.append(("Content-Encoding", "gzip"))
        self.reply_raw(status, body, "application/json", extra)

    def reply_raw(self, status, body: bytes, content_type: str, headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # Rejected handshakes and connections the client dropped are part of the tests.
        pass


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--scheme", choices=["http", "https"], default="http")
    ap.add_argument("--tls-identity", choices=["good", "wrong-name", "other-ca"], default="good")
    ap.add_argument("--scenario", required=True)
    ap.add_argument("--records", required=True)
    ap.add_argument("--watch-stdin", action="store_true")
    args = ap.parse_args()
    os.makedirs(args.records, exist_ok=True)
    workdir = tempfile.mkdtemp(prefix="qg-idserver-")
    Handler.state = State(args.scenario, args.records, workdir)
    server = Server(("127.0.0.1", 0), Handler)
    ready = {"ready": True, "host": "127.0.0.1", "port": server.server_address[1], "scheme": args.scheme}
    if args.scheme == "https":
        trusted = Pki(workdir, "Id Test CA", "127.0.0.1", "127.0.0.2" if args.tls_identity == "wrong-name"
                      else "127.0.0.1")
        serving = Pki(workdir, "Other CA", "127.0.0.1", "127.0.0.1") if args.tls_identity == "other-ca" else trusted
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(serving.cert_path, serving.key_path)
        server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
        ready["ca"] = trusted.ca_path
        ready["server_cert"] = serving.cert_path
    ready["issuing_ca"] = Handler.state.ca.cert
    # The stop request is looked at every poll interval: a short one keeps
    # each test's teardown short.
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    print(json.dumps(ready), flush=True)
    if args.watch_stdin:
        sys.stdin.read()
    else:
        threading.Event().wait()
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
