#!/usr/bin/env python3
"""Draws the project's window images (standard library only).

Run from this folder to regenerate close.png, close_hover.png and
desktop.ico; the outputs are kept in the repository.
"""
import math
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


def cross(size, colour, background=None):
    c = size / 2.0
    arm = size * 0.28
    thick = max(1.2, size / 14.0)

    def pixel(x, y):
        dx, dy = x - c, y - c
        d = min(abs(dx - dy), abs(dx + dy)) / math.sqrt(2)
        on_arm = abs(dx) <= arm and abs(dy) <= arm
        a = max(0.0, min(1.0, thick - d)) if on_arm else 0.0
        if background is not None and math.hypot(dx, dy) <= c - 0.5:
            base = background
        else:
            base = (0, 0, 0, 0)
        if a <= 0:
            return base
        r, g, b = colour
        return (r, g, b, int(255 * a)) if base[3] == 0 else tuple(
            int(base[i] * (1 - a) + (r, g, b)[i] * a) for i in range(3)) + (255,)

    return png(size, size, pixel)


def shield(size):
    c = size / 2.0

    def pixel(x, y):
        nx, ny = (x - c) / c, (y - c) / c
        inside = abs(nx) < 0.8 - max(0.0, ny) * 0.6 and -0.85 < ny < 0.9
        if not inside:
            return (0, 0, 0, 0)
        if abs(nx) < 0.12 or abs(ny + 0.1) < 0.1:
            return (255, 255, 255, 255)
        return (46, 62, 89, 255)

    return png(size, size, pixel)


def ico(png_bytes, size):
    entry = struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(png_bytes), 6 + 16)
    return struct.pack("<HHH", 0, 1, 1) + entry + png_bytes


if __name__ == "__main__":
    with open("close.png", "wb") as f:
        f.write(cross(25, (91, 109, 127)))
    with open("close_hover.png", "wb") as f:
        f.write(cross(25, (255, 255, 255), background=(232, 72, 72, 255)))
    with open("desktop.ico", "wb") as f:
        f.write(ico(shield(32), 32))
