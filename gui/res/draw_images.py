#!/usr/bin/env python3
"""Draws the project's window images (standard library only).

Run from this folder to regenerate the images; the outputs are kept in
the repository.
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


def disc(size, colour):
    c = size / 2.0

    def pixel(x, y):
        d = math.hypot(x - c, y - c)
        a = max(0.0, min(1.0, c - 0.5 - d))
        if a <= 0:
            return (0, 0, 0, 0)
        if abs(x - c) < size / 14.0 and (y - c) > -c * 0.55 and abs(y - c - c * 0.25) > size / 14.0:
            return (255, 255, 255, 255)
        return colour + (int(255 * a),)

    return png(size, size, pixel)


def arrow(width, height, colour):
    def pixel(x, y):
        inside = x >= 2 and abs(y - height / 2.0) <= (width - x) * height / (2.0 * width)
        return colour + (255,) if inside else (0, 0, 0, 0)

    return png(width, height, pixel)


def shield(size, body=(46, 62, 89)):
    c = size / 2.0

    def pixel(x, y):
        nx, ny = (x - c) / c, (y - c) / c
        inside = abs(nx) < 0.8 - max(0.0, ny) * 0.6 and -0.85 < ny < 0.9
        if not inside:
            return (0, 0, 0, 0)
        if abs(nx) < 0.12 or abs(ny + 0.1) < 0.1:
            return (255, 255, 255, 255)
        return body + (255,)

    return png(size, size, pixel)


def gradient(width, height, top, bottom):
    def pixel(x, y):
        t = y / float(height)
        return tuple(int(top[i] * (1 - t) + bottom[i] * t) for i in range(3)) + (255,)

    return png(width, height, pixel)


def ring(size, colour, gap=True):
    c = size / 2.0

    def pixel(x, y):
        d = math.hypot(x - c, y - c)
        a = max(0.0, min(1.0, 1.5 - abs(d - c * 0.8)))
        angle = math.atan2(y - c, x - c)
        if gap and angle > 2.0:
            return (0, 0, 0, 0)
        return colour + (int(255 * a),)

    return png(size, size, pixel)


def box(size, colour, filled):
    def pixel(x, y):
        edge = x < 1.5 or y < 1.5 or x > size - 1.5 or y > size - 1.5
        if edge or (filled and 3 < x < size - 3 and 3 < y < size - 3):
            return colour + (255,)
        return (255, 255, 255, 255)

    return png(size, size, pixel)


def bar(width, height, colour):
    def pixel(x, y):
        return colour + (255,) if abs(y - height / 2.0) < 1.2 and 4 < x < width - 4 else (0, 0, 0, 0)

    return png(width, height, pixel)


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
    for name, colour in (("info.png", (58, 125, 230)), ("warn.png", (250, 160, 0)), ("error.png", (225, 60, 60))):
        with open(name, "wb") as f:
            f.write(disc(40, colour))
    with open("arrow_right.png", "wb") as f:
        f.write(arrow(12, 10, (250, 100, 0)))
    with open("systray_online.ico", "wb") as f:
        f.write(ico(shield(32, (30, 150, 90)), 32))
    with open("systray_offline.ico", "wb") as f:
        f.write(ico(shield(32, (140, 140, 140)), 32))
    with open("login_background.png", "wb") as f:
        f.write(gradient(64, 96, (233, 240, 252), (250, 252, 255)))
    with open("logo.png", "wb") as f:
        f.write(shield(40))
    with open("back.png", "wb") as f:
        f.write(arrow(12, 10, (150, 150, 150))[::1])
    with open("rotate.png", "wb") as f:
        f.write(ring(50, (246, 131, 68)))
    with open("rotate_centre.png", "wb") as f:
        f.write(disc(25, (246, 131, 68)))
    for name, colour in (("username.png", (120, 140, 170)), ("passwd.png", (120, 140, 170)),
                         ("unusual.png", (225, 60, 60)), ("fingerprinttips.png", (46, 62, 89))):
        with open(name, "wb") as f:
            f.write(disc(16 if name != "fingerprinttips.png" else 86, colour))
    for name in ("keytype", "pwdtype", "adtype", "fingerprinttype"):
        with open(name + ".png", "wb") as f:
            f.write(shield(20, (246, 131, 68)))
        with open(name + "_normal.png", "wb") as f:
            f.write(shield(20, (171, 171, 171)))
    with open("arrow_down.png", "wb") as f:
        f.write(disc(10, (46, 62, 89)))
    with open("min.png", "wb") as f:
        f.write(bar(25, 25, (91, 109, 127)))
    with open("min_hover.png", "wb") as f:
        f.write(bar(25, 25, (46, 62, 89)))
    for name, colour in (("setting_enable.png", (91, 109, 127)), ("setting_hover.png", (46, 62, 89)),
                         ("setting_disable.png", (200, 200, 200))):
        with open(name, "wb") as f:
            f.write(ring(25, colour, gap=False))
    with open("checked.png", "wb") as f:
        f.write(box(12, (246, 131, 68), True))
    with open("unchecked.png", "wb") as f:
        f.write(box(12, (171, 171, 171), False))
    # Settings centre: head icon and the gateway editor's option arrows.
    with open("conf.png", "wb") as f:
        f.write(ring(22, (255, 255, 255), gap=False))
    with open("Collapse.png", "wb") as f:
        f.write(arrow(12, 10, (91, 109, 127)))
    with open("Expande.png", "wb") as f:
        f.write(disc(10, (91, 109, 127)))
    # Tools dialog: page icons, component rows, results, certificate cards.
    os.makedirs("tool", exist_ok=True)
    for name in ("diagnose_selected", "policy_selected", "localcert_selected", "trustcert_selected",
                 "systemlog_selected"):
        with open("tool/%s.png" % name, "wb") as f:
            f.write(shield(25, (246, 131, 68)))
    for name, colour in (("service.png", (46, 62, 89)), ("tnfe.png", (91, 109, 127)), ("vnic.png", (120, 140, 170)),
                         ("diagnose_orange.png", (246, 131, 68)), ("problem.png", (225, 60, 60)),
                         ("tool/signLogo.png", (253, 169, 77)), ("tool/encLogo.png", (253, 169, 77)),
                         ("tool/tip.png", (151, 172, 214)), ("tool/document.png", (120, 140, 170))):
        with open(name, "wb") as f:
            f.write(disc(24, colour))
    with open("tool/certempty.png", "wb") as f:
        f.write(shield(80, (200, 200, 200)))
    with open("tool/certlookup.png", "wb") as f:
        f.write(shield(60, (246, 131, 68)))
    with open("tool/search_logo.png", "wb") as f:
        f.write(ring(28, (120, 140, 170)))
    with open("tool/collapse_zip.png", "wb") as f:
        f.write(arrow(14, 7, (252, 158, 90)))
    with open("tool/expande_zip.png", "wb") as f:
        f.write(bar(14, 7, (252, 158, 90)))
