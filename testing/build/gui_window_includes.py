#!/usr/bin/env python3
"""List the desktop program's files that include another window's header.

A window header is a header under gui/, outside the shared folders (widgets/,
QuillGateUtility/, res/, tests/), that declares a class derived, directly or
through other classes declared under gui/, from one of Qt's widget classes.
Such a header may be included only by:
  1. a source that defines members of a class the header declares (the
     window's own sources, however many files they are split into);
  2. the tests under gui/tests/;
  3. the sources of a composing window, where the header's widget is a child
     of it: the class is not a top-level window (derived from neither QDialog
     nor BaseDialog, BaseWidget or QMainWindow, and no one instance reached
     through a static instance()), and the including source, or another
     source of a class the including source defines members of, creates it
     with a parent: `new Class(...)` with arguments, none of them nullptr.
Everything else goes through gui/core/uiroutes.h. gui/core/ holds the
program's model: it declares no window and includes no window header at all.

    gui_window_includes.py [--root gui] [--self-test]

Prints one line per violation and exits 1 if there is any.
"""

import argparse
import os
import re
import sys
import tempfile
import unittest

INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"/]+/)*([^"/]+)"|<([^>/]+/)*([^>/]+)>)', re.MULTILINE)
CLASS = re.compile(r'^(?:class|struct)\s+(\w+)(?:\s+final)?\s*(?::\s*([^{;]+))?\{', re.MULTILINE)
EXTS = ('.cpp', '.h')
# Folders every window may include: the window bases, shared pieces and the
# utility library; pictures and tests are no product code.
SHARED = ('widgets', 'QuillGateUtility', 'res', 'tests')
MODEL = 'core'
QT_WIDGETS = {
    'QWidget', 'QDialog', 'QMainWindow', 'QFrame', 'QLabel', 'QPushButton', 'QToolButton', 'QAbstractButton',
    'QMenu', 'QLineEdit', 'QComboBox', 'QListWidget', 'QScrollArea', 'QStackedWidget', 'QTabWidget',
}
TOP_LEVEL = {'QDialog', 'QMainWindow', 'BaseDialog', 'BaseWidget'}
MAX_FILE_BYTES = 4 << 20


def strip_comments(text):
    text = re.sub(r'/\*.*?\*/', ' ', text, flags=re.DOTALL)
    return re.sub(r'//[^\n]*', '', text)


def read(path):
    if os.path.getsize(path) > MAX_FILE_BYTES:
        return ''
    with open(path, encoding='utf-8', errors='replace') as f:
        return strip_comments(f.read())


def scan(root):
    files = []
    for d, subdirs, names in os.walk(root):
        subdirs.sort()
        for n in sorted(names):
            if n.endswith(EXTS):
                files.append(os.path.relpath(os.path.join(d, n), root))
    return files


def top_folder(rel):
    return rel.split(os.sep)[0] if os.sep in rel else ''


def classes_of(text):
    """Each class the text declares with its base names (template arguments too)."""
    return {m.group(1): set(re.findall(r'\w+', m.group(2) or '')) - {'public', 'protected', 'private', 'virtual'}
            for m in CLASS.finditer(text)}


def widget_kinds(bases):
    """For every class declared under the root: None (no widget), 'child' or 'top'."""
    memo = {}

    def kind(name, seen=()):
        if name in memo:
            return memo[name]
        if name in TOP_LEVEL:
            return 'top'
        if name in QT_WIDGETS:
            return 'child'
        if name not in bases or name in seen:
            return None
        kinds = {kind(b, seen + (name,)) for b in bases[name]}
        memo[name] = 'top' if 'top' in kinds else 'child' if 'child' in kinds else None
        return memo[name]

    return {name: kind(name) for name in bases}


def defines_member(text, cls):
    # A definition starts at the line's beginning: `Type Class::member(`.
    pattern = r'^(?![ \t])[\w:<>,*& ]*\b%s::~?\w+\s*\(' % re.escape(cls)
    return re.search(pattern, text, re.MULTILINE) is not None


