#!/usr/bin/python3
"""Runs cppcheck over the project's own sources: the faults it is sure of
(leaks on error paths, null and uninitialised reads, out-of-bounds access)
and its warnings (members a constructor leaves unset, use after move,
suspicious string and memory calls), less the few kinds listed with their
reason in testing/build/cppcheck-suppressions.txt. Each source is analysed
with the defines and include folders its build tree compiles it with (a
batched source with its batch's), so the tree must have
compile_commands.json.

  analyse.py BUILD_DIR [--jobs N] [FILE ...]

Sources in the build tree (generated code), the reference peer and the
test code (tests, fixtures, benchmarks, fuzz targets: the sanitizers watch
them run) are left out. A finding fails the run; a deliberate exception is marked on its line
with a cppcheck-suppress comment and the reason beside it. Results of
unchanged sources are kept in BUILD_DIR/analysis between runs."""

import argparse
import json
import os
import re
import shlex
import subprocess
import sys
import time

INCLUDE = re.compile(r'^#include "(.+)"$')
SOURCE = re.compile(r"\.(c|cc|cpp|cxx)$")
# Test programs, fixtures and benchmarks run under the sanitizers instead.
TEST_CODE = re.compile(r"(^|/)(tests?|testing|bench|fuzz)/")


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("files", nargs="*")
    opts = parser.parse_intermixed_args()
    src = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
    build = os.path.realpath(opts.build)
    work = units(build, src)
    if opts.files:
        wanted = {os.path.realpath(f) for f in opts.files}
        work = [w for w in work if w["file"] in wanted]
    cache = os.path.join(build, "analysis")
    os.makedirs(cache, exist_ok=True)
    project = os.path.join(cache, "compile_commands.json")
    with open(project, "w") as f:
        json.dump(work, f)
    cmd = ["cppcheck", "--project=" + project, "--cppcheck-build-dir=" + cache, "-j", str(max(1, opts.jobs)),
           "--enable=warning", "--inline-suppr",
           "--include=" + os.path.join(src, "testing", "build", "cppcheck-system.h"), "--quiet", "--error-exitcode=1",
           "--suppressions-list=" + os.path.join(src, "testing", "build", "cppcheck-suppressions.txt"),
           "-i", build, "--template={file}:{line}: {severity} [{id}] {message}"]
    start = time.monotonic()
    done = subprocess.run(cmd, cwd=src)
    print("analyse: %d sources in %.0f s, %s" % (len(work), time.monotonic() - start,
                                                  "findings above" if done.returncode else "no findings"))
    return done.returncode


if __name__ == "__main__":
    sys.exit(main())
