"""Differential peer for the JSON library, on Python's json module.

gen DIR COUNT SEED   writes COUNT random documents DIR/NNN.json (strict JSON,
                     varied number literals, escapes, nesting, duplicate names)
compare DIR          for every DIR/X.json checks that DIR/X.out (the library's
                     print of its parse) holds the same tree

Number kinds follow the library's rule: a literal without fraction digits and
with a zero exponent is an integer, every other number a double; integers
outside the 64-bit range come back as doubles, infinities as null.
"""
import json
import math
import os
import random
import sys

INT_MIN = -(1 << 63)
UINT_MAX = (1 << 64) - 1


def parse_float(literal):
    mantissa, _, exponent = literal.lower().partition("e")
    if "." not in mantissa and int(exponent or "0") == 0:
        return ("int", int(mantissa))
    return ("float", float(literal))


def load(text):
    return json.loads(
        text,
        parse_int=lambda s: ("int", int(s)),
        parse_float=parse_float,
        parse_constant=lambda s: ("float", float(s)),
        object_pairs_hook=lambda pairs: ("object", pairs),
    )


def same(expected, actual, path):
    """Returns None when the trees match, else a description of the first difference."""
    if isinstance(expected, tuple) and expected[0] == "int":
        value = expected[1]
        if INT_MIN <= value <= UINT_MAX:
            ok = actual == ("int", value)
        else:
            ok = isinstance(actual, tuple) and actual[0] == "float" and actual[1] == float(value)
        return None if ok else "%s: expected integer %d, got %r" % (path, value, actual)
    if isinstance(expected, tuple) and expected[0] == "float":
        value = expected[1]
        if math.isinf(value):
            return None if actual is None else "%s: expected null for %r, got %r" % (path, value, actual)
        ok = (isinstance(actual, tuple) and actual[0] == "float" and actual[1] == value
              and math.copysign(1, actual[1]) == math.copysign(1, value))
        return None if ok else "%s: expected double %r, got %r" % (path, value, actual)
    if isinstance(expected, tuple) and expected[0] == "object":
        if not (isinstance(actual, tuple) and actual[0] == "object") or len(actual[1]) != len(expected[1]):
            return "%s: expected object of %d members, got %r" % (path, len(expected[1]), actual)
        for (ek, ev), (ak, av) in zip(expected[1], actual[1]):
            if ek != ak:
                return "%s: expected name %r, got %r" % (path, ek, ak)
            diff = same(ev, av, path + "." + ek)
            if diff:
                return diff
        return None
    if isinstance(expected, list):
        if not isinstance(actual, list) or len(actual) != len(expected):
            return "%s: expected array of %d, got %r" % (path, len(expected), actual)
        for i, (e, a) in enumerate(zip(expected, actual)):
            diff = same(e, a, "%s[%d]" % (path, i))
            if diff:
                return diff
        return None
    if type(expected) is not type(actual) or expected != actual:
        return "%s: expected %r, got %r" % (path, expected, actual)
    return None


