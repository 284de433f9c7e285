#!/usr/bin/env python3
"""An ESP codec of its own (RFC 4303, SM4-CBC with HMAC-SM3 cut to 12
bytes), written from the RFC and independent of the service's code.

One command a line on standard input, one answer a line on standard output:
  seal SPI SEQ ENCKEY INTKEY IV PAYLOAD [PADLEN]
      the ESP packet; PADLEN replaces the pad-length byte (the ICV still
      covers it)
  bare SPI SEQ INTKEY IV
      a header and IV with a good ICV and nothing encrypted between them
  open ENCKEY INTKEY PACKET
      "spi seq padlen nexthdr payload", or "bad-icv" / "bad-pad"
All byte strings in hex, numbers in decimal.
"""
import hmac
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

BLOCK = 16
ICV_LEN = 12
HEAD = 8 + BLOCK


def sm4_cbc(key, iv, data, encrypt):
    c = Cipher(algorithms.SM4(key), modes.CBC(iv))
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def icv(key, data):
    return hmac.new(key, data, "sm3").digest()[:ICV_LEN]


def seal(spi, seq, enc_key, int_key, iv, payload, pad_byte=None):
    pad = (BLOCK - (len(payload) + 2) % BLOCK) % BLOCK
    trailer = bytes(range(1, pad + 1)) + bytes([pad if pad_byte is None else pad_byte, 4])
    body = struct.pack(">II", spi, seq) + iv + sm4_cbc(enc_key, iv, payload + trailer, True)
    return body + icv(int_key, body)


def bare(spi, seq, int_key, iv):
    body = struct.pack(">II", spi, seq) + iv
    return body + icv(int_key, body)


def open_packet(enc_key, int_key, packet):
    body, tag = packet[:-ICV_LEN], packet[-ICV_LEN:]
    if not hmac.compare_digest(icv(int_key, body), tag):
        return "bad-icv"
    spi, seq = struct.unpack(">II", body[:8])
    plain = sm4_cbc(enc_key, body[8:HEAD], body[HEAD:], False)
    pad, nexthdr = plain[-2], plain[-1]
    if pad + 2 > len(plain) or plain[-2 - pad:-2] != bytes(range(1, pad + 1)):
        return "bad-pad"
    return "%d %d %d %d %s" % (spi, seq, pad, nexthdr, plain[:-2 - pad].hex())


def answer(words):
    h = bytes.fromhex
    if words[0] == "seal":
        pad_byte = int(words[7]) if len(words) > 7 else None
        return seal(int(words[1]), int(words[2]), h(words[3]), h(words[4]), h(words[5]), h(words[6]),
                    pad_byte).hex()
    if words[0] == "bare":
        return bare(int(words[1]), int(words[2]), h(words[3]), h(words[4])).hex()
    if words[0] == "open":
        return open_packet(h(words[1]), h(words[2]), h(words[3]))
    return "unknown-command"


def main():
    for line in sys.stdin:
        if line.strip():
            print(answer(line.split()))


if __name__ == "__main__":
    main()
