"""What a user sees wrong at a glance, read from a screenshot and the
accessibility tree together: a picture that is not drawn, a text cut at its
widget's edge, one picture shown for two different things, a picture that is
only the generic stand-in (a plain disc, ring or block of one colour), a
label that another widget covers."""

import math

from desktop import Picture

# A pixel this far (in any channel) from its row's background is ink.
INK = 60
# Roles whose widgets show only a picture when they carry no text.
PICTURE_ROLES = ("graphic", "push button")
TEXT_ROLES = ("label", "check box", "radio button")
FRAME = 0.5
# Widgets that draw over what lies under them.
DRAWN_ROLES = PICTURE_ROLES + TEXT_ROLES + ("text", "password text", "combo box", "progress bar", "page tab")
# Two pictures are one when at most this share of their pixels differs.
SAME_SHARE = 0.02
# ... and this share once one was stretched to the other's size.
STRETCHED_SHARE = 0.15
# A glyph of one colour: this share of its ink is that colour or its blend
# with the background (a mark inside, the stand-in's "!", is the rest).
ONE_COLOUR = 0.85
# A block is bare when this share of its ink is its colour.
BARE_BLOCK = 0.97
# Rows or columns a widget may lie over a label's edge without hiding text.
OVERLAP = 3


def _ink(a, b):
    return max(abs(a[i] - b[i]) for i in range(3)) > INK


def _inside(pic, box):
    x, y, w, h = box
    return w > 0 and h > 0 and x >= 0 and y >= 0 and x + w <= pic.width and y + h <= pic.height


def _main_colour(pic, box):
    colours = pic.colours(box)
    return max(colours, key=colours.get), colours


def blank_pictures(pic, window):
    """Showing picture widgets (a graphic, a button without text) whose
    inside is one plain field: a white square, a bare button face where the
    picture should be."""
    out = []
    for n in window.walk():
        if not n.showing or n.role not in PICTURE_ROLES or n.name or not _inside(pic, n.extents):
            continue
        x, y, w, h = n.extents
        inset = 3 if w > 8 and h > 8 else 0
        main, colours = _main_colour(pic, (x + inset, y + inset, w - 2 * inset, h - 2 * inset))
        if not any(_ink(c, main) for c in colours):
            out.append(n)
    return out


def _text_at_edge(inked):
    """Ink along an edge (one flag per pixel) that is text running past it,
    not the widget's own frame (one unbroken line along most of the edge)."""
    runs, n = [], 0
    for flag in inked + [False]:
        if flag:
            n += 1
        elif n:
            runs.append(n)
            n = 0
    return bool(runs) and not (len(runs) == 1 and runs[0] >= FRAME * len(inked))


def cut_texts(pic, window):
    """Showing labels and check boxes whose text's ink reaches their right
    or bottom edge where the screen beyond is bare: drawn cut short."""
    out = []
    for n in window.walk():
        if not n.showing or n.role not in TEXT_ROLES or not n.name.strip() or not _inside(pic, n.extents):
            continue
        x, y, w, h = n.extents
        right, bottom = x + w - 1, y + h - 1
        if w < 4 or right + 1 >= pic.width or bottom + 1 >= pic.height:
            out.append(n)
            continue
        back, _ = _main_colour(pic, n.extents)

        def runs_past(inside, beyond):
            return _ink(pic.at(*inside), back) and not _ink(pic.at(*beyond), back)
        rows = [runs_past((right, r), (right + 1, r)) for r in range(y, y + h)]
        cols = [runs_past((c, bottom), (c, bottom + 1)) for c in range(x, x + w)]
        if _text_at_edge(rows) or _text_at_edge(cols):
            out.append(n)
    return out


def _back(pic, box):
    """The colour around a box's contents: the commonest on its rim."""
    x, y, w, h = box
    rim = [(x + i, y) for i in range(w)] + [(x + i, y + h - 1) for i in range(w)]
    rim += [(x, y + j) for j in range(h)] + [(x + w - 1, y + j) for j in range(h)]
    counts = {}
    for p in rim:
        c = pic.at(*p)
        counts[c] = counts.get(c, 0) + 1
    return max(counts, key=counts.get)


def _inked(pic, box):
    x, y, w, h = box
    back = _back(pic, box)
    return {(i, j) for j in range(y, y + h) for i in range(x, x + w) if _ink(pic.at(i, j), back)}


def _crop(pic, box):
    """The box's ink cut to its bounds: (width, height, rows of colours),
    or None when nothing is drawn."""
    ink = _inked(pic, box)
    if not ink:
        return None
    x0, x1 = min(p[0] for p in ink), max(p[0] for p in ink)
    y0, y1 = min(p[1] for p in ink), max(p[1] for p in ink)
    return x1 - x0 + 1, y1 - y0 + 1, [[pic.at(i, j) for i in range(x0, x1 + 1)] for j in range(y0, y1 + 1)]


