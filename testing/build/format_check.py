#!/usr/bin/python3
"""Checks that the lines changed in C and C++ sources follow .clang-format,
without asking anyone to reformat code nobody touched.

  format_check.py [--fix] [--self-test]

"Changed" means: on a branch, the lines that differ from where it left main
(the merge base with origin/main, else main); on main itself, or where no
main is known, the lines that differ from the commit recorded in
testing/build/format-base (the one the layout rules came in with). The
working tree counts, committed or not. Without git (a tarball) or without
the base commit (a shallow clone) there is nothing to compare, and the check
says so and passes. --fix rewrites the flagged lines in place. A file moved
or renamed counts only for the lines that changed in it.
--self-test runs the check on small repositories of its own."""

import argparse
import contextlib
import io
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

EXTENSIONS = "c,cc,cpp,cxx,h,hpp"
SOURCE = re.compile(r".*\.(%s)" % EXTENSIONS.replace(",", "|"), re.IGNORECASE)


def git(src, *args):
    done = subprocess.run(["git", "-C", src, *args], capture_output=True, text=True)
    return done.stdout.strip() if done.returncode == 0 else None


def base_commit(src):
    head = git(src, "rev-parse", "HEAD")
    for ref in ("origin/main", "main"):
        if git(src, "rev-parse", "--verify", "--quiet", ref + "^{commit}"):
            fork = git(src, "merge-base", "HEAD", ref)
            if fork and fork != head:
                return fork, "where this branch left " + ref
            break
    with open(os.path.join(src, "testing", "build", "format-base")) as f:
        recorded = f.read().strip()
    if git(src, "cat-file", "-e", recorded + "^{commit}") is None:
        return None, "the recorded base %s is not in this clone" % recorded[:12]
    return recorded, "the recorded base " + recorded[:12]


def check(src, fix):
    if git(src, "rev-parse", "--is-inside-work-tree") != "true":
        print("format-check: not a git checkout, nothing to compare")
        return 0
    base, why = base_commit(src)
    if base is None:
        print("format-check: %s, nothing to compare" % why)
        return 0
    # The lines changed since the base, a moved or renamed file compared with
    # what it was (git clang-format would count every line of it as new).
    # Read as bytes: a changed file may be in any encoding.
    diff = subprocess.run(["git", "-C", src, "-c", "core.quotePath=false", "diff", "-M", "-U0", "--no-color",
                           "--no-ext-diff", base, "--"], capture_output=True)
    if diff.returncode != 0:
        print(diff.stderr.decode("utf-8", "replace"), file=sys.stderr)
        return 1
    # A source that is not UTF-8 text cannot be judged (clang-format reads
    # UTF-8): it is named and fails the check; the rest is checked as usual.
    kept, foreign = [], []
    for path, part in sections(diff.stdout):
        if path is not None and SOURCE.fullmatch(path) and not utf8(part, os.path.join(src, path)):
            foreign.append(path)
        else:
            kept.append(part)
    regex = r".*\.(%s)" % EXTENSIONS.replace(",", "|")
    cmd = ["clang-format-diff", "-p1", "-iregex", regex] + (["-i"] if fix else [])
    done = subprocess.run(cmd, input=b"".join(kept).decode("utf-8", "replace"), cwd=src, capture_output=True,
                          text=True)
    if done.returncode != 0:
        print(done.stdout + done.stderr, file=sys.stderr)
        return 1
    for path in foreign:
        print("format-check: %s: not UTF-8 text, so its layout cannot be checked (save it as UTF-8)" % path,
              file=sys.stderr)
    if not fix and done.stdout.strip():
        print(done.stdout)
        print("format-check: the lines above changed since %s are not laid out as .clang-format says "
              "(python3 testing/build/format_check.py --fix rewrites them)" % why, file=sys.stderr)
        return 1
    if foreign:
        return 1
    print("format-check: changed lines since %s follow .clang-format" % why)
    return 0


