#!/usr/bin/env python3
"""Makes the certificates and keys the TLS layer tests use, at test time.

usage: make_pki.py OUTDIR GMSSL

National (SM2) identities: keys are made by the peer's own tool (its
password-protected PKCS#8 with PBKDF2-HMAC-SM3 and SM4-CBC), decrypted here
into plain PKCS#8 for OpenSSL; certificates are issued by `openssl ca` so that
validity dates and key usages can be chosen. Standard identities (RSA and
P-256) are plain OpenSSL.
"""
import hashlib
import os
import subprocess
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from der import der_read, pem, pem_body

PASS = "P@ssw0rd"
SM2_ID = "distid:1234567812345678"
SIGN_KU = "critical,digitalSignature"
ENC_KU = "critical,keyEncipherment,dataEncipherment,keyAgreement"


def run(*args, cwd):
    subprocess.run(args, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def decrypt_peer_key(pem_text):
    """The peer's encrypted PKCS#8 (PBES2, PBKDF2 with HMAC-SM3, SM4-CBC) to plain DER."""
    der = pem_body(pem_text)
    _, p, _ = der_read(der, 0)                     # EncryptedPrivateKeyInfo
    _, alg, alg_end = der_read(der, p)             # AlgorithmIdentifier
    _, oid_s, oid_e = der_read(der, alg)           # PBES2 oid
    _, params, _ = der_read(der, oid_e)            # PBES2-params
    _, kdf, kdf_end = der_read(der, params)        # keyDerivationFunc
    _, o_s, o_e = der_read(der, kdf)               # PBKDF2 oid
    _, pb, _ = der_read(der, o_e)                  # PBKDF2-params
    _, salt_s, salt_e = der_read(der, pb)
    _, it_s, it_e = der_read(der, salt_e)
    _, kl_s, kl_e = der_read(der, it_e)
    salt = der[salt_s:salt_e]
    iterations = int.from_bytes(der[it_s:it_e], "big")
    key_len = int.from_bytes(der[kl_s:kl_e], "big")
    _, enc, _ = der_read(der, kdf_end)             # encryptionScheme
    _, eo_s, eo_e = der_read(der, enc)
    _, iv_s, iv_e = der_read(der, eo_e)
    iv = der[iv_s:iv_e]
    _, ct_s, ct_e = der_read(der, alg_end)
    key = hashlib.pbkdf2_hmac("sm3", PASS.encode(), salt, iterations, key_len)
    dec = Cipher(algorithms.SM4(key), modes.CBC(iv)).decryptor()
    padded = dec.update(der[ct_s:ct_e]) + dec.finalize()
    unpad = padding.PKCS7(128).unpadder()
    return unpad.update(padded) + unpad.finalize()


class Pki:
    def __init__(self, out, gmssl):
        self.out = out
        self.gmssl = gmssl
        self.serial = 1

    def path(self, name):
        return os.path.join(self.out, name)

    def sm2_key(self, name):
        """name.gm.pem (peer format) and name.key (plain PKCS#8)."""
        if not os.access(self.gmssl, os.X_OK):
            # Without the peer only our own tests run: OpenSSL's keys do.
            run("openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:SM2",
                "-out", name + ".key", cwd=self.out)
            open(self.path(name + ".gm.pem"), "w").close()
            return
        run(self.gmssl, "sm2keygen", "-pass", PASS, "-out", name + ".gm.pem", cwd=self.out)
        with open(self.path(name + ".gm.pem")) as f:
            plain = decrypt_peer_key(f.read())
        with open(self.path(name + ".key"), "w") as f:
            f.write(pem(plain, "PRIVATE KEY"))

    def std_key(self, name, kind):
        if kind == "rsa":
            run("openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                "-out", name + ".key", cwd=self.out)
        else:
            run("openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-out", name + ".key", cwd=self.out)

    def root(self, name, sm2, cn=None):
        args = ["openssl", "req", "-x509", "-new", "-key", name + ".key", "-subj", "/CN=" + (cn or name),
                "-days", "30", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                "-addext", "basicConstraints=critical,CA:TRUE", "-out", name + ".pem"]
        if sm2:
            args += ["-sm3", "-sigopt", SM2_ID]
        run(*args, cwd=self.out)
        self.ca_dir(name)

    def ca_dir(self, name):
        """The state `openssl ca` keeps for an issuing CA."""
        ca_dir = self.path(name + ".ca")
        os.makedirs(ca_dir, exist_ok=True)
        open(os.path.join(ca_dir, "index.txt"), "w").close()
        with open(os.path.join(ca_dir, "ca.cnf"), "w") as f:
            f.write("[ca]\ndefault_ca=d\n[d]\ndatabase=%s/index.txt\nnew_certs_dir=%s\n"
                    "serial=%s/serial\npolicy=p\nunique_subject=no\ncopy_extensions=none\n"
                    "[p]\ncommonName=supplied\n" % (ca_dir, ca_dir, ca_dir))

    def issue(self, name, ca, sm2, key_usage, start="-1d", end="+30d", dns=None, cn=None, is_ca=False,
              name_only=False):
        import datetime
        now = datetime.datetime.now(datetime.timezone.utc)

        def stamp(rel):
            sign = 1 if rel[0] == "+" else -1
            return (now + sign * datetime.timedelta(days=int(rel[1:-1]))).strftime("%Y%m%d%H%M%SZ")

        req = ["openssl", "req", "-new", "-key", name + ".key", "-subj", "/CN=" + (cn or dns or name),
               "-out", name + ".csr"]
        if sm2:
            req += ["-sm3", "-sigopt", SM2_ID]
        run(*req, cwd=self.out)
        ext = name + ".ext"
        with open(self.path(ext), "w") as f:
            f.write("keyUsage=%s\n" % key_usage)
            if is_ca:
                f.write("basicConstraints=critical,CA:TRUE\n")
            if name_only:
                # No key identifiers: the issuer is found by its name alone.
                f.write("authorityKeyIdentifier=none\nsubjectKeyIdentifier=none\n")
            if dns:
                f.write("subjectAltName=DNS:%s,IP:127.0.0.1\n" % dns)
        self.serial += 1
        args = ["openssl", "ca", "-batch", "-config", ca + ".ca/ca.cnf", "-cert", ca + ".pem",
                "-keyfile", ca + ".key", "-in", name + ".csr", "-out", name + ".pem", "-notext",
                "-startdate", stamp(start), "-enddate", stamp(end), "-extfile", ext, "-preserveDN"]
        args += ["-md", "sm3", "-sigopt", SM2_ID, "-vfyopt", SM2_ID] if sm2 else ["-md", "sha256"]
        with open(self.path(ca + ".ca/serial"), "w") as f:
            # Long serials: the peer refuses ones shorter than four bytes.
            f.write("%016X\n" % (0x1000000000000000 + self.serial))
        run(*args, cwd=self.out)


def main():
    out, gmssl = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    pki = Pki(out, gmssl)
    # National: two roots, a gateway pair, faulty gateway pairs, a client pair.
    for ca in ("ca", "otherca"):
        pki.sm2_key(ca)
        pki.root(ca, True)
    for n in ("srv_sign", "srv_enc", "cli_sign", "cli_enc"):
        pki.sm2_key(n)
    # A double certificate names one entity in both halves; the address
    # too, for clients that check it (the peer's command-line client).
    pki.issue("srv_sign", "ca", True, SIGN_KU, cn="gateway", dns="localhost")
    pki.issue("srv_enc", "ca", True, ENC_KU, cn="gateway", dns="localhost")
    pki.issue("cli_sign", "ca", True, SIGN_KU, cn="client")
    pki.issue("cli_enc", "ca", True, ENC_KU, cn="client")
    variants = {
        "expired": dict(start="-30d", end="-1d"),
        "notyet": dict(start="+1d", end="+30d"),
        "badku": dict(key_usage="critical,keyEncipherment"),
    }
    for v, kw in variants.items():
        ku = kw.pop("key_usage", SIGN_KU)
        run("cp", "srv_sign.key", "srv_sign_%s.key" % v, cwd=out)
        pki.issue("srv_sign_%s" % v, "ca", True, ku, cn="gateway", **kw)
    run("cp", "srv_sign.key", "srv_sign_other.key", cwd=out)
    pki.issue("srv_sign_other", "otherca", True, SIGN_KU, cn="gateway")
    run("cp", "srv_enc.key", "srv_enc_other.key", cwd=out)
    pki.issue("srv_enc_other", "otherca", True, ENC_KU, cn="gateway")
    # A root of another key under the trusted root's name: its certificates
    # find the trusted root as issuer and fail the signature check.
    pki.sm2_key("fakeca")
    pki.root("fakeca", True, cn="ca")
    run("cp", "srv_sign.key", "srv_sign_forged.key", cwd=out)
    pki.issue("srv_sign_forged", "fakeca", True, SIGN_KU, cn="gateway", name_only=True)
    # A client pair under an intermediate CA, for a gateway that trusts the root only.
    pki.sm2_key("subca")
    pki.issue("subca", "ca", True, "critical,keyCertSign,cRLSign", cn="subca", is_ca=True)
    pki.ca_dir("subca")
    for n in ("cli_sub_sign", "cli_sub_enc"):
        pki.sm2_key(n)
    pki.issue("cli_sub_sign", "subca", True, SIGN_KU, cn="client")
    pki.issue("cli_sub_enc", "subca", True, ENC_KU, cn="client")

    def cat(target, *parts):
        with open(pki.path(target), "w") as f:
            for p in parts:
                with open(pki.path(p)) as s:
                    f.write(s.read())

    cat("server_keys.pem", "srv_sign.gm.pem", "srv_enc.gm.pem")
    cat("server_certs.pem", "srv_sign.pem", "srv_enc.pem")
    for v in ("expired", "notyet", "badku", "other"):
        cat("server_certs_%s.pem" % v, "srv_sign_%s.pem" % v, "srv_enc.pem")
    cat("client_keys.pem", "cli_sign.gm.pem", "cli_enc.gm.pem")
    cat("client_certs.pem", "cli_sign.pem", "cli_enc.pem")
    cat("client_sub_keys.pem", "cli_sub_sign.gm.pem", "cli_sub_enc.gm.pem")
    cat("client_sub_certs.pem", "cli_sub_sign.pem", "cli_sub_enc.pem", "subca.pem")

    # Standard TLS: RSA and P-256 roots and gateways, including faulty ones.
    for kind in ("rsa", "p256"):
        ca = "std_%s_ca" % kind
        pki.std_key(ca, kind)
        pki.root(ca, False)
        for v, kw in (("", {}), ("_expired", dict(start="-30d", end="-1d")),
                      ("_notyet", dict(start="+1d", end="+30d"))):
            name = "std_%s_srv%s" % (kind, v)
            pki.std_key(name, kind)
            pki.issue(name, ca, False, "critical,digitalSignature,keyEncipherment", dns="localhost", **kw)
    pki.std_key("std_other_ca", "p256")
    pki.root("std_other_ca", False)


if __name__ == "__main__":
    main()