class Generator:
    def __init__(self, seed):
        self.rnd = random.Random(seed)

    def ws(self):
        return self.rnd.choice(["", "", "", " ", "\n\t", "  \r\n"])

    def number(self):
        r = self.rnd
        choice = r.randrange(12)
        if choice == 0:
            return str(r.choice([0, 1, -1, UINT_MAX, INT_MIN, (1 << 63) - 1, 1 << 63, 4294967295, -2147483648]))
        if choice == 1:
            return str(r.choice([UINT_MAX + 1, INT_MIN - 1, 10 ** 30, -(10 ** 25), 123456789012345678901234567890]))
        if choice == 2:
            return str(r.randrange(-(1 << 63), 1 << 64))
        if choice == 3:
            return str(r.randrange(-1000, 1000))
        if choice == 4:
            return repr(r.uniform(-1e6, 1e6))
        if choice == 5:
            return repr(r.random() * 10 ** r.randrange(-320, 308))
        if choice == 6:
            return "%d%s%s%d" % (r.randrange(0, 100), r.choice("eE"), r.choice(["", "+", "-"]), r.randrange(0, 40))
        if choice == 7:
            return "%d%s%s%s" % (r.randrange(0, 100), r.choice("eE"), r.choice(["", "+", "-"]), "0" * r.randrange(1, 4))
        if choice == 8:
            return "%s%d.%s" % (r.choice(["", "-"]), r.randrange(0, 1000), "".join(r.choice("0123456789") for _ in range(r.randrange(1, 25))))
        if choice == 9:
            return r.choice(["0.1", "1e-7", "0.1234567", "-0.0", "3.0", "2.5E-3", "1.0e0", "5e-324", "1.7976931348623157e308"])
        if choice == 10:
            return "-0"
        return "%d.%de%d" % (r.randrange(0, 10), r.randrange(0, 10 ** 6), r.randrange(-300, 300))

    def char(self):
        r = self.rnd
        kind = r.randrange(10)
        if kind < 5:
            return chr(r.randrange(0x20, 0x7F))
        if kind == 5:
            return chr(r.randrange(1, 0x20))
        if kind == 6:
            return chr(r.randrange(0x80, 0x800))
        if kind == 7:
            cp = r.randrange(0x800, 0xFFFE)
            return chr(cp) if not 0xD800 <= cp <= 0xDFFF else "x"
        if kind == 8:
            return chr(r.randrange(0x10000, 0x110000))
        return r.choice(['"', "\\", "/"])

    def string(self):
        text = "".join(self.char() for _ in range(self.rnd.randrange(0, 12)))
        out = ['"']
        for ch in text:
            if self.rnd.random() < 0.3 and ch != "/":
                out.append(json.dumps(ch, ensure_ascii=True)[1:-1])
            elif ch == "/" and self.rnd.random() < 0.5:
                out.append("\\/")
            else:
                out.append(json.dumps(ch, ensure_ascii=False)[1:-1])
        out.append('"')
        return "".join(out)

    def value(self, depth):
        r = self.rnd
        kind = r.randrange(10 if depth < 6 else 6)
        if kind == 0:
            return r.choice(["true", "false", "null"])
        if kind in (1, 2, 3):
            return self.number()
        if kind in (4, 5):
            return self.string()
        if kind in (6, 7):
            items = [self.ws() + self.value(depth + 1) + self.ws() for _ in range(r.randrange(0, 6))]
            return "[" + ",".join(items) + "]"
        names = [self.string() for _ in range(r.randrange(0, 6))]
        if names and r.random() < 0.2:
            names.append(names[0])
        members = [self.ws() + n + self.ws() + ":" + self.ws() + self.value(depth + 1) + self.ws() for n in names]
        return "{" + ",".join(members) + "}"


def gen(folder, count, seed):
    generator = Generator(seed)
    os.makedirs(folder, exist_ok=True)
    for i in range(count):
        with open(os.path.join(folder, "%03d.json" % i), "w", encoding="utf-8") as f:
            f.write(generator.ws() + generator.value(0) + generator.ws())


def compare(folder):
    failures = 0
    checked = 0
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".json"):
            continue
        source = os.path.join(folder, name)
        printed = source[:-5] + ".out"
        with open(source, encoding="utf-8") as f:
            expected = load(f.read())
        if not os.path.exists(printed):
            print("%s: the library did not parse it" % name)
            failures += 1
            continue
        with open(printed, encoding="utf-8") as f:
            actual = load(f.read())
        diff = same(expected, actual, "$")
        checked += 1
        if diff:
            print("%s: %s" % (name, diff))
            failures += 1
    print("compared %d documents, %d differ" % (checked, failures))
    return 1 if failures or checked == 0 else 0


def main(argv):
    if len(argv) == 5 and argv[1] == "gen":
        gen(argv[2], int(argv[3]), int(argv[4]))
        return 0
    if len(argv) == 3 and argv[1] == "compare":
        return compare(argv[2])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
