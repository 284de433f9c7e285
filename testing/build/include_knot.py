#!/usr/bin/env python3
"""Measure the largest knot of mutually including files under a source folder.

A source and its header (same folder, same stem) are one unit: the knot is the
largest strongly connected component of the include graph over those units.
Test folders are left out: they may include anything.

    include_knot.py [--root service] [--list-includes FILE] [--members]

Prints the knot's sources, files and folders, and, for each --list-includes
file, the project headers it includes.
"""

import argparse
import os
import re
import sys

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


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--root', default='service')
    ap.add_argument('--list-includes', action='append', default=[])
    ap.add_argument('--members', action='store_true', help='print the knot\'s units')
    args = ap.parse_args()

    files = scan(args.root)
    resolve = resolver(files)
    edges = {}
    unresolved_of = {}
    for f in files:
        u = unit(f)
        edges.setdefault(u, set())
        for name in includes_of(f):
            t = resolve(f, name)
            if t is None:
                unresolved_of.setdefault(f, []).append(name)
                continue
            if unit(t) != u:
                edges[u].add(unit(t))

    knot = set(largest_knot(edges))
    knot_files = [f for f in files if unit(f) in knot]
    sources = sorted({unit(f) for f in knot_files if not f.endswith(('.h', '.hpp'))})
    folders = sorted({os.path.relpath(os.path.dirname(f), args.root).split(os.sep)[0] for f in knot_files})
    print(f'knot: {len(knot)} units, {len(sources)} sources, {len(knot_files)} files, {len(folders)} folders '
          f'({", ".join(folders)})')
    if args.members:
        for u in sorted(knot):
            print('  ' + u)

    for target in args.list_includes:
        target = os.path.normpath(target)
        if target not in set(files):
            print(f'{target}: not found under {args.root}', file=sys.stderr)
            return 2
        names = includes_of(target)
        own = [(n, resolve(target, n)) for n in names]
        own = [(n, t) for n, t in own if t is not None]
        dirs = sorted({os.path.relpath(os.path.dirname(t), args.root).split(os.sep)[0] for _, t in own})
        print(f'{target}: {len(own)} project headers across {len(dirs)} folders ({", ".join(dirs)})')
        for n, t in own:
            print(f'  {n:40s} {t}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
