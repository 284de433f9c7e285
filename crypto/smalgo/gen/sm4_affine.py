#!/usr/bin/python3
"""Derives the affine maps that turn the AES field's inversion into the SM4
S-box, as src/Sm4Vector.cpp uses them, from the S-box table in src/Sm4.cpp.

The SM4 S-box is S(x) = A inv(A x + c) + c in GF(2^8) modulo
x^8+x^7+x^6+x^5+x^4+x^2+1, with A a circulant bit matrix; the search below
finds A and c from the table itself. A field isomorphism M into the AES field
(modulo x^8+x^4+x^3+x+1) gives S(x) = (A M^-1) invAES(M A x + M c) + c.
Prints the GFNI matrices and, for the AESENCLAST path, the nibble tables of the
outer maps (the second one after undoing AESENCLAST's own affine map).
Every result is checked against the table over all 256 inputs."""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SM4_POLY, AES_POLY = 0x1F5, 0x11B


def sbox_from_source():
    src = open(os.path.join(HERE, "..", "src", "Sm4.cpp")).read()
    start = src.index("kSbox[256]")
    table = [int(x, 16) for x in re.findall(r"0x([0-9a-f]{2})", src[start:src.index("};", start)])]
    assert len(table) == 256
    return table


def gmul(a, b, poly):
    r = 0
    while b:
        if b & 1:
            r ^= a
        b >>= 1
        a <<= 1
        if a & 0x100:
            a ^= poly
    return r


def ginv(a, poly):
    return 0 if a == 0 else next(b for b in range(1, 256) if gmul(a, b, poly) == 1)


def rotl8(x, k):
    return ((x << k) | (x >> (8 - k))) & 0xFF


# A matrix is a list of 8 rows; output bit i = parity(row[i] & x).
def apply(m, x):
    return sum((bin(m[i] & x).count("1") & 1) << i for i in range(8))


def matrix_of(f):
    cols = [f(1 << j) for j in range(8)]
    return [sum(((cols[j] >> i) & 1) << j for j in range(8)) for i in range(8)]


def compose(a, b):  # a after b
    return matrix_of(lambda x: apply(a, apply(b, x)))


def inverse(m):
    back = {apply(m, x): x for x in range(256)}
    assert len(back) == 256
    return matrix_of(lambda y: back[y])


def gfni_word(m):  # row i is byte 7 - i
    return sum(m[i] << (8 * (7 - i)) for i in range(8))


def main():
    s = sbox_from_source()
    inv_sm4 = [ginv(x, SM4_POLY) for x in range(256)]
    found = None
    for pattern in range(1, 256):
        a = [rotl8(pattern, i) for i in range(8)]
        for c in range(256):
            if all(s[x] == apply(a, inv_sm4[apply(a, x) ^ c]) ^ c for x in range(256)):
                found = (a, c)
                break
        if found:
            break
    if not found:
        sys.exit("no circulant affine form found")
    a, c = found
    # a root of SM4's field polynomial in the AES field: x^i maps to beta^i
    beta = next(b for b in range(2, 256) if sum_poly(b) == 0)
    m = matrix_of(lambda x: iso(x, beta))
    pre, pre_c = compose(m, a), apply(m, c)
    post, post_c = compose(a, inverse(m)), c
    inv_aes = [ginv(x, AES_POLY) for x in range(256)]
    assert all(s[x] == apply(post, inv_aes[apply(pre, x) ^ pre_c]) ^ post_c for x in range(256))
    print("GFNI pre  0x%016x constant 0x%02x" % (gfni_word(pre), pre_c))
    print("GFNI post 0x%016x constant 0x%02x" % (gfni_word(post), post_c))

    aes_affine = [rotl8(0xF1, i) for i in range(8)]  # x ^ x<<<1 ^ x<<<2 ^ x<<<3 ^ x<<<4
    after = compose(post, inverse(aes_affine))
    after_c = apply(after, 0x63) ^ post_c
    assert all(s[x] == apply(after, apply(aes_affine, inv_aes[apply(pre, x) ^ pre_c]) ^ 0x63) ^ after_c
               for x in range(256))
    for name, mat, const in (("PRE", pre, pre_c), ("POST", after, after_c)):
        low = [apply(mat, n) ^ const for n in range(16)]
        high = [apply(mat, n << 4) for n in range(16)]
        print("%s_LOW  %s" % (name, ", ".join("0x%02x" % v for v in low)))
        print("%s_HIGH %s" % (name, ", ".join("0x%02x" % v for v in high)))


def gmul_pow(b, i):
    r = 1
    for _ in range(i):
        r = gmul(r, b, AES_POLY)
    return r


def sum_poly(b):
    r = 0
    for i in range(9):
        if (SM4_POLY >> i) & 1:
            r ^= gmul_pow(b, i)
    return r


def iso(x, beta):
    r = 0
    for i in range(8):
        if (x >> i) & 1:
            r ^= gmul_pow(beta, i)
    return r


if __name__ == "__main__":
    main()
