#!/usr/bin/env python3
"""Checks the IPv4, TCP and UDP checksums of rewritten packets (RFC 791,
793, 768), independently of the code that wrote them.

Input: a JSON list of {"name", "hex", "rest"}: "hex" is one IPv4 packet,
"rest" (first fragments only) the bytes of the datagram's later fragments,
so that the transport checksum is checked over the whole datagram.
Prints one line per packet ("ok NAME" or "bad NAME: why"); exit status 1
when any packet is bad."""
import json
import struct
import sys


def ones_sum(data: bytes) -> int:
    if len(data) % 2:
        data += b"\0"
    total = 0
    for (word,) in struct.iter_unpack("!H", data):
        total += word
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total


def check(pkt: bytes, rest: bytes) -> str:
    ihl = (pkt[0] & 0x0F) * 4
    if ones_sum(pkt[:ihl]) != 0xFFFF:
        return "IP header checksum"
    total = struct.unpack("!H", pkt[2:4])[0]
    frag = struct.unpack("!H", pkt[6:8])[0]
    proto = pkt[9]
    if proto not in (6, 17) or frag & 0x1FFF:
        return ""
    segment = pkt[ihl:total] + rest
    if proto == 17 and struct.unpack("!H", segment[6:8])[0] == 0:
        return ""  # the sender sent no UDP checksum
    pseudo = pkt[12:20] + struct.pack("!BBH", 0, proto, len(segment))
    if ones_sum(pseudo + segment) != 0xFFFF:
        return "TCP checksum" if proto == 6 else "UDP checksum"
    return ""


def main() -> int:
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    bad = 0
    for case in cases:
        why = check(bytes.fromhex(case["hex"]), bytes.fromhex(case.get("rest", "")))
        print(("bad %s: %s" % (case["name"], why)) if why else "ok %s" % case["name"])
        bad += bool(why)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
