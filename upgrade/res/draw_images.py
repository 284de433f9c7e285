#!/usr/bin/env python3
"""Draws the upgrade tool's images (standard library only).

Run from this folder to regenerate them; the outputs are kept in the
repository.
"""
import struct
import zlib


def png(width, height, pixel):
    rows = b"".join(b"\x00" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    head = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def gradient(top, bottom, height):
    def pixel(x, y):
        t = y / max(1, height - 1)
        return tuple(int(a + (b - a) * t) for a, b in zip(top, bottom)) + (255,)
    return pixel


def disc(size, colour):
    c = (size - 1) / 2.0

    def pixel(x, y):
        inside = (x - c) ** 2 + (y - c) ** 2 <= c * c
        return colour + ((255,) if inside else (0,))
    return pixel


def cross(size, colour):
    def pixel(x, y):
        on = abs(x - y) <= 1 or abs(x + y - size + 1) <= 1
        margin = size // 4 <= x < size - size // 4 and size // 4 <= y < size - size // 4
        return colour + ((255,) if on and margin else (0,))
    return pixel


IMAGES = {
    "background.png": (115, 70, gradient((240, 246, 252), (255, 255, 255), 70)),
    "logo.png": (24, 24, disc(24, (246, 131, 68))),
    "img1.png": (64, 64, disc(64, (91, 109, 127))),
    "img2.png": (64, 64, disc(64, (253, 169, 77))),
    "close_nomal.png": (28, 28, cross(28, (91, 109, 127))),
    "close_hover.png": (28, 28, cross(28, (246, 131, 68))),
    "cancelbutton.png": (80, 25, gradient((235, 239, 244), (220, 226, 233), 25)),
}

if __name__ == "__main__":
    for name, (w, h, pixel) in IMAGES.items():
        with open(name, "wb") as out:
            out.write(png(w, h, pixel))
    # A one-image icon file holding a PNG.
    data = png(32, 32, disc(32, (246, 131, 68)))
    with open("update.ico", "wb") as out:
        out.write(struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", 32, 32, 0, 0, 1, 32, len(data), 22) + data)
