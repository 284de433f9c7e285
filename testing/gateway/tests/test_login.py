"""Domain 1: the login records of every method, further-factor chains, errors."""
import unittest

from gwtest import GatewayTest
from wireclient import be16, be32, text_field


class Methods(GatewayTest):
    def login(self, gw):
        ch = self.channel(gw.addr())
        self.assertEqual(ch.domain(1)[0], 0)
        return ch

    def test_certificate_record_and_complete_reply(self):
        gw = self.start({})
        ch = self.login(gw)
        ch.opening(1, b"")
        self.assertEqual(ch.final_reply(), {"errno": 0, "state": 0, "next": 0})
        self.assertEqual(gw.received(0)[35:], bytes.fromhex("010100000000"))
        rec = gw.messages(0, "login_record")[0]
        self.assertEqual((rec["auth_type"], rec["length"]), (1, 0))

    def test_password_proof_is_checked_in_both_hmac_forms(self):
        for r2_len in (32, 48):
            with self.subTest(r2_len=r2_len):
                gw = self.start({"domains": {"1": {"password": "s3cret",
                                                   "challenge": {"r2_len": r2_len}}}})
                ch = self.login(gw)
                ch_reply = ch.challenge_login(2, "alice", "s3cret")
                self.assertEqual(len(ch_reply["r2"]), r2_len)
                self.assertEqual(ch.final_reply()["errno"], 0)
                data = gw.received(0)[35:]
                self.assertEqual(data[:8], bytes.fromhex("0102000000220020"))
                self.assertEqual(data[8:40], ch_reply["r1"])
                self.assertEqual(data[40:], be32(30) + be16(6) + b"alice\0" + be16(20) + ch_reply["hmac"])
                proof = gw.messages(0, "proof_record")[0]
                self.assertEqual((proof["user"], proof["proof_ok"]), ("alice", True))

    def test_wrong_password_gets_the_refusal_with_text(self):
        gw = self.start({"domains": {"1": {"password": "right"}}})
        ch = self.login(gw)
        ch.challenge_login(2, "bob", "wrong")
        reply = ch.final_reply()
        self.assertEqual(reply["errno"], 0xFFDDEEFC)
        self.assertEqual(reply["text"], "用户名或口令错误".encode())
        self.assertFalse(gw.messages(0, "proof_record")[0]["proof_ok"])

    def test_users_with_logins_of_their_own(self):
        # a user named under "users" takes its own entries in its own order,
        # whoever else logs in between; anyone else gets the connection's
        gw = self.start({"domains": {"1": {"password": "base", "users": {"alice": [
            {"password": "old", "steps": [{"errno": 0xFFDDEEFD, "text": "expired"}]}, {"password": "new"}]}}}})
        logins = (("bob", "base", 0), ("alice", "old", 0xFFDDEEFD), ("bob", "base", 0), ("alice", "new", 0),
                  ("alice", "new", 0), ("alice", "old", 0xFFDDEEFC), ("carol", "new", 0xFFDDEEFC))
        for i, (user, password, errno) in enumerate(logins):
            with self.subTest(login=i, user=user):
                ch = self.login(gw)
                ch.challenge_login(2, user, password)
                self.assertEqual(ch.final_reply()["errno"], errno)

    def test_challenge_refusals(self):
        gw = self.start({"domains": {"1": [{"challenge": {"errno": 0xFFDDEEFC, "text": ""}},
                                           {"challenge": {"errno": 0xFFFF0002}}]}})
        ch = self.login(gw)
        self.assertEqual(ch.challenge_login(2, "u", "p"), {"errno": 0xFFDDEEFC, "text": b""})
        ch = self.login(gw)
        # the fingerprint-key method reads nothing after the number
        self.assertEqual(ch.challenge_login(4, "uu", "k", "dev"), {"errno": 0xFFFF0002})
        ch.sock.shutdown(1)
        self.assertEqual(ch.read_all(), b"")

    def test_fingerprint_key_proof(self):
        gw = self.start({"domains": {"1": {"fingerkey": "FK", "challenge": {"r2_len": 16}}}})
        ch = self.login(gw)
        r = ch.challenge_login(4, "ab", "FK", "dev1")
        self.assertEqual(ch.final_reply(with_text=False)["errno"], 0)
        proof = gw.messages(0, "proof_record")[0]
        self.assertEqual((proof["uuid"], proof["device_id"], proof["proof_ok"]), ("ab", "dev1", True))
        self.assertEqual(gw.received(0)[75:], be32(34) + be16(3) + b"ab\0" + be16(20) + r["hmac"]
                         + be16(5) + b"dev1\0")

    def test_single_record_methods(self):
        ad = text_field("ad1") + text_field("alice") + text_field("pw")
        pcfp = be16(0) + be16(5) + b"user1" + be32(100) + b"F" * 100
        cases = [
            (3, ad, {"ad_server": "ad1", "user": "alice", "password": "pw", "terminated": True}),
            (5, b"\x01" + text_field("tok"), {"child_type": 1, "token": "tok"}),
            (6, pcfp, {"user": "user1", "fingerprint_len": 100, "ad_domain": ""}),
            (17, text_field("test_terminal_id"), {"bind_code": "test_terminal_id"}),
            (18, b"\x00\x00\x00", {"text_len": 0}),
        ]
        gw = self.start({})
        for n, (atype, body, fields) in enumerate(cases):
            with self.subTest(auth_type=atype):
                ch = self.login(gw)
                ch.opening(atype, body)
                self.assertEqual(ch.final_reply(), {"errno": 0, "state": 0, "next": 0})
                self.assertEqual(gw.received(n)[35:], bytes([1, atype]) + be32(len(body)) + body)
                rec = gw.messages(n, "login_record")[0]
                for k, v in fields.items():
                    self.assertEqual(rec[k], v)


