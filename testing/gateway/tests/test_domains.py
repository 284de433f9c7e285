"""Domain handshake and the one-shot request domains (41, 32, 34, 12, 38, 39, 40, 10)."""
import base64
import json
import struct
import unittest
import xml.etree.ElementTree as ET

from gwtest import GatewayTest
from wireclient import be16, be32, text_field


class DomainHandshake(GatewayTest):
    def test_confirmation_hands_out_a_new_id_and_repeats_a_known_one(self):
        gw = self.start({})
        ch = self.channel(gw.addr())
        status, sid = ch.domain(2)
        self.assertEqual(status, 0)
        self.assertNotEqual(sid, bytes(32))
        ch.close()
        ch = self.channel(gw.addr())
        self.assertEqual(ch.domain(2, sid), (0, sid))
        ch.close()
        first, second = gw.wait_closed(0), gw.wait_closed(1)
        self.assertEqual(gw.received(1)[:35], b"\x01\x05" + sid + b"\x02")
        req = [m for m in second["messages"] if m["kind"] == "domain_request"][0]
        self.assertEqual((req["version"], req["terminal"], req["domain"]), (1, 5, 2))
        self.assertTrue([m for m in second["messages"] if m["kind"] == "domain_reply"][0]["repeated"])
        self.assertFalse([m for m in first["messages"] if m["kind"] == "domain_reply"][0]["repeated"])

    def test_new_mode_replaces_the_id_sent(self):
        gw = self.start({"handshake": {"session": "new"}})
        ch = self.channel(gw.addr())
        status, sid = ch.domain(1, b"\x11" * 32)
        self.assertEqual(status, 0)
        self.assertNotEqual(sid, b"\x11" * 32)

    def test_refusals_carry_status_length_and_text(self):
        cases = [(0xEEDDCCB9, "会话超时", "utf-8"), (0xFFDDEEF3, "口令修改失败", "gbk"),
                 (0x12345678, "unknown", "utf-8")]
        gw = self.start({"domains": {"2": [{"handshake": {"status": s, "text": t, "encoding": e}}
                                           for s, t, e in cases]}})
        for status, text, enc in cases:
            with self.subTest(status=hex(status)):
                ch = self.channel(gw.addr())
                self.assertEqual(ch.domain(2), (status, text.encode(enc)))
                ch.close()

    def test_forced_length_field_is_sent_as_given(self):
        gw = self.start({"handshake": {"status": 0xDDEEFFFF, "text": "x", "length": 0}})
        ch = self.channel(gw.addr())
        ch.send(b"\x01\x05" + bytes(32) + b"\x01")
        self.assertEqual(ch.read(7), be32(0xDDEEFFFF) + be16(0) + b"x")

    def test_logout_gets_no_reply(self):
        gw = self.start({})
        ch = self.channel(gw.addr())
        ch.domain(10, b"\x22" * 32)
        ch.sock.shutdown(1)
        self.assertEqual(ch.read_all(), b"")
        rec = gw.wait_closed(0)
        self.assertEqual(rec["domain"], 10)
        self.assertEqual([m["kind"] for m in rec["messages"]], ["domain_request"])
        self.assertEqual(gw.received(0), b"\x01\x05" + b"\x22" * 32 + b"\x0a")


