#!/usr/bin/env python3
"""Checks the packets cut from TUN frames that carry a virtio_net_hdr
against the packets the kernel itself sends through a device without
offloads, computed here independently of the code that cut them.

The kernel's rules (software segmentation and checksum completion):
- a frame without segmentation is its one packet; when the header asks for
  a checksum, the 16 bits at csum_start + csum_offset hold the pseudo-header
  sum and the one's-complement sum from csum_start on is stored there, a
  result of 0 as 0xFFFF;
- a TCP frame (TCPV4 or TCPV6, with or without the ECN bit) is cut after
  its TCP header into payloads of gso_size bytes, the last one shorter; each
  packet repeats the headers with its own length, IPv4 identifier (the
  first's plus the packet's index) and header checksum (RFC 791), sequence
  number (the first's plus the bytes before it), FIN and PSH on the last
  packet only, CWR on the first only, and a TCP checksum over the pseudo
  header and the segment (RFC 793, RFC 8200 section 8.1), 0 sent as 0xFFFF.

Input: a JSON list of {"name", "frame": hex, "packets": [hex, ...]}.
Prints "ok NAME" or "bad NAME: why" per case; exit status 1 when any is bad.
"""
import json
import struct
import sys

NEEDS_CSUM = 1
GSO_NONE, GSO_TCPV4, GSO_TCPV6, GSO_ECN = 0, 1, 4, 0x80
FIN, PSH, CWR = 0x01, 0x08, 0x80


def ones_sum(data: bytes) -> int:
    if len(data) % 2:
        data += b"\0"
    total = sum(w for (w,) in struct.iter_unpack("!H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total


def finished(total: int) -> int:
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    value = ~total & 0xFFFF
    return value or 0xFFFF


def expected(frame: bytes) -> list:
    flags, gso, _hdr_len, gso_size, start, offset = struct.unpack("<BBHHHH", frame[:10])
    pkt = bytearray(frame[10:])
    if gso & ~GSO_ECN == GSO_NONE:
        if flags & NEEDS_CSUM:
            at = start + offset
            pkt[at:at + 2] = struct.pack("!H", finished(ones_sum(bytes(pkt[start:]))))
        return [bytes(pkt)]
    v6 = pkt[0] >> 4 == 6
    th = start
    headers = th + (pkt[th + 12] >> 4) * 4
    payload = pkt[headers:]
    chunks = [payload[i:i + gso_size] for i in range(0, len(payload), gso_size)]
    first_id = struct.unpack("!H", pkt[4:6])[0]
    first_seq = struct.unpack("!I", pkt[th + 4:th + 8])[0]
    out = []
    for i, chunk in enumerate(chunks):
        p = bytearray(pkt[:headers]) + chunk
        if v6:
            p[4:6] = struct.pack("!H", len(p) - 40)
        else:
            p[2:4] = struct.pack("!H", len(p))
            p[4:6] = struct.pack("!H", (first_id + i) & 0xFFFF)
            p[10:12] = b"\0\0"
            p[10:12] = struct.pack("!H", ~ones_sum(bytes(p[:th])) & 0xFFFF)
        p[th + 4:th + 8] = struct.pack("!I", (first_seq + i * gso_size) & 0xFFFFFFFF)
        if i != len(chunks) - 1:
            p[th + 13] &= ~(FIN | PSH) & 0xFF
        if i != 0:
            p[th + 13] &= ~CWR & 0xFF
        segment_len = len(p) - th
        if v6:
            pseudo = bytes(p[8:40]) + struct.pack("!IxxxB", segment_len, 6)
        else:
            pseudo = bytes(p[12:20]) + struct.pack("!xBH", 6, segment_len)
        p[th + 16:th + 18] = b"\0\0"
        p[th + 16:th + 18] = struct.pack("!H", finished(ones_sum(pseudo + bytes(p[th:]))))
        out.append(bytes(p))
    return out


def main() -> int:
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    bad = 0
    for case in cases:
        want = expected(bytes.fromhex(case["frame"]))
        got = [bytes.fromhex(h) for h in case["packets"]]
        why = ""
        if len(want) != len(got):
            why = "%d packets, the kernel sends %d" % (len(got), len(want))
        else:
            for i, (w, g) in enumerate(zip(want, got)):
                if w != g:
                    at = next((k for k in range(min(len(w), len(g))) if w[k] != g[k]), min(len(w), len(g)))
                    why = "packet %d of %d bytes differs from byte %d on: %s, the kernel sends %s (%d bytes)" % (
                        i, len(g), at, g[at:at + 8].hex(), w[at:at + 8].hex(), len(w))
                    break
        print(("bad %s: %s" % (case["name"], why)) if why else "ok %s" % case["name"])
        bad += bool(why)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
