#!/usr/bin/env python3
"""Draws the main panel pages' pictures (standard library only); the
header's glyphs (close, menu) and the application tiles' pictures are drawn
by qg_draw_images with the other windows' pictures.

Run from this folder to regenerate them; the outputs are kept in the
repository.
"""
import math
import os
import struct
import zlib


def png(width, height, pixel):
    rows = b""
    for y in range(height):
        rows += b"\x00" + b"".join(bytes(pixel(x + 0.5, y + 0.5)) for x in range(width))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    head = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def block(width, height, colour, radius=3):
    def pixel(x, y):
        dx = max(radius - x, 0, x - (width - radius))
        dy = max(radius - y, 0, y - (height - radius))
        return colour + (255,) if math.hypot(dx, dy) <= radius else (0, 0, 0, 0)
    return png(width, height, pixel)


def ring(size, colour, inner):
    c = size / 2.0

    def pixel(x, y):
        d = math.hypot(x - c, y - c)
        return colour + (255,) if inner <= d <= c - 0.5 else (0, 0, 0, 0)
    return png(size, size, pixel)


def arrow(width, height, colour, left):
    def pixel(x, y):
        t = (width - x) / width if left else x / width
        return colour + (255,) if abs(y - height / 2.0) <= t * height / 2.0 else (0, 0, 0, 0)
    return png(width, height, pixel)


IMAGES = {
    "new.png": block(20, 12, (253, 125, 65)),
    "expired.png": block(20, 12, (151, 161, 171)),
    "collection.png": block(10, 10, (253, 169, 77), 5),
    "delapp.png": block(10, 10, (227, 69, 36), 5),
    "addapp.png": block(10, 10, (80, 120, 191), 5),
    "empty.png": block(90, 70, (220, 226, 236), 8),
    "clock.png": ring(12, (46, 62, 89), 3),
    "left.png": arrow(18, 25, (151, 161, 171), True),
    "right.png": arrow(18, 25, (151, 161, 171), False),
    "gatewayback.png": block(60, 36, (236, 241, 250), 2),
    "tips.png": block(54, 20, (80, 120, 191), 4),
    "news.png": block(100, 50, (46, 73, 118), 6),
    "normalmode.png": block(60, 35, (80, 160, 110), 6),
    "enhancemode.png": block(60, 40, (253, 169, 77), 6),
    "sealmode.png": block(60, 40, (227, 69, 36), 6),
    "rate.png": ring(60, (244, 245, 251), 0),
    "upload.png": arrow(8, 12, (50, 62, 235), True),
    "download.png": arrow(8, 12, (237, 84, 36), False),
    "test_rate.png": ring(60, (244, 245, 251), 20),
    "circle.png": ring(50, (218, 226, 233), 22),
}

if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    for name, data in IMAGES.items():
        with open(os.path.join(here, name), "wb") as f:
            f.write(data)
