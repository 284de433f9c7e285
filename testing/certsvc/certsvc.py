"""A fake certificate service, served by the fake identity server's process.

Answers POSTs of JSON to <base>/mobile-service/ca-api/v1.0/cert/{issue,update,
revoke}/sign-enc as the certificate-pair requests expect, after checking the
signed header set: "Content-Type" application/json, "Auth-Type" "2",
"App-ID" and "User-ID" as configured, "Request-ID" CertManager-<10 digits>-<7
digits> never seen before, "Request-Timestamp" milliseconds ending "000"
within five minutes of now, and "Signature" the lower-case hex SHA-256 of
secret, request id, timestamp and the exact body bytes. The body is
{"requestData":{...}}. Serial state: an update must name the serial of the
current signing certificate, and a revoked serial stays revoked.

Scenario member "certsvc": {"appId": .., "userId": .., "secret": ..}.
Replies: {"code": 0, "message": "", "result": {...}}; a refusal carries a
non-zero "code" and a "message".
"""

import base64
import hashlib
import json
import re
import subprocess
import threading
import time

ROUTES = {"/mobile-service/ca-api/v1.0/cert/issue/sign-enc": "certIssue",
          "/mobile-service/ca-api/v1.0/cert/update/sign-enc": "certUpdate",
          "/mobile-service/ca-api/v1.0/cert/revoke/sign-enc": "certRevoke"}

REQUEST_ID = re.compile(r"^CertManager-[0-9]{10}-[0-9]{7}$")


def serial_of(der: bytes) -> str:
    done = subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-serial"], input=der,
                          capture_output=True, timeout=30, check=True)
    return done.stdout.decode().strip().split("=", 1)[1]


def same_serial(a: str, b: str) -> bool:
    """Hex serials compared without letter case or leading zeros."""
    norm = lambda s: s.strip().upper().lstrip("0")
    return bool(a) and norm(a) == norm(b)


class CertService:
    def __init__(self, ca):
        self.ca = ca
        self.lock = threading.Lock()
        self.current = ""      # serial of the signing certificate last issued
        self.revoked = set()
        self.seen_ids = set()

    def check_headers(self, conf: dict, headers, body: bytes):
        """None when the signed header set is right, else the refusal."""
        h = {k.lower(): v for k, v in headers.items()}
        get = lambda name: h.get(name.lower(), "")
        wanted = [("Content-Type", "application/json"), ("Auth-Type", "2"),
                  ("App-ID", conf.get("appId", "app-1")), ("User-ID", conf.get("userId", "user-1"))]
        for name, value in wanted:
            if get(name) != value:
                return {"code": 4001, "message": "bad " + name}
        rid, ts = get("Request-ID"), get("Request-Timestamp")
        if not REQUEST_ID.match(rid):
            return {"code": 4002, "message": "bad Request-ID"}
        with self.lock:
            if rid in self.seen_ids:
                return {"code": 4003, "message": "Request-ID repeated"}
            self.seen_ids.add(rid)
        if not re.match(r"^[0-9]{13}$", ts) or not ts.endswith("000") or abs(int(ts) / 1000 - time.time()) > 300:
            return {"code": 4004, "message": "bad Request-Timestamp"}
        secret = conf.get("secret", "secret-1").encode()
        expected = hashlib.sha256(secret + rid.encode() + ts.encode() + body).hexdigest()
        if get("Signature") != expected:
            return {"code": 4005, "message": "bad Signature"}
        return None

    def answer(self, route: str, scenario: dict, headers, body: bytes) -> dict:
        conf = scenario.get("certsvc", {})
        refusal = self.check_headers(conf, headers, body)
        if refusal:
            return refusal
        try:
            data = json.loads(body)["requestData"]
        except (ValueError, KeyError, TypeError):
            return {"code": 4006, "message": "no requestData"}
        if not isinstance(data, dict):
            return {"code": 4006, "message": "no requestData"}
        if route == "certRevoke":
            return self.revoke(data)
        return self.issue(route, data)

    def issue(self, route: str, data: dict) -> dict:
        fields = ["p10Data", "sn", "notBefore", "notAfter", "deviceType", "deviceNo", "deviceName", "deviceRemark"]
        if list(data.keys()) != fields or not all(isinstance(data[f], str) for f in fields):
            return {"code": 4007, "message": "bad requestData members"}
        if not data["notAfter"]:
            return {"code": 4008, "message": "no notAfter"}
        with self.lock:
            if route == "certUpdate":
                if not same_serial(data["sn"], self.current) or data["sn"].upper() in self.revoked:
                    return {"code": 4009, "message": "not the current certificate"}
            elif data["sn"]:
                return {"code": 4010, "message": "an issue names no serial"}
        try:
            pair = self.ca.issue(data["p10Data"], "", "")
        except (ValueError, subprocess.SubprocessError) as e:
            return {"code": 4011, "message": "bad request: " + str(e)[:200]}
        sign_sn = serial_of(base64.b64decode(pair["signedCert"]))
        enc_sn = serial_of(base64.b64decode(pair["encryptedCert"]))
        with self.lock:
            self.current = sign_sn
        return {"code": 0, "message": "", "result": {
            "encCert": pair["encryptedCert"], "envelopedKey": pair["encPrivateKey"], "encSn": enc_sn,
            "signCert": pair["signedCert"], "signSn": sign_sn}}

    def revoke(self, data: dict) -> dict:
        if list(data.keys()) != ["sn", "revokeReason"] or not all(isinstance(v, str) for v in data.values()):
            return {"code": 4007, "message": "bad requestData members"}
        if not data["revokeReason"]:
            return {"code": 4012, "message": "no reason"}
        with self.lock:
            if not same_serial(data["sn"], self.current) or data["sn"].upper() in self.revoked:
                return {"code": 4013, "message": "unknown or revoked serial"}
            self.revoked.add(data["sn"].upper())
            self.current = ""
        return {"code": 0, "message": "", "result": {}}