def creates_child(text, cls):
    """True when the text makes cls with arguments, none of them a null parent."""
    for m in re.finditer(r'\bnew\s+%s\s*\(' % re.escape(cls), text):
        depth, i = 1, m.end()
        while i < len(text) and depth:
            depth += {'(': 1, ')': -1}.get(text[i], 0)
            i += 1
        args = [a.strip() for a in text[m.end():i - 1].split(',')]
        if args != [''] and not any(a in ('nullptr', 'NULL') for a in args):
            return True
    return False


def violations(root):
    files = scan(root)
    texts = {f: read(os.path.join(root, f)) for f in files}
    bases, declared_in = {}, {}
    for f in files:
        if f.endswith('.h'):
            for cls, b in classes_of(texts[f]).items():
                bases[cls] = b
                declared_in.setdefault(f, []).append(cls)
    kinds = widget_kinds(bases)
    windows = {}
    for f, names in declared_in.items():
        if top_folder(f) in SHARED:
            continue
        found = {c: kinds[c] for c in names if kinds.get(c)}
        if found:
            windows[os.path.basename(f)] = (f, found, names)
    defined_by = {}
    for f in files:
        for cls in bases:
            if f.endswith('.cpp') and defines_member(texts[f], cls):
                defined_by.setdefault(cls, set()).add(f)

    def composes(f, cls):
        sources = {f}
        for owner, owner_files in defined_by.items():
            if f in owner_files:
                sources |= owner_files
        return any(creates_child(texts[s], cls) for s in sources)

    out = []
    for f, names in sorted(declared_in.items()):
        if top_folder(f) == MODEL and f in {w[0] for w in windows.values()}:
            out.append('%s: declares a window in %s/, which holds the model' % (f, MODEL))
    for f in files:
        if top_folder(f) == 'tests':
            continue
        text = texts[f]
        for m in INCLUDE.finditer(text):
            name = m.group(2) or m.group(4)  # "window.h" or <window.h>
            if name not in windows:
                continue
            header, found, declared = windows[name]
            if header == f or os.path.basename(f) == name:
                continue
            if any(defines_member(text, c) for c in declared):
                continue
            if top_folder(f) == MODEL:
                out.append('%s: includes the window header %s (%s/ holds the model)' % (f, header, MODEL))
                continue
            singleton = {c for c in found if re.search(r'\bstatic\s+%s\s*\*\s*instance\s*\(' % c, texts[header])}
            if any(k == 'child' and c not in singleton and composes(f, c) for c, k in found.items()):
                continue
            out.append('%s: includes the window header %s (%s)' % (f, header, ', '.join(sorted(found))))
    return out