def _scaled(crop, w, h):
    """A crop resampled (nearest pixel) to w x h."""
    cw, ch, rows = crop
    return [[rows[j * ch // h][i * cw // w] for i in range(w)] for j in range(h)]


def same_picture(pic, a, b):
    """Whether boxes a and b of the picture show one picture: the same
    ink, wherever each stands in its box, stretched or not (one picture
    on buttons of two widths)."""
    ca, cb = _crop(pic, a), _crop(pic, b)
    if ca is None or cb is None:
        return False
    stretched = abs(ca[0] - cb[0]) > 1 or abs(ca[1] - cb[1]) > 1

    def near(x, y):
        return x * 10 >= y * 6 and y * 10 >= x * 6
    if stretched and not (near(ca[0], cb[0]) and near(ca[1], cb[1])):
        return False
    w, h = min(ca[0], cb[0]), min(ca[1], cb[1])
    ra, rb = _scaled(ca, w, h), _scaled(cb, w, h)
    differ = sum(_ink(ra[j][i], rb[j][i]) for j in range(h) for i in range(w))
    return differ <= (STRETCHED_SHARE if stretched else SAME_SHARE) * w * h


def shared_pictures(pic, boxes):
    """Pairs of names of boxes (name -> (x, y, w, h)), each standing for
    its own thing, that show one picture."""
    names = sorted(boxes)
    return [(a, b) for i, a in enumerate(names) for b in names[i + 1:] if same_picture(pic, boxes[a], boxes[b])]


def _shape(ink):
    """What a silhouette (a set of pixels, its holes filled) is: "block",
    "disc" or None."""
    xs, ys = [p[0] for p in ink], [p[1] for p in ink]
    w, h = max(xs) - min(xs) + 1, max(ys) - min(ys) + 1
    fill = len(ink) / float(w * h)
    # A thin bar (the minimise glyph) is a line, not a block.
    if fill >= 0.9 and min(w, h) >= 6:
        return "block"
    if 0.68 <= fill <= 0.88 and 0.85 <= w / float(h) <= 1.18:
        cx, cy = min(xs) + max(xs), min(ys) + max(ys)
        mirrored = sum((cx - x, y) in ink and (x, cy - y) in ink for x, y in ink)
        if mirrored >= 0.9 * len(ink):
            return "disc"
    return None


def _filled(box, ink):
    """ink with the holes it encloses: what the box's rim cannot reach."""
    x, y, w, h = box
    outside = set()
    todo = [p for p in ((x + i, y + j) for i in range(w) for j in (0, h - 1)) if p not in ink]
    todo += [p for p in ((x + i, y + j) for i in (0, w - 1) for j in range(h)) if p not in ink]
    while todo:
        p = todo.pop()
        if p in outside or p in ink or not (x <= p[0] < x + w and y <= p[1] < y + h):
            continue
        outside.add(p)
        todo.extend(((p[0] + 1, p[1]), (p[0] - 1, p[1]), (p[0], p[1] + 1), (p[0], p[1] - 1)))
    return {(x + i, y + j) for i in range(w) for j in range(h)} - outside


def _ring(ink):
    """Ink lying at one distance from its middle, all the way round (a gap
    of a quarter at most)."""
    xs, ys = [p[0] for p in ink], [p[1] for p in ink]
    w, h = max(xs) - min(xs) + 1, max(ys) - min(ys) + 1
    if w < 6 or not 0.85 <= w / float(h) <= 1.18:
        return False
    cx, cy = (min(xs) + max(xs)) / 2.0, (min(ys) + max(ys)) / 2.0
    radii = [math.hypot(x - cx, y - cy) for x, y in ink]
    mean = sum(radii) / len(radii)
    spread = math.sqrt(sum((r - mean) ** 2 for r in radii) / len(radii))
    sectors = {int((math.atan2(y - cy, x - cx) + math.pi) / (2 * math.pi) * 12) % 12 for x, y in ink}
    return spread < 0.15 * mean and len(sectors) >= 9


def placeholder(pic, box):
    """What the stand-in picture in box is ("block", "disc", "ring"), or
    None for a picture that draws something of its own. The stand-in is one
    colour (a small mark inside may differ) in a plain shape."""
    ink = _inked(pic, box)
    if len(ink) < 12:
        return None
    back = _back(pic, box)
    # The glyph's colour: the commonest among its strongest pixels.
    far = {p: max(abs(pic.at(*p)[i] - back[i]) for i in range(3)) for p in ink}
    strongest = max(far.values())
    counts = {}
    for p, d in far.items():
        if d * 5 >= strongest * 4:
            counts[pic.at(*p)] = counts.get(pic.at(*p), 0) + 1
    main = max(counts, key=counts.get)
    # One colour: every ink pixel is that colour mixed with the background
    # (the edges), but for a small mark.
    d = [main[i] - back[i] for i in range(3)]
    length = float(sum(v * v for v in d))

    def blend(c):
        e = [c[i] - back[i] for i in range(3)]
        t = min(1.0, max(0.0, sum(e[i] * d[i] for i in range(3)) / length))
        return max(abs(e[i] - t * d[i]) for i in range(3)) <= 30
    blends = sum(blend(pic.at(*p)) for p in ink)
    if blends < ONE_COLOUR * len(ink):
        return None
    filled = _filled(box, ink)
    shape = _shape(filled)
    if shape is None:
        return "ring" if _ring(ink) else None
    # A solid shape: a disc may carry the stand-in's mark, a block is plain
    # only bare (a card with a tick on it is a picture).
    if len(ink) >= 0.75 * len(filled):
        return shape if shape == "disc" or blends >= BARE_BLOCK * len(ink) else None
    # Hollow: plain when the ink is only its outline (a ring, a square's
    # frame), not when something is drawn inside (a clock's hands).
    xs, ys = [p[0] for p in filled], [p[1] for p in filled]
    inner = set(filled)
    for _ in range(max(2, int(0.2 * min(max(xs) - min(xs) + 1, max(ys) - min(ys) + 1)))):
        inner = {p for p in inner if all(q in inner for q in ((p[0] + 1, p[1]), (p[0] - 1, p[1]),
                                                              (p[0], p[1] + 1), (p[0], p[1] - 1)))}
    if len(ink & inner) <= 0.05 * len(ink):
        return "ring" if shape == "disc" else "block"
    return None


def placeholder_pictures(pic, window):
    """Showing picture widgets without text whose picture is the stand-in."""
    out = []
    for n in window.walk():
        if not n.showing or n.role not in PICTURE_ROLES or n.name or not _inside(pic, n.extents):
            continue
        kind = placeholder(pic, n.extents)
        if kind:
            out.append((n, kind))
    return out


def _parents(window):
    up = {}
    for n in window.walk():
        for c in n.children:
            up[id(c)] = n
    return up


def _overlap(a, b):
    ax, ay, aw, ah = a
    bx, by, bw, bh = b
    return min(ax + aw, bx + bw) - max(ax, bx), min(ay + ah, by + bh) - max(ay, by)


def overlapped_labels(window):
    """(label, widget) for showing labels with text that another showing
    widget (not one holding the label, nor held by it) lies over."""
    up = _parents(window)

    def line(n):
        out = set()
        while id(n) in up:
            n = up[id(n)]
            out.add(id(n))
        return out
    # A label without text is a picture or a background laid under others.
    drawn = [n for n in window.walk() if n.showing and n.role in DRAWN_ROLES and n.extents[2] > 0 and n.extents[3] > 0
             and (n.role != "label" or n.name.strip())]
    out = []
    for label in drawn:
        if label.role != "label" or not label.name.strip():
            continue
        above = line(label)
        for other in drawn:
            if other is label or id(other) in above or id(label) in line(other):
                continue
            w, h = _overlap(label.extents, other.extents)
            if w >= OVERLAP and h >= OVERLAP:
                out.append((label, other))
                break
    return out


def shared_sibling_pictures(pic, window):
    """Pairs of picture widgets without text side by side under one parent
    (each a thing of its own: the login methods, a title bar's buttons)
    that show one picture."""
    out = []
    for parent in window.walk():
        kids = [n for n in parent.children if n.showing and n.role in PICTURE_ROLES and not n.name
                and _inside(pic, n.extents)]
        for i, a in enumerate(kids):
            for b in kids[i + 1:]:
                if same_picture(pic, a.extents, b.extents):
                    out.append((a, b))
    return out


def faults(shot_path, window):
    """Every picture not drawn, text cut short, picture shown for two
    things, stand-in picture and covered label in window, as seen in the
    screenshot at shot_path, as lines for a failure message."""
    pic = Picture(shot_path)
    where = "%r (%s)" % (window.name, shot_path)
    return (["picture not drawn in %s: %r" % (where, n) for n in blank_pictures(pic, window)] +
            ["text cut short in %s: %r" % (where, n) for n in cut_texts(pic, window)] +
            ["one picture for two things in %s: %r and %r" % (where, a, b)
             for a, b in shared_sibling_pictures(pic, window)] +
            ["stand-in picture (a plain %s) in %s: %r" % (kind, where, n)
             for n, kind in placeholder_pictures(pic, window)] +
            ["label covered in %s: %r under %r" % (where, a, b) for a, b in overlapped_labels(window)])


def check_window(case, shot_path, window):
    """case fails with every fault of window in the screenshot."""
    found = faults(shot_path, window)
    case.assertEqual([], found, "\n".join(found))
