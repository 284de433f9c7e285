"""The fake identity server against independent references: the openssl
command for SM3 and SM2, Python's own HTTP client for the wire."""

import base64
import http.client
import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
import qg_idserver  # noqa: E402


def openssl_sm3_hex(data: bytes) -> str:
    out = subprocess.run(["openssl", "dgst", "-sm3", "-r"], input=data, capture_output=True, check=True)
    return out.stdout.split()[0].decode()


class CipherTest(unittest.TestCase):
    def test_password_cipher_matches_openssl_sm3(self):
        # A fixed vector: the two rounds recomputed with the openssl command.
        user_salt, password, salt1, salt2 = "us-1", "p@ss w0rd", "salt-one", "salt-two"
        client_salt = "AAECAwQFBgcICQoLDA0ODw=="
        first = openssl_sm3_hex((user_salt + password + salt1).encode())
        expected = openssl_sm3_hex((first + salt2 + client_salt).encode())
        self.assertEqual(expected, qg_idserver.password_cipher(password, user_salt, salt1, salt2, client_salt))

    def test_id_token_payload_forms(self):
        for encoding in ("base64url", "base64", "base64-padded"):
            token = qg_idserver.make_id_token({"sub": "u-é", "exp": "2027-01-01 00:00:00", "encoding": encoding})
            piece = token.split(".")[1]
            padded = piece.replace("-", "+").replace("_", "/") + "=" * (-len(piece) % 4)
            self.assertEqual({"sub": "u-é", "exp": "2027-01-01 00:00:00"},
                             json.loads(base64.b64decode(padded).decode()), encoding)
        self.assertEqual(1, len(qg_idserver.make_id_token({"encoding": "none"}).split(".")))


class EnvelopeTest(unittest.TestCase):
    def test_sm4_ecb_matches_openssl(self):
        key, data = bytes(range(16)), b"new password\x04\x04\x04\x04"
        out = subprocess.run(["openssl", "enc", "-sm4-ecb", "-K", key.hex(), "-nopad"], input=data,
                             capture_output=True, check=True).stdout
        self.assertEqual(out, qg_idserver.sm4_ecb(key, data, True))
        self.assertEqual(b"new password", qg_idserver.unpad(qg_idserver.sm4_ecb(key, out, False)))

    def test_c1c3c2_of_an_openssl_cipher_decrypts(self):
        # openssl writes the DER form; its pieces laid end to end are what
        # the client sends, and the fake must get the plain text back.
        work = tempfile.mkdtemp()
        key = qg_idserver.Sm2Key(work)
        pub = os.path.join(work, "pub.pem")
        subprocess.run(["openssl", "pkey", "-in", key.path, "-pubout", "-out", pub], check=True, capture_output=True)
        plain = bytes(range(100, 116))
        for _ in range(4):  # X or Y with a high bit set needs the DER zero byte
            der = subprocess.run(["openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", pub], input=plain,
                                 capture_output=True, check=True).stdout
            pieces, pos = [], 2 + (der[1] - 0x80 if der[1] & 0x80 else 0)
            while pos < len(der):
                n = der[pos + 1]
                pieces.append(der[pos + 2:pos + 2 + n])
                pos += 2 + n
            x, y = (p.lstrip(b"\0").rjust(32, b"\0") for p in pieces[:2])
            self.assertEqual(plain, key.decrypt_c1c3c2((b"\x04" + x + y + pieces[2] + pieces[3]).hex()))


class ServerTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.scenario = os.path.join(self.dir, "scenario.json")
        with open(self.scenario, "w") as f:
            json.dump({"session": {"salt1": "a", "salt2": "b", "sid": "s", "publicKey": "04"}}, f)
        self.proc = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "..", "qg_idserver.py"),
                                      "--scenario", self.scenario, "--records", os.path.join(self.dir, "rec"),
                                      "--watch-stdin"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.ready = json.loads(self.proc.stdout.readline())

    def tearDown(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection(self.ready["host"], self.ready["port"], timeout=10)
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return resp, data

    def test_session_salt_and_record(self):
        resp, data = self.request("GET", "/webauth/pwdauth/getSalt", headers={"X-A": "1", "X-B": "2"})
        self.assertEqual(200, resp.status)
        self.assertEqual({"salt1": "a", "salt2": "b", "sid": "s", "publicKey": "04"}, json.loads(data)["data"])
        with open(os.path.join(self.dir, "rec", "req-0001.json")) as f:
            rec = json.load(f)
        self.assertEqual("/webauth/pwdauth/getSalt", rec["path"])
        names = [h[0] for h in rec["headers"]]
        self.assertLess(names.index("X-A"), names.index("X-B"))

    def test_wrong_password_is_refused(self):
        with open(self.scenario, "w") as f:
            json.dump({"users": {"bob": {"password": "right"}}}, f)
        body = "sid=x&type=pwd&userAccount=bob&clientSalt=c&signData=" + "0" * 64
        resp, data = self.request("POST", "/webauth/uaslogin", body=body)
        self.assertEqual(1001, json.loads(data)["code"])

    def test_image_is_a_jpeg_of_the_asked_size_with_its_cookie(self):
        for size, cookie in ((100, "JSESSIONID=i; Path=/"), (6, None), (0, None)):
            image = {"size": size}
            if cookie:
                image["cookie"] = cookie
            with open(self.scenario, "w") as f:
                json.dump({"image": image}, f)
            resp, data = self.request("GET", "/webauth/image/getimagecode?sid=s")
            self.assertEqual(("image/jpeg", size, cookie), (resp.getheader("Content-Type"), len(data),
                                                            resp.getheader("Set-Cookie")))
            if size:
                self.assertEqual((b"\xff\xd8", b"\xff\xd9"), (data[:2], data[-2:]))

    def test_dynamic_code_only_for_an_issued_token_until_logout(self):
        with open(self.scenario, "w") as f:
            json.dump({"users": {"bob": {"password": "right"}}, "dynamicCode": "4711"}, f)
        cipher = qg_idserver.password_cipher("right", "us", "u1", "u2", "c")
        _, data = self.request("POST", "/webauth/uaslogin", body="sid=x&type=pwd&userAccount=bob&clientSalt=c&signData="
                               + cipher)
        token = json.loads(data)["data"]["idToken"]
        codes = []
        for headers in ({"idToken": token}, {"idToken": token + "x"}):
            _, data = self.request("POST", "/appAuth/uas/generPhoneDnmToken", headers=headers)
            codes.append(json.loads(data)["result"].get("phoneDnmCode"))
        self.assertEqual(["4711", None], codes)
        _, data = self.request("GET", "/uaslogout", headers={"Authorization": "Bearer jwt-1"})
        self.assertEqual(0, json.loads(data)["code"])
        _, data = self.request("POST", "/appAuth/uas/generPhoneDnmToken", headers={"idToken": token})
        self.assertEqual(4001, json.loads(data)["result"]["code"])


if __name__ == "__main__":
    unittest.main()


class IssuingCaTest(unittest.TestCase):
    """The online issue's pair against the openssl command."""

    @staticmethod
    def tlv(data: bytes, at: int = 0):
        n, at = data[at + 1], at + 2
        if n & 0x80:
            count = n & 0x7F
            n, at = int.from_bytes(data[at:at + count], "big"), at + count
        return data[at:at + n], at + n

    def members(self, seq: bytes):
        body, _ = self.tlv(seq)
        out, at = [], 0
        while at < len(body):
            start = at
            _, at = self.tlv(body, at)
            out.append(body[start:at])
        return out

    def test_pair_verifies_and_the_envelope_holds_the_encryption_key(self):
        work = tempfile.mkdtemp()
        ca = qg_idserver.IssuingCa(work)
        key, csr = os.path.join(work, "dev.key"), os.path.join(work, "dev.csr")
        run = lambda *a, data=None: subprocess.run(["openssl", *a], input=data, capture_output=True, check=True).stdout
        run("genpkey", "-algorithm", "SM2", "-out", key)
        run("req", "-new", "-key", key, "-sm3", "-sigopt", "distid:1234567812345678", "-subj", "/CN=dev", "-out", csr)
        body = "".join(open(csr).read().split("-----")[2].split())
        pair = ca.issue(body, "", "Alice")
        for name in ("signedCert", "encryptedCert"):
            pem = os.path.join(work, name + ".pem")
            with open(pem, "wb") as f:
                f.write(run("x509", "-inform", "DER", data=base64.b64decode(pair[name])))
            run("verify", "-CAfile", ca.cert, pem)
        algorithm, wrapped_sym, point, wrapped_key = self.members(base64.b64decode(pair["encPrivateKey"]))
        self.assertEqual(qg_idserver.IssuingCa.SM4_OID, self.tlv(algorithm)[0])
        sym = run("pkeyutl", "-decrypt", "-inkey", key, data=wrapped_sym)
        scalar = qg_idserver.sm4_ecb(sym, self.tlv(wrapped_key)[0][1:], False)
        text = run("pkey", "-in", os.path.join(work, "enc.key"), "-text", "-noout").decode()
        priv = bytes.fromhex("".join(text.split("priv:")[1].split("pub:")[0].split()).replace(":", ""))
        self.assertEqual(priv[-32:], scalar)
        spki = run("x509", "-inform", "DER", "-pubkey", "-noout", data=base64.b64decode(pair["encryptedCert"]))
        der = run("pkey", "-pubin", "-outform", "DER", data=spki)
        self.assertEqual(der[-65:], self.tlv(point)[0][1:])

    def test_cipher_blob_lays_out_an_openssl_cipher(self):
        work = tempfile.mkdtemp()
        key = os.path.join(work, "k.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "SM2", "-out", key], check=True, capture_output=True)
        der = subprocess.run(["openssl", "pkeyutl", "-encrypt", "-inkey", key], input=b"0123456789abcdef",
                             capture_output=True, check=True).stdout
        x, y, digest, cipher = [self.tlv(m)[0] for m in self.members(der)]
        blob = qg_idserver.IssuingCa.cipher_blob(der)
        self.assertEqual(64 + 64 + 32 + 4 + 16, len(blob))
        self.assertEqual(int.from_bytes(x, "big"), int.from_bytes(blob[:64], "big"))
        self.assertEqual(int.from_bytes(y, "big"), int.from_bytes(blob[64:128], "big"))
        self.assertEqual(digest, blob[128:160])
        self.assertEqual((16).to_bytes(4, "little") + cipher, blob[160:])
