"""The picture checks of looks.py against small drawn fixtures: the
stand-in pictures (a disc with its mark, a ring, a block, an outlined
square) are found and real glyphs (a person, a padlock, an arrow, a disc
of two colours) pass; one picture in two places is found wherever it
stands in its box; a label a widget lies over is found, one beside a
widget or inside its container is not."""

import math
import unittest

from atspi import Node, STATE_SHOWING
import looks

WHITE = (255, 255, 255)
NAVY = (46, 62, 89)
ORANGE = (246, 131, 68)
STEEL = (120, 140, 170)


class Canvas:
    """A white picture drawn by functions of the pixel's middle."""

    def __init__(self, width, height):
        self.width, self.height = width, height
        self.px = [[WHITE] * width for _ in range(height)]

    def at(self, x, y):
        return self.px[y][x]

    def draw(self, x0, y0, w, h, colour_of):
        """colour_of(u, v) for u, v in 0..1 over the box: a colour or None."""
        for y in range(y0, y0 + h):
            for x in range(x0, x0 + w):
                c = colour_of((x - x0 + 0.5) / w, (y - y0 + 0.5) / h)
                if c:
                    self.px[y][x] = c
        return self


def disc(colour, mark=None):
    def f(u, v):
        if math.hypot(u - 0.5, v - 0.5) > 0.45:
            return None
        if mark and abs(u - 0.5) < 0.07 and 0.22 < v < 0.78 and not 0.6 < v < 0.68:
            return mark
        return colour
    return f


def ring(colour, gap):
    def f(u, v):
        d = math.hypot(u - 0.5, v - 0.5)
        if abs(d - 0.4) > 0.06 or (gap and math.atan2(v - 0.5, u - 0.5) > 2.0):
            return None
        return colour
    return f


def block(colour):
    return lambda u, v: colour if 0.1 < u < 0.9 and 0.1 < v < 0.9 else None


def outlined(colour):
    return lambda u, v: colour if 0.1 < u < 0.9 and 0.1 < v < 0.9 and not (0.2 < u < 0.8 and 0.2 < v < 0.8) else None


def clock(colour):
    def f(u, v):
        ring = abs(math.hypot(u - 0.5, v - 0.5) - 0.4) < 0.06
        hands = (abs(u - 0.5) < 0.06 and 0.22 < v < 0.52) or (abs(v - 0.5) < 0.06 and 0.46 < u < 0.72)
        return colour if ring or hands else None
    return f


def person(colour):
    def f(u, v):
        head = math.hypot(u - 0.5, v - 0.28) < 0.17
        body = v > 0.55 and v < 0.92 and ((u - 0.5) / 0.38) ** 2 + ((v - 0.92) / 0.4) ** 2 < 1
        return colour if head or body else None
    return f


def padlock(colour):
    def f(u, v):
        body = 0.2 < u < 0.8 and 0.5 < v < 0.92
        shackle = v <= 0.5 and abs(math.hypot(u - 0.5, v - 0.5) - 0.2) < 0.06
        return colour if body or shackle else None
    return f


def arrow(colour):
    return lambda u, v: colour if u > 0.15 and abs(v - 0.5) < (0.9 - u) * 0.6 else None


def halves(a, b):
    return lambda u, v: (a if u < 0.5 else b) if math.hypot(u - 0.5, v - 0.5) < 0.45 else None


def one(f, size=24, box=30):
    """A canvas holding one glyph drawn at size in the middle of a box."""
    at = (box - size) // 2
    return Canvas(box, box).draw(at, at, size, size, f), (0, 0, box, box)


def node(role, name, extents, children=()):
    return Node("app", "/%s/%s" % (role, name), role, name, extents, STATE_SHOWING, list(children))


class Placeholder(unittest.TestCase):
    def test_stand_ins_found_glyphs_pass(self):
        cases = [
            ("disc with its mark", disc(STEEL, WHITE), "disc"),
            ("plain disc", disc(NAVY), "disc"),
            ("ring with a gap", ring(ORANGE, True), "ring"),
            ("closed ring", ring(NAVY, False), "ring"),
            ("block", block(NAVY), "block"),
            ("outlined square", outlined(ORANGE), "block"),
            ("person", person(STEEL), None),
            ("padlock", padlock(STEEL), None),
            ("arrow", arrow(NAVY), None),
            ("clock (a ring with hands)", clock(NAVY), None),
            ("card with a tick", lambda u, v: (WHITE if abs(v - 0.6 + (u - 0.5) * 0.8) < 0.07 and 0.3 < u < 0.75
                                               else NAVY if v < 0.2 and 0.35 < u < 0.65
                                               else ORANGE) if 0.15 < u < 0.85 and 0.1 < v < 0.9 else None, None),
            ("minimise bar", lambda u, v: NAVY if 0.15 < u < 0.85 and 0.45 < v < 0.55 else None, None),
            ("disc of two colours", halves(NAVY, ORANGE), None),
        ]
        for size in (16, 24):
            for what, f, kind in cases:
                with self.subTest(what, size=size):
                    pic, box = one(f, size)
                    self.assertEqual(kind, looks.placeholder(pic, box))

    def test_nothing_drawn_is_no_stand_in(self):
        pic = Canvas(20, 20)
        self.assertIsNone(looks.placeholder(pic, (0, 0, 20, 20)))


