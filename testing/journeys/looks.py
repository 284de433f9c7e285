"""What a user sees wrong at a glance, read from a screenshot and the
accessibility tree together: a picture that is not drawn, a text cut at its
widget's edge."""

from desktop import Picture

# A pixel this far (in any channel) from its row's background is ink.
INK = 60
# Roles whose widgets show only a picture when they carry no text.
PICTURE_ROLES = ("graphic", "push button")
TEXT_ROLES = ("label", "check box", "radio button")


def _ink(a, b):
    return max(abs(a[i] - b[i]) for i in range(3)) > INK


def _inside(pic, box):
    x, y, w, h = box
    return w > 0 and h > 0 and x >= 0 and y >= 0 and x + w <= pic.width and y + h <= pic.height


def blank_pictures(pic, window):
    """Showing picture widgets (a graphic, a button without text) that
    draw a single colour: their picture is missing."""
    out = []
    for n in window.walk():
        if not n.showing or n.role not in PICTURE_ROLES or n.name or not _inside(pic, n.extents):
            continue
        colours = pic.colours(n.extents)
        main = max(colours, key=colours.get)
        if not any(_ink(c, main) for c in colours):
            out.append(n)
    return out


def cut_texts(pic, window):
    """Showing labels and check boxes whose text's ink reaches their right
    edge where the screen beside them is bare: drawn cut short."""
    out = []
    for n in window.walk():
        if not n.showing or n.role not in TEXT_ROLES or not n.name.strip() or not _inside(pic, n.extents):
            continue
        x, y, w, h = n.extents
        edge = x + w - 1
        if w < 4 or edge + 1 >= pic.width:
            out.append(n)
            continue
        if any(_ink(pic.at(edge, row), pic.at(edge + 1, row)) for row in range(y, y + h)):
            out.append(n)
    return out


def check_window(case, shot_path, window):
    """case fails with every blank picture and cut text of window, as
    seen in shot_path."""
    pic = Picture(shot_path)
    blank = blank_pictures(pic, window)
    cut = cut_texts(pic, window)
    case.assertEqual([], blank, "pictures not drawn in %r (%s)" % (window.name, shot_path))
    case.assertEqual([], cut, "texts cut short in %r (%s)" % (window.name, shot_path))