class SelfTest(unittest.TestCase):
    """Each kind of include on a small tree: allowed ones pass, the rest are listed."""

    def tree(self, files):
        root = tempfile.mkdtemp(prefix='qg_gui_windows_')
        self.addCleanup(lambda: __import__('shutil').rmtree(root, True))
        for rel, body in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'w') as f:
                f.write(body)
        return root

    BASE = {
        'pages/home.cpp': '#include "home.h"\n#include "gauge.h"\nvoid Home::build() { new Gauge(this); }\n',
        'widgets/basedialog.h': 'class BaseDialog : public FramelessBase<QDialog> {\n};\n',
        'pages/gauge.h': 'class Gauge : public QWidget {\n};\n',
        'pages/home.h': 'class Home : public QWidget {\n};\n',
        'dialogs/about.h': 'class Ui_About {\n};\nclass About : public BaseDialog {\n};\n',
        'dialogs/tray.h': 'class Tray : public QWidget {\npublic:\n    static Tray* instance();\n};\n',
        'core/model.h': 'class Model : public QObject {\n};\n',
    }

    def test_each_kind_of_include(self):
        cases = (
            # what, file, its text, listed
            ('own source', 'dialogs/about.cpp', '#include "about.h"\nvoid About::show() {}\n', False),
            ('own second source', 'dialogs/aboutmore.cpp', '#include "about.h"\nint About::more(int) { return 0; }\n',
             False),
            ('own form', 'dialogs/aboutform.cpp', '#include "about.h"\nvoid Ui_About::setupUi(QDialog*) {}\n', False),
            ('one-instance window called', 'pages/home.cpp',
             '#include "tray.h"\nvoid Home::f()\n{\n    Tray::instance()->show();\n}\n', True),
            ('a test', 'tests/AboutTest.cpp', '#include "about.h"\n', False),
            ('composing a child', 'pages/home.cpp',
             '#include "home.h"\n#include "gauge.h"\nvoid Home::build() { new Gauge(this); }\n', False),
            ('folder-qualified child', 'pages/home.cpp',
             '#include "home.h"\n#include "pages/gauge.h"\nvoid Home::build() { new Gauge(m_box); }\n', False),
            ('child without a parent', 'pages/home.cpp',
             '#include "home.h"\n#include "gauge.h"\nvoid Home::build() { new Gauge(nullptr); }\n', True),
            ('child with a parent last', 'pages/home.cpp',
             '#include "home.h"\n#include "gauge.h"\nvoid Home::build() { new Gauge(size(1, 2), m_box); }\n', False),
            ('child with a null parent last', 'pages/home.cpp',
             '#include "home.h"\n#include "gauge.h"\nvoid Home::build() { new Gauge(2, nullptr); }\n', True),
            ('child made without arguments', 'pages/home.cpp',
             '#include "home.h"\n#include "gauge.h"\nvoid Home::build() { new Gauge(); }\n', True),
            ('child only called', 'pages/home.cpp', '#include "gauge.h"\nvoid f(Gauge* g) { g->show(); }\n', True),
            ('opening a dialog', 'pages/home.cpp', '#include "about.h"\nvoid Home::f() { new About(this); }\n', True),
            ('a dialog in angle brackets', 'pages/home.cpp', '#include <about.h>\nvoid Home::f() { new About(this); }\n',
             True),
            ('a child in angle brackets', 'pages/home.cpp',
             '#include <home.h>\n#include <pages/gauge.h>\nvoid Home::build() { new Gauge(this); }\n', False),
            ('a one-instance window', 'pages/home.cpp',
             '#include "tray.h"\nvoid Home::f() { new Tray(this); Tray::instance(); }\n', True),
            ('composer\'s other source', 'pages/homedata.cpp',
             '#include "home.h"\n#include "gauge.h"\nvoid Home::fill(Gauge* g) { g->show(); }\n', False),
            ('commented-out creation', 'pages/home.cpp',
             '#include "gauge.h"\nvoid Home::f() { /* new Gauge(this); */ }\n', True),
            ('shared base', 'pages/home.cpp', '#include "basedialog.h"\n', False),
            ('model', 'pages/home.cpp', '#include "model.h"\n', False),
            ('model including a window', 'core/model.cpp', '#include "gauge.h"\nvoid f() { new Gauge(w); }\n', True),
        )
        for what, rel, text, listed in cases:
            with self.subTest(what):
                files = dict(self.BASE)
                files[rel] = text
                found = [v for v in violations(self.tree(files)) if v.startswith(rel + ':')]
                self.assertEqual(bool(found), listed, found)

    def test_window_declared_in_the_model(self):
        files = dict(self.BASE)
        files['core/popup.h'] = 'class Popup : public BaseDialog {\n};\n'
        self.assertIn('core/popup.h: declares a window in core/, which holds the model', violations(self.tree(files)))

    def test_window_through_project_base(self):
        files = dict(self.BASE)
        files['pages/card.h'] = 'class Card : public Gauge, public IView {\n};\n'
        files['pages/list.cpp'] = '#include "card.h"\nvoid f(Card* c) { c->hide(); }\n'
        self.assertEqual(['pages/list.cpp: includes the window header pages/card.h (Card)'],
                         violations(self.tree(files)))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--root', default=os.path.join(here, '..', '..', 'gui'))
    ap.add_argument('--self-test', action='store_true')
    args = ap.parse_args()
    if args.self_test:
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(SelfTest)
        return 0 if unittest.TextTestRunner(verbosity=1).run(suite).wasSuccessful() else 1
    found = violations(os.path.normpath(args.root))
    for v in found:
        print(v)
    if found:
        print('%d includes of another window\'s header under gui/: reach the window through core/uiroutes.h'
              % len(found), file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