class SamePicture(unittest.TestCase):
    def test_pairs(self):
        # Two boxes side by side, each glyph at its own place in its box.
        cases = [
            ("one person twice", person(STEEL), person(STEEL), True),
            ("one disc twice", disc(STEEL, WHITE), disc(STEEL, WHITE), True),
            ("person and padlock", person(STEEL), padlock(STEEL), False),
            ("one shape in two colours", padlock(STEEL), padlock(ORANGE), False),
            ("disc and ring", disc(NAVY), ring(NAVY, False), False),
        ]
        for what, fa, fb, same in cases:
            with self.subTest(what):
                pic = Canvas(70, 30).draw(2, 3, 20, 20, fa).draw(45, 8, 20, 20, fb)
                self.assertEqual(same, looks.same_picture(pic, (0, 0, 30, 30), (36, 0, 34, 30)))
                names = looks.shared_pictures(pic, {"user": (0, 0, 30, 30), "password": (36, 0, 34, 30)})
                self.assertEqual([("password", "user")] if same else [], names)

    def test_stretched(self):
        cases = [
            ("one padlock on buttons of two widths", padlock(ORANGE), padlock(ORANGE), 26, True),
            ("person and padlock", person(ORANGE), padlock(ORANGE), 26, False),
            ("one disc stretched to a bar", disc(NAVY), disc(NAVY), 40, False),
        ]
        for what, fa, fb, wide, same in cases:
            with self.subTest(what):
                pic = Canvas(80, 30).draw(2, 5, 18, 20, fa).draw(30, 5, wide, 20, fb)
                self.assertEqual(same, looks.same_picture(pic, (0, 0, 24, 30), (28, 0, wide + 4, 30)))

    def test_sibling_buttons_with_one_picture(self):
        pic = Canvas(100, 30)
        for x in (5, 40, 75):
            pic.draw(x, 5, 18, 20, padlock(ORANGE))
        pic.draw(40, 5, 18, 20, person(ORANGE))
        buttons = [node("push button", "", (x, 5, 18, 20)) for x in (5, 40, 75)]
        window = node("frame", "w", (0, 0, 100, 30), [node("panel", "", (0, 0, 100, 30), buttons)])
        found = looks.shared_sibling_pictures(pic, window)
        self.assertEqual([(buttons[0], buttons[2])], found)


class Overlap(unittest.TestCase):
    def test_labels(self):
        label = node("label", "您的证书剩余有效期：30天", (10, 10, 150, 20))
        cases = [
            ("a button over its end", [label, node("push button", "证书续签", (140, 8, 60, 24))], [0]),
            ("a button beside it", [label, node("push button", "证书续签", (162, 8, 60, 24))], []),
            ("touching by two pixels", [label, node("push button", "续签", (158, 8, 60, 24))], []),
            ("a nameless label (a picture) under a button", [node("label", "", (10, 10, 150, 20)),
                                                            node("push button", "x", (20, 10, 20, 20))], []),
            ("two labels over each other", [label, node("label", "剩余", (100, 12, 40, 16))], [0, 1]),
        ]
        for what, kids, covered in cases:
            with self.subTest(what):
                window = node("frame", "w", (0, 0, 300, 60), [node("panel", "", (0, 0, 300, 60), kids)])
                found = looks.overlapped_labels(window)
                self.assertEqual([kids[i] for i in covered], [a for a, _ in found])

    def test_label_inside_its_container(self):
        label = node("label", "网关地址", (10, 10, 80, 20))
        card = node("push button", "网关一", (0, 0, 200, 60), [label])
        window = node("frame", "w", (0, 0, 300, 60), [card])
        self.assertEqual([], looks.overlapped_labels(window))


if __name__ == "__main__":
    unittest.main(verbosity=2)
