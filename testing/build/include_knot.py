#!/usr/bin/env python3
"""Measure the largest knot of mutually including files under a source folder.

A source and its header (same folder, same stem) are one unit: the knot is the
largest strongly connected component of the include graph over those units.
Test folders are left out: they may include anything.

    include_knot.py [--root service] [--list-includes FILE] [--members] [--max-sources N]
    include_knot.py --self-test

Prints the knot's sources, files and folders, and, for each --list-includes
file, the project headers it includes. With --max-sources it is a check: a
knot of more sources fails, its members listed (make include-knot-check
holds the service to the size its knot was cut down to).
"""

import argparse
import contextlib
import io
import os
import re
import shutil
import sys
import tempfile
import unittest

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
EXTS = ('.cpp', '.cc', '.c', '.h', '.hpp')
# A file larger than this is not source code; skip it rather than read it.
MAX_FILE_BYTES = 4 << 20


def scan(root):
    files = []
    for d, subdirs, names in os.walk(root):
        subdirs[:] = sorted(s for s in subdirs if s != 'tests')
        for n in sorted(names):
            if n.endswith(EXTS):
                files.append(os.path.normpath(os.path.join(d, n)))
    return files


def includes_of(path):
    if os.path.getsize(path) > MAX_FILE_BYTES:
        return []
    with open(path, encoding='utf-8', errors='replace') as f:
        return INCLUDE.findall(f.read())


def resolver(files):
    by_base = {}
    for f in files:
        by_base.setdefault(os.path.basename(f), []).append(f)
    known = set(files)

    def resolve(src, name):
        near = os.path.normpath(os.path.join(os.path.dirname(src), name))
        if near in known:
            return near
        # Bare or folder-qualified names reach through include directories:
        # match on the path's tail, the nearest candidate first.
        cands = [f for f in by_base.get(os.path.basename(name), [])
                 if f.endswith('/' + name) or f == name]
        if not cands:
            return None
        here = os.path.dirname(src)
        cands.sort(key=lambda f: (-len(os.path.commonpath([here, f])), f))
        return cands[0]
    return resolve


def unit(path):
    return os.path.splitext(path)[0]


def largest_knot(edges):
    # Tarjan's algorithm, iterative so deep graphs do not hit the recursion cap.
    index, low, on, stack, comps = {}, {}, set(), [], []
    counter = 0
    for start in sorted(edges):
        if start in index:
            continue
        work = [(start, iter(sorted(edges[start])))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on.add(start)
        while work:
            v, it = work[-1]
            for w in it:
                if w not in index:
                    index[w] = low[w] = counter
                    counter += 1
                    stack.append(w)
                    on.add(w)
                    work.append((w, iter(sorted(edges.get(w, ())))))
                    break
                if w in on:
                    low[v] = min(low[v], index[w])
            else:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[v])
                if low[v] == index[v]:
                    comp = []
                    while True:
                        w = stack.pop()
                        on.discard(w)
                        comp.append(w)
                        if w == v:
                            break
                    comps.append(comp)
    return max(comps, key=len) if comps else []


def measure(root):
    """The largest knot under root: its units, and the files the units are made of."""
    files = scan(root)
    resolve = resolver(files)
    edges = {}
    for f in files:
        u = unit(f)
        edges.setdefault(u, set())
        for name in includes_of(f):
            t = resolve(f, name)
            if t is not None and unit(t) != u:
                edges[u].add(unit(t))
    knot = set(largest_knot(edges))
    return knot, [f for f in files if unit(f) in knot]


