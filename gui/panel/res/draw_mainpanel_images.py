#!/usr/bin/env python3
"""Draws the main panel window's pictures: download arrows, gateway-card
icons, menu icons and the about picture (standard library only); the page
icons and the work-mode button are drawn by qg_draw_images.

Run from this folder to regenerate them; the outputs are kept in the
repository.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "panel", "res"))
from draw_panel_images import arrow, block, ring  # noqa: E402

BLUE = (42, 122, 245)
GREY = (151, 161, 171)
ORANGE = (248, 105, 66)
GREEN = (80, 160, 110)

IMAGES = {
    "download_blue.png": arrow(25, 25, BLUE, False),
    "download_orange.png": arrow(25, 25, ORANGE, False),
    "about.png": block(300, 137, (46, 62, 89), 0),
}
for kind in ("ssl", "ipsec", "uas"):
    IMAGES["server/%s_online.png" % kind] = ring(20, GREEN, 0)
    IMAGES["server/%s_offline.png" % kind] = ring(20, GREY, 0)
    IMAGES["server/%s_conn.png" % kind] = ring(20, BLUE, 5)
for name in ("setting", "tool", "modify", "logout", "checkver", "about"):
    IMAGES["menuicon/menu_%s.png" % name] = block(16, 16, (46, 62, 89), 3)


def main():
    for name, data in IMAGES.items():
        path = os.path.join(HERE, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
