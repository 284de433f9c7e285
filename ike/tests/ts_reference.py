#!/usr/bin/python3
"""Address ranges, mask prefixes, exact-prefix tests and overlaps computed with
Python's ipaddress module, as reference lines for the selector tests.

usage: ts_reference.py SEED COUNT
Lines:
  range  ADDR PREFIX FROM TO
  mask   FAMILY MASKHEX PREFIX
  netbits FROM TO FIRSTDIFF PREFIX_OR_255
  overlap NET1 NET2 RESULT_OR_none
"""
import ipaddress
import random
import sys


def rand_addr(rng, version):
    if version == 4:
        return ipaddress.IPv4Address(rng.getrandbits(32))
    return ipaddress.IPv6Address(rng.getrandbits(128))


def bits_of(version):
    return 32 if version == 4 else 128


def first_diff(a, b, width):
    x = int(a) ^ int(b)
    return width if x == 0 else width - x.bit_length()


def exact_prefix(a, b):
    nets = list(ipaddress.summarize_address_range(a, b))
    if len(nets) == 1:
        return nets[0].prefixlen
    return 255


def main():
    rng = random.Random(int(sys.argv[1]))
    count = int(sys.argv[2])
    out = []
    for _ in range(count):
        version = rng.choice((4, 6))
        width = bits_of(version)
        addr = rand_addr(rng, version)
        prefix = rng.choice((0, width, rng.randrange(0, width + 1)))
        net = ipaddress.ip_network(f"{addr}/{prefix}", strict=False)
        out.append(f"range {addr} {prefix} {net.network_address} {net.broadcast_address}")

        mask = ipaddress.ip_network(f"{'0.0.0.0' if version == 4 else '::'}/{prefix}").netmask
        out.append(f"mask {version} {mask.packed.hex()} {prefix}")

        if rng.random() < 0.5:
            lo, hi = net.network_address, net.broadcast_address
        else:
            lo, hi = sorted((rand_addr(rng, version), rand_addr(rng, version)))
            if rng.random() < 0.5:
                # ranges that share a long prefix, where near-misses of a prefix live
                keep = rng.randrange(width // 2, width)
                base = int(lo) >> (width - keep) << (width - keep)
                kind = type(lo)
                lo = kind(base + rng.randrange(0, 4))
                hi = kind(int(lo) | ((1 << (width - keep)) - 1 - rng.randrange(0, 2)))
                if hi < lo:
                    hi = lo
        out.append(f"netbits {lo} {hi} {first_diff(lo, hi, width)} {exact_prefix(lo, hi)}")

        # overlaps inside a small space so that both outcomes occur
        space = ipaddress.ip_network("10.0.0.0/14") if version == 4 else ipaddress.ip_network("fd00::/110")
        nets = []
        for _ in range(2):
            p = rng.randrange(space.prefixlen, width - 4)
            a = ipaddress.ip_address(int(space.network_address) + rng.randrange(0, space.num_addresses))
            nets.append(ipaddress.ip_network(f"{a}/{p}", strict=False))
        n1, n2 = nets
        if n1.overlaps(n2):
            result = str(n1 if n1.prefixlen >= n2.prefixlen else n2)
        else:
            result = "none"
        out.append(f"overlap {n1} {n2} {result}")
    print("\n".join(out))


if __name__ == "__main__":
    main()