def sections(diff):
    """The diff split per file: (the path it has now, or None when deleted; its bytes)."""
    out = []
    for part in re.split(rb"(?m)^(?=diff --git )", diff):
        if part:
            new = re.search(rb"(?m)^\+\+\+ b/(.*)$", part)
            out.append((new.group(1).decode("utf-8", "replace") if new else None, part))
    return out


def utf8(part, path):
    """True when the changed lines and the file they are in are UTF-8 text."""
    try:
        part.decode("utf-8")
        if os.path.isfile(path):
            with open(path, "rb") as f:
                f.read().decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


class SelfTest(unittest.TestCase):
    """A branch off main in a repository of its own, with the project's rules."""

    UNTOUCHED = "int f(int a)\n{\n    return a;\n}\n"  # laid out otherwise than the rules
    BAD = "int g( int b ){return b;}\n"

    def setUp(self):
        self.src = tempfile.mkdtemp(prefix="qg_format_")
        self.addCleanup(shutil.rmtree, self.src, True)
        here = os.path.dirname(os.path.abspath(__file__))
        shutil.copy(os.path.join(here, "..", "..", ".clang-format"), self.src)
        self.write("old/a.cpp", self.UNTOUCHED)
        self.git("init", "-q", "-b", "main")
        self.git("add", "-A")
        self.git("-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "base")
        self.git("checkout", "-q", "-b", "work")

    def write(self, rel, text):
        os.makedirs(os.path.dirname(os.path.join(self.src, rel)), exist_ok=True)
        with open(os.path.join(self.src, rel), "w") as f:
            f.write(text)

    def git(self, *args):
        subprocess.run(["git", "-C", self.src, *args], check=True, capture_output=True)

    def test_only_changed_lines_count(self):
        cases = (
            # what, steps on the branch, passes
            ("nothing changed", [], True),
            ("moved as it is", [("mv", "old/a.cpp", "new/a.cpp")], True),
            ("renamed and committed", [("mv", "old/a.cpp", "old/b.cpp"), ("commit",)], True),
            ("moved with a badly laid out line", [("mv", "old/a.cpp", "new/a.cpp"),
                                                  ("append", "new/a.cpp", SelfTest.BAD)], False),
            ("a badly laid out line in place", [("append", "old/a.cpp", SelfTest.BAD)], False),
            # A source in another encoding is named, not a crash; other files are not judged.
            ("a source not in UTF-8", [("append", "old/a.cpp", b"// caf\xe9\n")], False, "old/a.cpp: not UTF-8"),
            ("notes not in UTF-8", [("append", "old/notes.txt", b"caf\xe9\n")], True),
        )
        for what, steps, passes, *said in cases:
            with self.subTest(what):
                self.git("checkout", "-q", "-f", "main")
                self.git("clean", "-qfdx", "-e", ".clang-format")
                self.git("checkout", "-q", "-B", "work")
                self.git("-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "work")
                for step in steps:
                    if step[0] == "mv":
                        os.makedirs(os.path.dirname(os.path.join(self.src, step[2])), exist_ok=True)
                        self.git("mv", step[1], step[2])
                    elif step[0] == "append":
                        text = step[2] if isinstance(step[2], bytes) else step[2].encode()
                        with open(os.path.join(self.src, step[1]), "ab") as f:
                            f.write(text)
                        self.git("add", "-N", step[1])
                    else:
                        self.git("-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", what)
                heard = io.StringIO()
                with contextlib.redirect_stdout(heard), contextlib.redirect_stderr(heard):
                    code = check(self.src, False)
                self.assertEqual(passes, code == 0, heard.getvalue())
                for words in said:
                    self.assertIn(words, heard.getvalue())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fix", action="store_true")
    parser.add_argument("--self-test", action="store_true")
    opts = parser.parse_args()
    if opts.self_test:
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(SelfTest)
        return 0 if unittest.TextTestRunner(verbosity=1).run(suite).wasSuccessful() else 1
    return check(os.path.realpath(os.path.join(os.path.dirname(__file__), "..", "..")), opts.fix)


if __name__ == "__main__":
    sys.exit(main())