class OneShotRequests(GatewayTest):
    def exchange(self, gw, dtype, body, n):
        ch = self.channel(gw.addr())
        self.assertEqual(ch.domain(dtype)[0], 0)
        ch.send(body)
        reply = ch.read(n)
        ch.close()
        return reply

    def test_terminal_report(self):
        gw = self.start({"domains": {"41": [{"status": 0}, {"status": 0xEEDDCCBB}]}})
        doc = json.dumps({"OSType": 5, "OSName": "Debian"}, separators=(",", ":")).encode() + b"\0"
        self.assertEqual(self.exchange(gw, 41, be32(len(doc)) + doc, 4), be32(0))
        self.assertEqual(self.exchange(gw, 41, be32(len(doc)) + doc, 4), be32(0xEEDDCCBB))
        msg = gw.messages(0, "terminal_report")[0]
        self.assertEqual(msg["json"], {"OSType": 5, "OSName": "Debian"})
        self.assertTrue(msg["nul_terminated"])
        self.assertEqual(gw.received(0)[35:], be32(len(doc)) + doc)

    def test_identity_token_with_and_without_key(self):
        gw = self.start({"domains": {"32": [{"user": {"account": "alice"}},
                                            {"errno": 0xFFFF0101, "text": "bad"}]}})
        ch = self.channel(gw.addr())
        ch.domain(32)
        ch.send(be32(1) + be32(1) + be32(0))
        err, n = struct.unpack(">II", ch.read(8))
        token = ch.read(n)
        self.assertEqual(err, 0)
        b64 = ET.fromstring(token).find("ticketinfo").text
        inner = ET.fromstring(base64.b64decode(b64))
        self.assertEqual(inner.tag, "identityticket")
        self.assertEqual(inner.find("userinfo/account").text, "alice")
        ch.close()
        key = b"-----BEGIN PUBLIC KEY-----x"
        reply = self.exchange(gw, 32, be32(1) + be32(2) + be32(len(key)) + key, 11)
        self.assertEqual(reply, be32(0xFFFF0101) + be32(3) + b"bad")
        msg = gw.messages(1, "token_request")[0]
        self.assertEqual((msg["command"], msg["length"], msg["data"]), (2, len(key), key.decode()))

    def test_ad_server_list_and_refusal(self):
        xml = "<ADServerList><ADServer ip='10.0.0.1'/></ADServerList>"
        gw = self.start({"domains": {"34": [{"list": xml}, {"status": 1, "text": "none"}]}})
        ch = self.channel(gw.addr())
        ch.domain(34)
        self.assertEqual(ch.read(8 + len(xml)), be32(0) + be32(len(xml)) + xml.encode())
        ch.close()
        ch = self.channel(gw.addr())
        ch.domain(34)
        self.assertEqual(ch.read(10), be32(1) + be16(4) + b"none")

    def test_password_change_and_pin_report(self):
        gw = self.start({"domains": {"12": {"status": 0xFFDDEEF4, "text": "旧口令验证失败"},
                                     "38": {"status": 0}}})
        xml = ('<?xml version="1.0" encoding="UTF-8"?><AuthTerminalCMDRequest><CMDType>1</CMDType>'
               '<UserName>a&amp;b</UserName><NewPassword><![CDATA[n]]></NewPassword>'
               '<OldPassword><![CDATA[o]]></OldPassword></AuthTerminalCMDRequest>').encode()
        text = "旧口令验证失败".encode()
        reply = self.exchange(gw, 12, be32(len(xml)) + xml, 6 + len(text))
        self.assertEqual(reply, be32(0xFFDDEEF4) + be16(len(text)) + text)
        self.assertEqual(gw.messages(0, "change_pwd")[0]["xml"], xml.decode())
        self.assertEqual(self.exchange(gw, 38, be32(4) + be16(0xFFFE) + be16(0), 4), be32(0))
        pin = gw.messages(1, "pin_report")[0]
        self.assertEqual((pin["length"], pin["result"], pin["reserved"]), (4, -2, "0000"))

    def test_fingerprint_key_request_and_delete(self):
        gw = self.start({"domains": {"39": [{"key": "K" * 16}, {"status": 0xFFDDEEF0}],
                                     "40": {"status": 0}}})
        body = bytes.fromhex("0005") + b"PC-1\0" + bytes.fromhex("0004") + b"ABC\0"
        self.assertEqual(self.exchange(gw, 39, body, 22), be32(0) + be16(16) + b"K" * 16)
        self.assertEqual(self.exchange(gw, 39, body, 4), be32(0xFFDDEEF0))
        msg = gw.messages(0, "fingerprint_key_request")[0]
        self.assertEqual((msg["device_name"], msg["device_id"]), ("PC-1", "ABC"))
        self.assertEqual(gw.received(0)[35:], body)
        self.assertEqual(self.exchange(gw, 40, text_field("ABC"), 4), be32(0))
        self.assertEqual(gw.messages(2, "fingerprint_delete_request")[0]["device_id"], "ABC")


if __name__ == "__main__":
    unittest.main()
