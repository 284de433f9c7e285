#!/usr/bin/env python3
"""Sends N notifications (code 54, host byte order, version 2) from one
127.0.0.1 source port to each of the given ports, interleaved.
Usage: burst.py SRC_PORT COUNT PORT [PORT...]"""
import json
import socket
import struct
import sys


def main():
    src, count, ports = int(sys.argv[1]), int(sys.argv[2]), [int(p) for p in sys.argv[3:]]
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", src))
        for i in range(min(count, 1000000)):
            body = json.dumps({"message": "tip %d" % i}).encode()
            data = struct.pack("=III", 2, 54, len(body)) + body
            for p in ports:
                s.sendto(data, ("127.0.0.1", p))
    return 0


if __name__ == "__main__":
    sys.exit(main())
