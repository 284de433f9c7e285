"""Test CA and certificates made at start-up: standard ones with
python3-cryptography, SM2 signing/encryption pairs with the peer's tool."""
import datetime
import ipaddress
import os
import subprocess

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

LOOPBACK_NAMES = ["localhost"]
LOOPBACK_IPS = ["127.0.0.%d" % i for i in range(1, 10)] + ["::1"]


def _key(kind):
    if kind == "rsa":
        return rsa.generate_private_key(public_exponent=65537, key_size=2048)
    return ec.generate_private_key(ec.SECP256R1())


def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "QG test"),
                      x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def _write(path, cert=None, key=None):
    with open(path, "wb") as f:
        if cert is not None:
            f.write(cert.public_bytes(serialization.Encoding.PEM))
        if key is not None:
            f.write(key.private_bytes(serialization.Encoding.PEM,
                                      serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
    return path


class Authority:
    def __init__(self, cn, kind="p256"):
        now = datetime.datetime.now(datetime.timezone.utc)
        self.key = _key(kind)
        self.cert = (x509.CertificateBuilder()
                     .subject_name(_name(cn)).issuer_name(_name(cn))
                     .public_key(self.key.public_key())
                     .serial_number(x509.random_serial_number())
                     .not_valid_before(now - datetime.timedelta(days=1))
                     .not_valid_after(now + datetime.timedelta(days=30))
                     .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                     .add_extension(x509.KeyUsage(False, False, False, False, False, True, True,
                                                  False, False), critical=True)
                     .sign(self.key, hashes.SHA256()))

    def issue(self, cn, kind, server=True, names=None, ips=None, valid=(-1, 30)):
        now = datetime.datetime.now(datetime.timezone.utc)
        key = _key(kind)
        sans = [x509.DNSName(n) for n in (names if names is not None else LOOPBACK_NAMES)]
        sans += [x509.IPAddress(ipaddress.ip_address(i))
                 for i in (ips if ips is not None else LOOPBACK_IPS)]
        usage = ExtendedKeyUsageOID.SERVER_AUTH if server else ExtendedKeyUsageOID.CLIENT_AUTH
        builder = (x509.CertificateBuilder()
                   .subject_name(_name(cn)).issuer_name(self.cert.subject)
                   .public_key(key.public_key())
                   .serial_number(x509.random_serial_number())
                   .not_valid_before(now + datetime.timedelta(days=valid[0]))
                   .not_valid_after(now + datetime.timedelta(days=valid[1]))
                   .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                   .add_extension(x509.ExtendedKeyUsage([usage]), critical=False))
        if sans:
            builder = builder.add_extension(x509.SubjectAlternativeName(sans), critical=False)
        return builder.sign(self.key, hashes.SHA256()), key


# Server certificate variants: (validity in days from now, names, ips, issuer:
# the test CA, an unknown CA, or an impostor under the test CA's name whose
# signature fails under the real one)
VARIANTS = {
    "good": ((-1, 30), None, None, "ca"),
    "expired": ((-30, -1), None, None, "ca"),
    "not_yet_valid": ((10, 40), None, None, "ca"),
    "wrong_name": ((-1, 30), ["wrong.example"], [], "ca"),
    "unknown_issuer": ((-1, 30), None, None, "other"),
    "forged": ((-1, 30), None, None, "impostor"),
}
ISSUER_NAMES = {"other": "QG Unknown CA", "impostor": "QG Test CA"}


class CertStore:
    """Everything under one directory; the test reads ca.pem, client.pem/.key."""

    def __init__(self, directory, ca_kind="p256"):
        self.dir = directory
        os.makedirs(directory, exist_ok=True)
        self.ca = Authority("QG Test CA", ca_kind)
        self.ca_path = _write(os.path.join(directory, "ca.pem"), self.ca.cert)
        _write(os.path.join(directory, "ca.key"), key=self.ca.key)
        self._other_cas = {}
        self._server = {}
        cert, key = self.ca.issue("qg-user", "p256", server=False, names=[], ips=[])
        self.client_cert = _write(os.path.join(directory, "client.pem"), cert)
        self.client_key = _write(os.path.join(directory, "client.key"), key=key)

    def server(self, variant="good", kind="p256"):
        """(certificate file, key file) of a server certificate variant."""
        if (variant, kind) in self._server:
            return self._server[(variant, kind)]
        valid, names, ips, by = VARIANTS[variant]
        issuer = self.ca
        if by != "ca":
            if by not in self._other_cas:
                self._other_cas[by] = Authority(ISSUER_NAMES[by], "p256")
            issuer = self._other_cas[by]
        cert, key = issuer.issue("qg-gateway", kind, names=names, ips=ips, valid=valid)
        base = os.path.join(self.dir, "server-%s-%s" % (variant, kind))
        pair = (_write(base + ".pem", cert), _write(base + ".key", key=key))
        self._server[(variant, kind)] = pair
        return pair


class Sm2Store:
    """SM2 CA, server signing + encryption pairs and a client pair, made with
    the peer's `gmssl` tool (files in the layout its TLCP tools expect)."""

    PASS = "qgtest"

    def __init__(self, directory, gmssl):
        self.dir = directory
        self.tool = gmssl
        os.makedirs(directory, exist_ok=True)
        self.ca_path = os.path.join(self.dir, "sm2ca.pem")
        # A complete directory of an earlier run is reused: SM2 key files are slow to make.
        fresh = not os.path.exists(os.path.join(self.dir, "client_keys.pem"))
        if fresh:
            self._ca()
        self.server_certs, self.server_keys = self._pair("server", "qg-gateway", True, fresh)
        self.client_certs, self.client_keys = self._pair("client", "qg-user", False, fresh)

    def _run(self, *args):
        subprocess.run([self.tool] + list(args), cwd=self.dir, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=20)

    def _ca(self):
        self._run("sm2keygen", "-pass", self.PASS, "-out", "sm2ca.key")
        self._run("certgen", "-C", "CN", "-O", "QG test", "-CN", "QG SM2 CA", "-days", "30",
                  "-key", "sm2ca.key", "-pass", self.PASS, "-out", "sm2ca.pem",
                  "-sig_alg", "sm2sign-with-sm3",
                  "-key_usage", "keyCertSign", "-key_usage", "cRLSign", "-ca")

    def _one(self, stem, cn, usage, server):
        self._run("sm2keygen", "-pass", self.PASS, "-out", stem + ".key")
        self._run("reqgen", "-C", "CN", "-O", "QG test", "-CN", cn, "-key", stem + ".key",
                  "-pass", self.PASS, "-sig_alg", "sm2sign-with-sm3", "-out", stem + ".req")
        extra = ["-subject_dns_name", "localhost"] if server else []
        self._run("reqsign", "-in", stem + ".req", "-days", "30", "-key_usage", usage,
                  "-ext_key_usage", "serverAuth" if server else "clientAuth",
                  "-cacert", "sm2ca.pem", "-key", "sm2ca.key", "-pass", self.PASS,
                  "-sig_alg", "sm2sign-with-sm3", "-out", stem + ".pem", *extra)

    def _pair(self, role, cn, server, fresh):
        sign, enc = "%s_sign" % role, "%s_enc" % role
        certs = os.path.join(self.dir, "%s_certs.pem" % role)
        keys = os.path.join(self.dir, "%s_keys.pem" % role)
        if not fresh:
            return certs, keys
        self._one(sign, cn, "digitalSignature", server)
        self._one(enc, cn, "keyEncipherment", server)
        with open(certs, "wb") as out:
            for name in (sign + ".pem", enc + ".pem"):
                with open(os.path.join(self.dir, name), "rb") as f:
                    out.write(f.read())
        with open(keys, "wb") as out:
            for name in (sign + ".key", enc + ".key"):
                with open(os.path.join(self.dir, name), "rb") as f:
                    out.write(f.read())
        return certs, keys