class Chains(GatewayTest):
    def test_password_then_sms_then_bind_then_environment_check(self):
        steps = [{"next": 16}, {"next": 17}, {"next": 18}, {}]
        gw = self.start({"domains": {"1": {"steps": steps, "sms_interval": {"interval": 90}}}})
        ch = self.channel(gw.addr())
        ch.domain(1)
        ch.challenge_login(2, "u", "p")
        self.assertEqual(ch.final_reply(), {"errno": 0, "state": 1, "next": 16})
        ch.opening(16, b"\x01")
        self.assertEqual(ch.read(6), be32(0) + be16(90))
        ch.opening(16, b"\x02" + text_field("739105"))
        self.assertEqual(ch.final_reply(), {"errno": 0, "state": 1, "next": 17})
        ch.opening(17, text_field("disk-1"))
        # a further factor naming 18 carries no flag
        self.assertEqual(ch.final_reply(), {"errno": 0, "state": 1, "next": 18})
        ch.opening(18, b"\x00\x00\x00")
        self.assertEqual(ch.final_reply(), {"errno": 0, "state": 0, "next": 0})
        kinds = [(m["kind"], m.get("auth_type")) for m in gw.record(0)["messages"]
                 if m["kind"] in ("login_record", "proof_record")]
        self.assertEqual(kinds, [("login_record", 2), ("proof_record", None), ("login_record", 16),
                                 ("login_record", 16), ("login_record", 17), ("login_record", 18)])
        self.assertEqual(gw.messages(0, "login_record")[2]["code"], "739105")

    def test_first_method_naming_18_sends_the_flag_low_byte_first(self):
        gw = self.start({"domains": {"1": {"steps": [{"next": 18, "flag": 0x0100}]}}})
        ch = self.channel(gw.addr())
        ch.domain(1)
        ch.opening(1, b"")
        self.assertEqual(ch.read(8), bytes.fromhex("000000000112") + b"\x00\x01")

    def test_sms_code_request_refusal(self):
        gw = self.start({"domains": {"1": {"sms_interval": {"errno": 0xFFFFFF01, "version": 3,
                                                           "text": "busy"}}}})
        ch = self.channel(gw.addr())
        ch.domain(1)
        ch.opening(16, b"\x01")
        self.assertEqual(ch.read(12), be32(0xFFFFFF01) + be16(3) + be16(4) + b"busy")


class Errors(GatewayTest):
    def test_error_numbers_with_and_without_text(self):
        # every error of the table is just a number to the gateway; a few of each shape
        cases = [(1, 0xFFDDED05, b"", True), (16, 0x12345678, "x" * 300, True),
                 (3, 0xFFDDEC05, "bad", True), (5, 0xFFFF0101, "ignored", False),
                 (6, 0xFFFFAAA6, "ignored", False), (17, 0x00FF00FF, "bind", True)]
        steps = [{"errno": e, "text": t if isinstance(t, str) else ""} for _, e, t, _ in cases]
        gw = self.start({"domains": {"1": [{"steps": [s]} for s in steps]}})
        for atype, err, text, with_text in cases:
            with self.subTest(auth_type=atype, errno=hex(err)):
                ch = self.channel(gw.addr())
                ch.domain(1)
                body = {5: b"\x01" + text_field("t"), 16: b"\x02" + text_field("1")}.get(atype, b"")
                ch.opening(atype, body)
                reply = ch.final_reply(with_text=with_text)
                self.assertEqual(reply["errno"], err)
                if with_text:
                    self.assertEqual(reply["text"], text.encode() if isinstance(text, str) else text)
                else:
                    ch.sock.shutdown(1)
                    self.assertEqual(ch.read_all(), b"")

    def test_raw_reply_and_forced_text_length(self):
        gw = self.start({"domains": {"1": {"steps": [{"raw": "0000000001"}, {}]}}})
        ch = self.channel(gw.addr())
        ch.domain(1)
        ch.opening(1, b"")
        ch.sock.shutdown(1)
        self.assertEqual(ch.read_all(), bytes.fromhex("0000000001"))
        gw2 = self.start({"domains": {"1": {"steps": [{"errno": 1, "text": "abc", "length": 40000}]}}})
        ch = self.channel(gw2.addr())
        ch.domain(1)
        ch.opening(1, b"")
        self.assertEqual(ch.read(11), be32(1) + b"\x00\x00" + be16(40000) + b"abc")


if __name__ == "__main__":
    unittest.main()
