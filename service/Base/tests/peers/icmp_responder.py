#!/usr/bin/python3
"""Answers ICMP echo requests in ways the kernel never does, to test a ping.

Run in a network namespace whose kernel echo is off. Modes:
  stray-then-reply  a reply from STRAY first, the real reply 0.2 s later
  stray-only        only the reply from STRAY
  first-only        answers the first request only
  wrong-id          answers with another identifier
Usage: icmp_responder.py MODE OWN STRAY
Prints "ready PID" once listening; ends after 15 seconds.
"""
import os
import socket
import struct
import sys
import time


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return (~s) & 0xFFFF


def reply(src, dst, ident, seq, payload):
    # The identifier and sequence go back byte for byte as they came.
    head = struct.pack("!BBH", 0, 0, 0) + ident + seq
    cs = checksum(head + payload)
    msg = struct.pack("!BBH", 0, 0, cs) + ident + seq + payload
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    s.bind((src, 0))
    s.sendto(msg, (dst, 0))
    s.close()


def main():
    mode, own, stray = sys.argv[1], sys.argv[2], sys.argv[3]
    rx = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    rx.settimeout(0.5)
    print("ready", os.getpid(), flush=True)
    answered = 0
    end = time.time() + 15
    while time.time() < end:
        try:
            pkt, (peer, _) = rx.recvfrom(2048)
        except socket.timeout:
            continue
        ihl = (pkt[0] & 0x0F) * 4
        icmp = pkt[ihl:]
        if len(icmp) < 8 or icmp[0] != 8:
            continue
        ident, seq, payload = icmp[4:6], icmp[6:8], icmp[8:]
        if mode in ("stray-then-reply", "stray-only"):
            reply(stray, peer, ident, seq, payload)
            if mode == "stray-only":
                continue
            time.sleep(0.2)
            reply(own, peer, ident, seq, payload)
        elif mode == "first-only":
            if answered == 0:
                reply(own, peer, ident, seq, payload)
        elif mode == "wrong-id":
            other = bytes([ident[0] ^ 0x55, ident[1] ^ 0x55])
            reply(own, peer, other, seq, payload)
        answered += 1


if __name__ == "__main__":
    main()
