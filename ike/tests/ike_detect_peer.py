#!/usr/bin/env python3
"""Gateway stand-in for the probe: binds a free UDP port on 127.0.0.1,
prints it, takes one datagram, checks it is a first main-mode message with
one SM4/SM3 digital-envelope offer, and answers as the mode says:
  notify   an informational header carrying the probe's cookie
  noise    datagrams that must not count: a short one, a wrong cookie
  silent   nothing
Then prints "PROBE ok" or what was wrong."""
import socket
import struct
import sys

HDR = 28


def check(msg):
    if len(msg) < HDR:
        return "short probe"
    icky, rcky, np, ver, xchg, flags, mid, length = struct.unpack("!8s8sBBBBII", msg[:HDR])
    if rcky != b"\0" * 8 or icky == b"\0" * 8:
        return "cookies"
    if (np, ver, xchg, flags, mid) != (1, 0x11, 2, 0, 0) or length != len(msg):
        return "header"
    sa_np, _, sa_len, doi, sit = struct.unpack("!BBHII", msg[HDR:HDR + 12])
    if sa_np != 0 or sa_len != len(msg) - HDR or doi != 1 or sit != 1:
        return "SA payload"
    p = HDR + 12
    _, _, p_len, _, proto, spi_size, ntrans = struct.unpack("!BBHBBBB", msg[p:p + 8])
    if (proto, spi_size, ntrans) != (1, 0, 1) or p_len != len(msg) - p:
        return "proposal"
    t = p + 8
    _, _, t_len, _, tid, _ = struct.unpack("!BBHBBH", msg[t:t + 8])
    if tid != 1 or t_len != len(msg) - t:
        return "transform"
    attrs = {}
    a = t + 8
    while a + 4 <= len(msg):
        typ, val = struct.unpack("!HH", msg[a:a + 4])
        if typ & 0x8000:
            attrs[typ & 0x7FFF] = val
            a += 4
        else:
            attrs[typ] = int.from_bytes(msg[a + 4:a + 4 + val], "big")
            a += 4 + val
    want = {1: 127, 2: 20, 3: 10, 20: 2}
    if any(attrs.get(k) != v for k, v in want.items()):
        return "attributes %r" % attrs
    return None


def main():
    mode = sys.argv[1]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(10)
    print("PORT %d" % s.getsockname()[1], flush=True)
    try:
        msg, peer = s.recvfrom(65535)
    except socket.timeout:
        print("PROBE none", flush=True)
        return
    cookie = msg[:8]
    if mode == "notify":
        body = struct.pack("!BBHIBBH", 0, 0, 12, 1, 1, 0, 14)
        s.sendto(cookie + bytes(8) + struct.pack("!BBBBII", 11, 0x11, 5, 0, 0, HDR + len(body)) + body, peer)
    elif mode == "noise":
        s.sendto(cookie[:7], peer)
        wrong = bytes(b ^ 0xFF for b in cookie)
        s.sendto(wrong + bytes(8) + struct.pack("!BBBBII", 11, 0x11, 5, 0, 0, HDR), peer)
    problem = check(msg)
    print("PROBE %s" % (problem or "ok"), flush=True)


if __name__ == "__main__":
    main()
