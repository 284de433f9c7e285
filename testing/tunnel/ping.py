#!/usr/bin/env python3
"""ping.py ADDRESS [PAYLOAD_BYTES [COUNT [INTERVAL [SOURCE]]]]: sends ICMP echo
requests over a raw socket (the don't-fragment bit set; from SOURCE when
given) and prints "pong" when every request got its answer within 3 seconds
(QG_PING_WAIT, times QG_TIME_FACTOR)."""
import os
import socket
import struct
import sys
import time


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def main():
    addr = sys.argv[1]
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 56
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    gap = float(sys.argv[4]) if len(sys.argv) > 4 else 0.0
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    # Room for every answer of a burst that arrives at once: a full socket
    # would drop what the tunnel delivered.
    try:
        s.setsockopt(socket.SOL_SOCKET, 33, 1 << 22)  # SO_RCVBUFFORCE
    except OSError:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
    if len(sys.argv) > 5:
        s.bind((sys.argv[5], 0))
    s.setsockopt(socket.IPPROTO_IP, 10, 2)  # IP_MTU_DISCOVER = IP_PMTUDISC_DO
    ident = os.getpid() & 0xFFFF
    payload = bytes(i & 0xFF for i in range(size))
    for seq in range(count):
        head = struct.pack("!BBHHH", 8, 0, 0, ident, seq)
        msg = head[:2] + struct.pack("!H", checksum(head + payload)) + head[4:] + payload
        s.sendto(msg, (addr, 0))
        if gap:
            time.sleep(gap)
    answered = set()
    # QG_PING_WAIT: seconds to wait for the answers (3 by default); a burst
    # the test holds back on purpose needs longer.
    wait = float(os.environ.get("QG_PING_WAIT", "3"))
    deadline = time.monotonic() + wait * float(os.environ.get("QG_TIME_FACTOR", "1"))
    while len(answered) < count:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        s.settimeout(left)
        try:
            pkt = s.recv(65535)
        except socket.timeout:
            break
        ihl = (pkt[0] & 15) * 4
        kind, _, _, rid, rseq = struct.unpack("!BBHHH", pkt[ihl:ihl + 8])
        if kind == 0 and rid == ident and pkt[ihl + 8:] == payload:
            answered.add(rseq)
    print("pong" if len(answered) == count else "answered %d of %d" % (len(answered), count))
    return 0 if len(answered) == count else 1


if __name__ == "__main__":
    sys.exit(main())
