"""The connection records: each message is in the record file before the
gateway goes on, in the form the tests read (and match as text), and a long
tunnel's packets cost no more to record at its end than at its start: a
record encoded whole again at each packet slowed a loaded gateway to a few
packets a second late in a 400 KiB transfer, long enough for TCP's
backed-off retransmissions to stall the transfer."""
import json
import os
import shutil
import sys
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from gwlib import records  # noqa: E402

PACKETS = 300
PACKET = bytes(range(256)) * 5 + bytes(100)


class ConnectionRecords(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qgrec-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def on_disk(self):
        with open(os.path.join(self.dir, "conn-0003.json"), encoding="utf-8") as f:
            text = f.read()
        # Laid out as the whole record dumped at once: other tests match
        # nested fields by their indentation.
        self.assertEqual(json.dumps(json.loads(text), ensure_ascii=False, indent=1), text)
        return text, json.loads(text)

    def test_every_packet_is_on_disk_and_costs_only_its_own_encoding(self):
        rec = records.Recorder(self.dir).connection(3, "pwd", "127.0.0.1:4000")
        self.assertEqual([], self.on_disk()[1]["messages"])
        rec.set(domain=6, domain_name="vnic_proxy")
        encoded = []
        dumps = json.dumps

        def counting(obj, *args, **kwargs):
            text = dumps(obj, *args, **kwargs)
            encoded.append(len(text))
            return text

        costs = []
        with mock.patch.object(records.json, "dumps", counting):
            for i in range(PACKETS):
                del encoded[:]
                rec.message("tunnel_packet_in", PACKET[:2] + PACKET, length=len(PACKET), valid=True, n=i)
                costs.append(sum(encoded))
                if i in (0, PACKETS // 2):
                    got = self.on_disk()[1]["messages"]
                    self.assertEqual(list(range(i + 1)), [m["n"] for m in got])
        rec.close("peer closed")
        text, data = self.on_disk()
        self.assertEqual(("peer closed", True, 6), (data["end"], data["closed"], data["domain"]))
        self.assertEqual([(m["kind"], m["length"], bytes.fromhex(m["hex"])[2:]) for m in data["messages"]],
                         [("tunnel_packet_in", len(PACKET), PACKET)] * PACKETS)
        # What the tests look for in the records' text.
        self.assertEqual(1, text.count('"domain_name": "vnic_proxy"'))
        self.assertEqual(PACKETS, text.count('"kind": "tunnel_packet_in"'))
        # The last packet is encoded alone, not with the ones before it.
        self.assertLess(costs[-1], 2 * costs[0], costs[::50])

    def test_packets_recorded_later_reach_the_disk_at_the_flush_and_the_close(self):
        rec = records.Recorder(self.dir).connection(3, "pwd", "127.0.0.1:4000")
        rec.message("vip_reply", b"\0\0\0\0")
        for i in range(3):
            rec.message("tunnel_packet_in", PACKET, later=True, n=i)
        self.assertEqual(["vip_reply"], [m["kind"] for m in self.on_disk()[1]["messages"]])
        rec.flush()
        self.assertEqual([0, 1, 2], [m.get("n") for m in self.on_disk()[1]["messages"]][1:])
        rec.message("tunnel_packet_out", PACKET, later=True, n=3)
        rec.close("closed by the gateway")
        data = self.on_disk()[1]
        self.assertEqual((3, "closed by the gateway"), (data["messages"][-1]["n"], data["end"]))


if __name__ == "__main__":
    unittest.main()
