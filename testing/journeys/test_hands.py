"""The journeys' typing against a field that loses keystrokes as a loaded
desktop does: what the field holds is read back (a secret field tells only
its length) and typed again; a field that never takes the text fails the
step as typing."""

import unittest

from desktop import Desktop


class Field:
    """A line edit as the program keeps it: the focus comes with a click;
    ctrl+a selects all, a key replaces the selection; lost lists the
    keystroke numbers (counted over the whole run) the desktop drops."""

    def __init__(self, secret=False, held="old", lost=(), lost_clicks=0):
        self.secret = secret
        self.text = held
        self.selected = False
        self.focused = False
        self.lost = set(lost)
        self.keystrokes = 0
        self.lost_clicks = lost_clicks
        self.extents = (10, 10, 100, 20)

    def press(self, key):
        self.keystrokes += 1
        if self.keystrokes in self.lost or not self.focused:
            return
        if key == "ctrl+a":
            self.selected = True
            return
        if self.selected:
            self.text = ""
            self.selected = False
        if key == "BackSpace":
            self.text = self.text[:-1]
        else:
            self.text += key


class Hands(Desktop):
    """The desktop's hands and eyes on one Field, without a display."""

    def __init__(self, field):  # pylint: disable=super-init-not-called
        self.field = field

    def click_node(self, node):
        if self.field.lost_clicks:
            self.field.lost_clicks -= 1
            return
        self.field.focused = True

    def key(self, *keys):
        for k in keys:
            self.field.press(k)

    def type(self, text):
        for ch in text:
            self.field.press(ch)

    def text_of(self, node):
        return "" if node.secret else node.text

    def chars_of(self, node):
        return len(node.text)


class FillReadsBack(unittest.TestCase):
    def test_fill(self):
        cases = [
            # name, secret, lost keystrokes, lost clicks
            ("nothing lost", False, (), 0),
            ("a letter of the text lost", False, (5,), 0),
            ("the select-all lost", False, (1,), 0),
            ("a letter of a password lost", True, (4,), 0),
            ("the first click lost", True, (), 1),
            ("a letter lost twice over", False, (6, 30), 0),
        ]
        for name, secret, lost, clicks in cases:
            with self.subTest(name):
                field = Field(secret=secret, lost=lost, lost_clicks=clicks)
                Hands(field).fill(field, "journey-4471", secret=secret)
                self.assertEqual("journey-4471", field.text)

    def test_a_field_that_never_takes_it_fails_as_typing(self):
        for secret in (False, True):
            with self.subTest(secret=secret):
                field = Field(secret=secret, lost=range(3, 10000, 7))
                with self.assertRaises(AssertionError) as caught:
                    Hands(field).fill(field, "journey-4471", secret=secret)
                self.assertTrue(str(caught.exception).startswith("typing:"), str(caught.exception))


if __name__ == "__main__":
    unittest.main(verbosity=2)
