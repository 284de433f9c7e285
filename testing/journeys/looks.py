"""What a user sees wrong at a glance, read from a screenshot and the
accessibility tree together: a picture that is not drawn, a text cut at its
widget's edge."""

from desktop import Picture

# A pixel this far (in any channel) from its row's background is ink.
INK = 60
# Roles whose widgets show only a picture when they carry no text.
PICTURE_ROLES = ("graphic", "push button")
TEXT_ROLES = ("label", "check box", "radio button")
FRAME = 0.5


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


def faults(shot_path, window):
    """Every picture not drawn and text cut short in window, as seen in
    the screenshot at shot_path, as lines for a failure message."""
    pic = Picture(shot_path)
    where = "%r (%s)" % (window.name, shot_path)
    return (["picture not drawn in %s: %r" % (where, n) for n in blank_pictures(pic, window)] +
            ["text cut short in %s: %r" % (where, n) for n in cut_texts(pic, window)])


def check_window(case, shot_path, window):
    """case fails with every fault of window in the screenshot."""
    found = faults(shot_path, window)
    case.assertEqual([], found, "\n".join(found))
