"""Domain 1: the login records of every method and the further-factor chain.

The scenario's "steps" are the final replies in the order the client asks for
them; "challenge" answers the challenge requests of the password and
fingerprint-key methods; "sms_interval" answers SMS code requests. "expect" holds values that the
submitted fields must have (e.g. "bind_code", "code", "token", "user"): a
record whose field differs gets "refusal" (by default the gateway's
"password wrong" number) as its final reply instead of the next step.
"users" maps a user name to an entry (or a list, advanced per user across
connections) that replaces the connection's once a record names that user:
each user's logins go in their own order, whoever else logs in between.
"""
import hashlib
import hmac
import os

from .conn import Closed
from .scenario import Sequence
from .wire import be16, be32, cstr, le16, length_field, num, raw_or, text_bytes, u8

# Methods whose final error reply carries no text (the client reads only the head).
NO_TEXT_TYPES = (4, 5, 6)
FIRST_METHODS = (1, 2, 3, 4, 5, 6)


def _field16(body, pos):
    n = int.from_bytes(body[pos:pos + 2], "big")
    return body[pos + 2:pos + 2 + n], pos + 2 + n


class Login:
    def __init__(self, conn, cfg, users_seq=None):
        self.conn = conn
        self.cfg = cfg
        self.seq = Sequence()
        self.users_seq = users_seq or Sequence()
        self.r1 = b""
        self.r2 = b""
        self.step = 0

    def for_user(self, name):
        """The named user's own entry in place of the connection's, if it has one."""
        users = self.cfg.get("users") or {}
        if name in users:
            self.cfg = dict(self.users_seq.pick(("user", name), users[name]) or {})

    def pick(self, key, default):
        value = self.cfg.get(key, default)
        return self.seq.pick(key, value) or {}

    def run(self):
        while True:
            head = self.conn.recv_exact(6)
            body = self.conn.recv_exact(int.from_bytes(head[2:6], "big"))
            self.handle(head, body)

    # one opening record ---------------------------------------------------------
    def handle(self, head, body):
        ver, atype = head[0], head[1]
        fields = {"version": ver, "auth_type": atype, "length": len(body)}
        fields.update(self.parse(atype, body))
        if "user" in fields:
            self.for_user(fields["user"])
        self.conn.record.message("login_record", head + body, **fields)
        if atype in (2, 4):
            self.challenge(atype, body)
        elif atype == 16 and body[:1] == b"\x01":
            self.sms_interval()
        elif self.mismatch(fields):
            self.send_final(atype, self.cfg.get("refusal", {"errno": 0xFFDDEEFC, "text": "认证信息错误"}))
        else:
            self.final(atype)

    def mismatch(self, fields):
        expect = self.cfg.get("expect") or {}
        return any(k in fields and fields[k] != v for k, v in expect.items())

    @staticmethod
    def parse(atype, body):
        try:
            if atype in (2, 4):
                n = int.from_bytes(body[0:2], "big")
                return {"r1_len": n, "r1": body[2:2 + n].hex()}
            if atype == 3:
                ad, p = _field16(body, 0)
                user, p = _field16(body, p)
                pwd, p = _field16(body, p)
                return {"ad_server": cstr(ad), "user": cstr(user), "password": cstr(pwd),
                        "terminated": all(f.endswith(b"\0") for f in (ad, user, pwd))}
            if atype == 5:
                tok, _ = _field16(body, 1)
                return {"child_type": body[0], "token": cstr(tok)}
            if atype == 6:
                ad, p = _field16(body, 0)
                user, p = _field16(body, p)
                n = int.from_bytes(body[p:p + 4], "big")
                return {"ad_domain": ad.decode("utf-8", "replace"),
                        "user": user.decode("utf-8", "replace"), "fingerprint_len": n,
                        "fingerprint": body[p + 4:p + 4 + n].decode("utf-8", "replace")}
            if atype == 16:
                out = {"request": body[0]}
                if body[0] == 2:
                    code, _ = _field16(body, 1)
                    out["code"] = cstr(code)
                return out
            if atype == 17:
                code, _ = _field16(body, 0)
                return {"bind_code": cstr(code)}
            if atype == 18:
                return {"text_len": int.from_bytes(body[0:2], "big"), "text": body[2:].hex()}
        except (IndexError, ValueError):
            return {"malformed": True}
        return {}

    # challenge-response methods ----------------------------------------------------
    def challenge(self, atype, body):
        self.r1 = body[2:2 + int.from_bytes(body[0:2], "big")]
        ch = self.pick("challenge", {})
        err = num(ch.get("errno", 0))

        def build():
            if err:
                out = be32(err)
                if ch.get("with_text", atype == 2):
                    text = text_bytes(ch, "")
                    out += be16(num(ch.get("version", 0))) + length_field(ch, len(text)) + text
                return out
            r2 = bytes.fromhex(ch["r2"]) if ch.get("r2") else os.urandom(num(ch.get("r2_len", 32)))
            self.r2 = r2
            return be32(0) + length_field(ch, len(r2)) + r2

        reply = raw_or(ch, build)
        self.conn.record.message("challenge_reply", reply, errno=err, r2=self.r2.hex())
        self.conn.send(reply)
        if ch.get("close"):
            raise Closed("closed after challenge reply by scenario")
        if err or ch.get("raw") is not None:
            return
        head = self.conn.recv_exact(4)
        proof = self.conn.recv_exact(int.from_bytes(head, "big"))
        fields, ok = self.check_proof(atype, proof)
        self.conn.record.message("proof_record", head + proof, **fields)
        if ok is False:
            self.send_final(atype, self.cfg.get("wrong_proof",
                                                {"errno": 0xFFDDEEFC, "text": "用户名或口令错误"}))
        else:
            self.final(atype)

    def check_proof(self, atype, proof):
        name, p = _field16(proof, 0)
        mac, p = _field16(proof, p)
        fields = {"user" if atype == 2 else "uuid": cstr(name), "hmac": mac.hex(),
                  "name_terminated": name.endswith(b"\0")}
        if atype == 2:
            self.for_user(fields["user"])
        if atype == 4:
            dev, p = _field16(proof, p)
            fields["device_id"] = cstr(dev)
            key = self.r1 + (self.r2[:32] + bytes(32))[:32]
            secret = self.cfg.get("fingerkey")
            message = secret.encode() if secret is not None else None
        else:
            key = self.r1 + self.r2
            secret = self.cfg.get("password")
            message = None
            if secret is not None:
                message = secret.encode()
                if len(self.r2) != 32:  # the enhanced form: upper-case hex of SHA-1
                    message = hashlib.sha1(message).hexdigest().upper().encode()
        if message is None:
            return fields, None
        ok = hmac.compare_digest(hmac.new(key, message, hashlib.sha1).digest(), mac)
        fields["proof_ok"] = ok
        return fields, ok

    # SMS code request --------------------------------------------------------------
    def sms_interval(self):
        sp = self.pick("sms_interval", {})
        err = num(sp.get("errno", 0))

        def build():
            if err:
                text = text_bytes(sp, "sms refused")
                return be32(err) + be16(num(sp.get("version", 1))) + length_field(sp, len(text)) + text
            return be32(0) + be16(num(sp.get("interval", 60)))

        reply = raw_or(sp, build)
        self.conn.record.message("sms_interval_reply", reply, errno=err)
        self.conn.send(reply)
        if sp.get("close"):
            raise Closed("closed after interval reply by scenario")

    # final replies -------------------------------------------------------------------
    def final(self, atype):
        steps = self.cfg.get("steps") or [{}]
        step = steps[self.step] if self.step < len(steps) else self.cfg.get("after_steps", {})
        self.step += 1
        self.send_final(atype, step)

    def send_final(self, atype, step):
        err = num(step.get("errno", 0))
        nxt = num(step.get("next", 0))
        state = num(step.get("state", 1 if nxt else 0))

        def build():
            out = be32(err) + u8(state) + u8(nxt)
            if err:
                if step.get("with_text", atype not in NO_TEXT_TYPES):
                    text = text_bytes(step, "")
                    out += length_field(step, len(text)) + text
            elif state and nxt == 18:
                flag = step.get("flag", 0 if atype in FIRST_METHODS else None)
                if flag is not None:
                    out += le16(num(flag))
            return out

        reply = raw_or(step, build)
        self.conn.record.message("final_reply", reply, answered=atype, errno=err, state=state,
                                 next=nxt)
        self.conn.send(reply)
        if step.get("close"):
            raise Closed("closed after reply by scenario")
