#!/usr/bin/python3
"""Checks that the lines changed in C and C++ sources follow .clang-format,
without asking anyone to reformat code nobody touched.

  format_check.py [--fix]

"Changed" means: on a branch, the lines that differ from where it left main
(the merge base with origin/main, else main); on main itself, or where no
main is known, the lines that differ from the commit recorded in
testing/build/format-base (the one the layout rules came in with). The
working tree counts, committed or not. Without git (a tarball) or without
the base commit (a shallow clone) there is nothing to compare, and the check
says so and passes. --fix rewrites the flagged lines in place."""

import argparse
import os
import subprocess
import sys

EXTENSIONS = "c,cc,cpp,cxx,h,hpp"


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fix", action="store_true")
    opts = parser.parse_args()
    src = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
    if git(src, "rev-parse", "--is-inside-work-tree") != "true":
        print("format-check: not a git checkout, nothing to compare")
        return 0
    base, why = base_commit(src)
    if base is None:
        print("format-check: %s, nothing to compare" % why)
        return 0
    cmd = ["git", "-C", src, "clang-format", "--extensions", EXTENSIONS, "--force"]
    if not opts.fix:
        cmd.append("--diff")
    done = subprocess.run(cmd + [base], capture_output=True, text=True)
    if done.returncode != 0:
        print(done.stdout + done.stderr, file=sys.stderr)
        return 1
    if not opts.fix and "diff --git" in done.stdout:
        print(done.stdout)
        print("format-check: the lines above changed since %s are not laid out as .clang-format says "
              "(python3 testing/build/format_check.py --fix rewrites them)" % why, file=sys.stderr)
        return 1
    print("format-check: changed lines since %s follow .clang-format" % why)
    return 0


if __name__ == "__main__":
    sys.exit(main())
