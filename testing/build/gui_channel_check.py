#!/usr/bin/python3
"""Checks that the desktop program's windows leave the service's channel to
the session: no file under gui/ outside core/ and QuillGateUtility/ (and the
tests) includes the channel's header or the helpers built on it. A window
asks through core/servicesession.h and names commands by core/servicecommands.h.

  gui_channel_check.py [--root SOURCE_DIR] [--self-test]

Prints each offending include as file:line and exits 1 when there is one.
--self-test runs the rule on small trees of its own, a planted window that
includes the channel among them."""

import argparse
import os
import re
import shutil
import sys
import tempfile
import unittest

CHANNEL_HEADERS = ("tcpchannel.h", "servicerequest.h", "servicewatch.h")
ALLOWED = ("core", "QuillGateUtility", "tests")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')
EXTS = (".cpp", ".cc", ".h", ".hpp")
# A file this large is not a source; it is skipped rather than read.
MAX_FILE_BYTES = 4 << 20


def offenders(root, gui_dir):
    found = []
    for d, subdirs, names in os.walk(gui_dir):
        rel = os.path.relpath(d, gui_dir)
        if rel.split(os.sep)[0] in ALLOWED:
            subdirs[:] = []
            continue
        subdirs.sort()
        for name in sorted(names):
            path = os.path.join(d, name)
            if not name.endswith(EXTS) or os.path.getsize(path) > MAX_FILE_BYTES:
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if m and os.path.basename(m.group(1)) in CHANNEL_HEADERS:
                        found.append("%s:%d: includes %s" % (os.path.relpath(path, root), number, m.group(1)))
    return found


class SelfTest(unittest.TestCase):
    """One file under gui/ at a time: the windows' includes of the channel are listed."""

    def test_each_kind_of_include(self):
        cases = (
            # what, file under gui/, its text, listed
            ("a window including the channel", "login/loginpage.cpp", '#include "core/tcpchannel.h"\n', True),
            ("in angle brackets", "login/loginpage.cpp", "#include <servicerequest.h>\n", True),
            ("indented, spaced", "settings/page.h", '  #  include "servicewatch.h"\n', True),
            ("a window asking the session", "login/loginpage.cpp", '#include "core/servicesession.h"\n', False),
            ("commented out", "login/loginpage.cpp", '// #include "tcpchannel.h"\n', False),
            ("the session itself", "core/servicesession.cpp", '#include "tcpchannel.h"\n', False),
            ("the utility library", "QuillGateUtility/servicewatch.cpp", '#include "servicewatch.h"\n', False),
            ("a test", "tests/ChannelTest.cpp", '#include "tcpchannel.h"\n', False),
            ("not a source", "login/notes.txt", '#include "tcpchannel.h"\n', False),
        )
        for what, rel, text, listed in cases:
            with self.subTest(what):
                root = tempfile.mkdtemp(prefix="qg_gui_channel_")
                self.addCleanup(shutil.rmtree, root, True)
                path = os.path.join(root, "gui", rel)
                os.makedirs(os.path.dirname(path))
                with open(path, "w") as f:
                    f.write("// one file\n" + text)
                found = offenders(root, os.path.join(root, "gui"))
                self.assertEqual(["gui/%s:2: includes" % rel] if listed else [],
                                 [line.rsplit(" ", 1)[0] for line in found])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    if args.self_test:
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(SelfTest)
        return 0 if unittest.TextTestRunner(verbosity=1).run(suite).wasSuccessful() else 1
    gui_dir = os.path.join(args.root, "gui")
    if not os.path.isdir(gui_dir):
        print("gui_channel_check: no gui/ under %s" % args.root, file=sys.stderr)
        return 1
    found = offenders(args.root, gui_dir)
    for line in found:
        print(line, file=sys.stderr)
    if found:
        print("gui_channel_check: windows reach the service through core/servicesession.h, "
              "not the channel", file=sys.stderr)
        return 1
    print("gui_channel_check: no window includes the service's channel")
    return 0


if __name__ == "__main__":
    sys.exit(main())