class SelfTest(unittest.TestCase):
    """Small trees: the knot a loop of includes makes, and what it leaves out."""

    def tree(self, files):
        root = tempfile.mkdtemp(prefix='qg_knot_')
        self.addCleanup(shutil.rmtree, root, True)
        for rel, body in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'w') as f:
                f.write(body)
        return root

    CHAIN = {
        'a/A.h': '#include "b/B.h"\n', 'a/A.cpp': '#include "A.h"\n',
        'b/B.h': '', 'b/B.cpp': '#include "B.h"\n#include "c/C.h"\n',
        'c/C.h': '', 'c/C.cpp': '#include "C.h"\n',
    }

    def test_knots(self):
        cases = (
            # what, files added to the chain, sources in the knot
            ('a chain', {}, 1),
            ('a source closing the loop', {'c/C.cpp': '#include "C.h"\n#include "a/A.h"\n'}, 3),
            ('by its bare name', {'c/C.cpp': '#include "C.h"\n#include "A.h"\n'}, 3),
            ('a test closing it', {'c/tests/CTest.cpp': '#include "a/A.h"\n#include "c/C.h"\n'}, 1),
            ('commented out', {'c/C.cpp': '#include "C.h"\n// #include "a/A.h"\n'}, 1),
            ('a system header', {'c/C.cpp': '#include "C.h"\n#include <A.h>\n'}, 1),
        )
        for what, extra, size in cases:
            with self.subTest(what):
                knot, files = measure(self.tree(dict(self.CHAIN, **extra)))
                self.assertEqual(size, len({unit(f) for f in files if f.endswith('.cpp')}) or 1, sorted(knot))

    def test_limit(self):
        root = self.tree(dict(self.CHAIN, **{'c/C.cpp': '#include "C.h"\n#include "a/A.h"\n'}))
        for limit, code in ((3, 0), (2, 1)):
            with self.subTest(limit=limit):
                heard = io.StringIO()
                with contextlib.redirect_stdout(heard), contextlib.redirect_stderr(heard):
                    self.assertEqual(code, run(root, [], False, limit))
                if code:
                    self.assertIn('3 sources, more than the 2 allowed', heard.getvalue())


def run(root, list_includes, members, max_sources):
    knot, knot_files = measure(root)
    files = scan(root)
    resolve = resolver(files)
    sources = sorted({unit(f) for f in knot_files if not f.endswith(('.h', '.hpp'))})
    folders = sorted({os.path.relpath(os.path.dirname(f), root).split(os.sep)[0] for f in knot_files})
    print(f'knot: {len(knot)} units, {len(sources)} sources, {len(knot_files)} files, {len(folders)} folders '
          f'({", ".join(folders)})')
    over = max_sources is not None and len(sources) > max_sources
    if members or over:
        for u in sorted(knot):
            print('  ' + u)
    if over:
        print(f'include_knot: the largest knot of mutually including files under {root} has {len(sources)} sources, '
              f'more than the {max_sources} allowed: an include closed a loop (reach the other side through an '
              f'interface or a hook)', file=sys.stderr)
        return 1

    for target in list_includes:
        target = os.path.normpath(target)
        if target not in set(files):
            print(f'{target}: not found under {root}', file=sys.stderr)
            return 2
        names = includes_of(target)
        own = [(n, resolve(target, n)) for n in names]
        own = [(n, t) for n, t in own if t is not None]
        dirs = sorted({os.path.relpath(os.path.dirname(t), root).split(os.sep)[0] for _, t in own})
        print(f'{target}: {len(own)} project headers across {len(dirs)} folders ({", ".join(dirs)})')
        for n, t in own:
            print(f'  {n:40s} {t}')
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--root', default='service')
    ap.add_argument('--list-includes', action='append', default=[])
    ap.add_argument('--members', action='store_true', help='print the knot\'s units')
    ap.add_argument('--max-sources', type=int, help='fail when the knot has more sources')
    ap.add_argument('--self-test', action='store_true')
    args = ap.parse_args()
    if args.self_test:
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(SelfTest)
        return 0 if unittest.TextTestRunner(verbosity=1).run(suite).wasSuccessful() else 1
    return run(args.root, args.list_includes, args.members, args.max_sources)


if __name__ == '__main__':
    sys.exit(main())
