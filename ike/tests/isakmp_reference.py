#!/usr/bin/python3
"""ISAKMP datagrams built with scapy's ISAKMP layer, including truncated and
mis-sized ones, as reference lines for the message tests.

usage: isakmp_reference.py SEED
Line: HEX SKIP VALID MAJOR MINOR EXCH MSGID CKI CKR
SKIP is the number of leading marker bytes; VALID 1 when the header's length
equals the datagram after the marker.
"""
import random
import sys

from scapy.layers.isakmp import ISAKMP, ISAKMP_payload


def main():
    rng = random.Random(int(sys.argv[1]))
    for i in range(40):
        cki = rng.randbytes(8)
        ckr = bytes(8) if i % 5 == 0 else rng.randbytes(8)
        version = rng.choice((0x10, 0x11, 0x20, 0xff, 0x01))
        exch = rng.choice((2, 5, 6, 32, 0, 255))
        msgid = 0 if exch == 2 else rng.getrandbits(32)
        hdr = ISAKMP(init_cookie=cki, resp_cookie=ckr, version=version, exch_type=exch,
                     flags=rng.choice((0, 1, 3)), id=msgid)
        body = rng.randbytes(rng.randrange(0, 40))
        pkt = hdr / ISAKMP_payload(load=body) if body else hdr
        wire = bytes(pkt)
        valid = 1
        kind = i % 4
        if kind == 1:
            # the length field disagrees with the datagram
            claimed = len(wire) + rng.choice((1, -1, 1000))
            wire = wire[:24] + claimed.to_bytes(4, "big") + wire[28:]
            valid = 0
        elif kind == 2:
            # cut inside the header
            wire = wire[:rng.randrange(0, 28)]
            valid = 0
        skip = 4 if rng.random() < 0.3 else 0
        wire = bytes(skip) + wire
        print(f"{wire.hex() or '-'} {skip} {valid} {version >> 4} {version & 15} {exch} {msgid} "
              f"{cki.hex()} {ckr.hex()}")


if __name__ == "__main__":
    main()
