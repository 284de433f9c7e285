#!/usr/bin/python3
"""Checks that the desktop program's windows leave the service's channel to
the session: no file under gui/ outside core/ and QuillGateUtility/ (and the
tests) includes the channel's header or the helpers built on it. A window
asks through core/servicesession.h and names commands by core/servicecommands.h.

  gui_channel_check.py [--root SOURCE_DIR]

Prints each offending include as file:line and exits 1 when there is one."""

import argparse
import os
import re
import sys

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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    args = parser.parse_args()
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
