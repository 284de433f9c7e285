#!/usr/bin/python3
"""Runs cppcheck over the project's own sources: the faults it is sure of
(leaks on error paths, null and uninitialised reads, out-of-bounds access)
and its warnings (members a constructor leaves unset, use after move,
suspicious string and memory calls), less the few kinds listed with their
reason in testing/build/cppcheck-suppressions.txt. Each source is analysed
with the defines and include folders its build tree compiles it with (a
batched source with its batch's), so the tree must have
compile_commands.json. cppcheck reads no system header: Qt's macros (slots,
signals, meta-type declarations) it knows from its Qt library configuration,
so the desktop program's files are analysed rather than given up on.

  analyse.py BUILD_DIR [--jobs N] [FILE ...]
  analyse.py --self-test

Sources in the build tree (generated code), the reference peer and the
test code (tests, fixtures, benchmarks, fuzz targets: the sanitizers watch
them run) are left out. A finding fails the run; a deliberate exception is marked on its line
with a cppcheck-suppress comment and the reason beside it. Results of
unchanged sources are kept in BUILD_DIR/analysis between runs.

Before the tree, the analysis is run on the small dialog in
testing/build/analyse_fixture/ (--self-test runs only that): the sound
source must pass and the planted null dereference in a slot must be found,
or the run fails without analysing the tree."""

import argparse
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

INCLUDE = re.compile(r'^#include "(.+)"$')
SOURCE = re.compile(r"\.(c|cc|cpp|cxx)$")
# Test programs, fixtures and benchmarks run under the sanitizers instead.
TEST_CODE = re.compile(r"(^|/)(tests?|testing|bench|fuzz)/")
HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "analyse_fixture")
# The self-test's cases: fixture source, the finding it must give (None: none).
PLANTED = (("sound.cpp", None), ("planted.cpp", "[nullPointer]"))


def batch_members(unity):
    with open(unity) as f:
        return [os.path.realpath(m.group(1)) for m in (INCLUDE.match(l.strip()) for l in f) if m]


def units(build, src):
    """One compile command per own source the tree compiles (a batch's
    command for each of its members)."""
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    seen, out = set(), []
    for entry in entries:
        path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        members = batch_members(path) if "/Unity/unity_" in path and os.path.exists(path) else [path]
        for member in members:
            if member in seen or not member.startswith(src + os.sep) or member.startswith(build + os.sep):
                continue
            if not SOURCE.search(member) or TEST_CODE.search(os.path.relpath(member, src)):
                continue
            seen.add(member)
            args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
            if os.path.basename(args[0]) == "ccache":
                args = args[1:]
            keep = [a for a in args if a.startswith(("-D", "-I", "-std="))]
            out.append({"directory": entry["directory"], "file": member,
                        "command": " ".join(shlex.quote(a) for a in [args[0]] + keep + ["-c", member])})
    return out


def analyse(src, build, work, jobs, cache):
    """Runs cppcheck on the units; returns its exit status and its findings."""
    options = ["--enable=warning", "--inline-suppr", "--library=qt",
               "--include=" + os.path.join(HERE, "cppcheck-system.h"), "--quiet", "--error-exitcode=1",
               "--suppressions-list=" + os.path.join(HERE, "cppcheck-suppressions.txt"),
               "-i", build, "--template={file}:{line}: {severity} [{id}] {message}"]
    # cppcheck keeps a source's results while the source is unchanged, whatever
    # the options and the macros it was given: one folder for each set of them.
    key = hashlib.sha1(repr(options).encode())
    for name in ("cppcheck-system.h", "cppcheck-suppressions.txt"):
        with open(os.path.join(HERE, name), "rb") as f:
            key.update(f.read())
    cache = os.path.join(cache, key.hexdigest()[:12])
    if os.path.isdir(os.path.dirname(cache)):
        for old in os.listdir(os.path.dirname(cache)):
            if old != os.path.basename(cache):
                shutil.rmtree(os.path.join(os.path.dirname(cache), old), ignore_errors=True)
    os.makedirs(cache, exist_ok=True)
    project = os.path.join(cache, "compile_commands.json")
    with open(project, "w") as f:
        json.dump(work, f)
    cmd = ["cppcheck", "--project=" + project, "--cppcheck-build-dir=" + cache, "-j", str(max(1, jobs))] + options
    done = subprocess.run(cmd, cwd=src, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return done.returncode, done.stdout


def self_test(verbose):
    """The fixture dialog through the same steps as the tree: compile
    commands of a build tree (with the compiler cache and Qt's system
    folders in them), units, cppcheck. Returns the failures."""
    failures = []
    with tempfile.TemporaryDirectory(prefix="qg_analyse_") as build:
        build = os.path.realpath(build)
        qt = "-isystem /usr/include/x86_64-linux-gnu/qt5 -isystem /usr/include/x86_64-linux-gnu/qt5/QtWidgets"
        entries = [{"directory": build, "file": os.path.join(FIXTURE, name),
                    "command": "/usr/bin/ccache /usr/bin/c++ -DQT_WIDGETS_LIB -I%s %s -Wall -std=gnu++17 -o x.o -c %s"
                               % (FIXTURE, qt, os.path.join(FIXTURE, name))} for name, _ in PLANTED]
        with open(os.path.join(build, "compile_commands.json"), "w") as f:
            json.dump(entries, f)
        work = units(build, FIXTURE)
        for name, finding in PLANTED:
            path = os.path.join(FIXTURE, name)
            code, out = analyse(FIXTURE, build, [w for w in work if w["file"] == path], 1,
                                os.path.join(build, "analysis-" + name))
            if verbose:
                print("analyse self-test: %s: %s" % (name, out.strip() or "no findings"))
            if finding is None and (code != 0 or out.strip()):
                failures.append("%s: the sound source gave findings:\n%s" % (name, out))
            elif finding is not None and (code == 0 or finding not in out):
                failures.append("%s: the planted fault was not found (%s expected):\n%s" % (name, finding, out))
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--self-test", action="store_true")
    parser.add_argument("files", nargs="*")
    opts = parser.parse_intermixed_args()
    if not opts.self_test and not opts.build:
        parser.error("a build folder or --self-test")
    start = time.monotonic()
    failures = self_test(opts.self_test)
    for failure in failures:
        print("analyse self-test: " + failure, file=sys.stderr)
    if failures or opts.self_test:
        print("analyse self-test: %s in %.0f s" % ("failed" if failures else "passed", time.monotonic() - start))
        return 1 if failures else 0
    src = os.path.realpath(os.path.join(HERE, "..", ".."))
    build = os.path.realpath(opts.build)
    work = units(build, src)
    if opts.files:
        wanted = {os.path.realpath(f) for f in opts.files}
        work = [w for w in work if w["file"] in wanted]
    code, out = analyse(src, build, work, opts.jobs, os.path.join(build, "analysis"))
    sys.stdout.write(out)
    print("analyse: %d sources in %.0f s, %s" % (len(work), time.monotonic() - start,
                                                  "findings above" if code else "no findings"))
    return code


if __name__ == "__main__":
    sys.exit(main())
