#!/usr/bin/python3
"""Compiles each recently changed source that a build tree compiles inside a
batch (a unity file) on its own, syntax only, with its batch's command: a
source that compiles only beside another that includes what it forgot fails
here, in seconds, instead of in the next unbatched build.

  check_alone.py BUILD_DIR [--commits N] [--jobs N]

The sources checked are those changed by the last N commits (default 40) and
the uncommitted ones; the tree must have compile_commands.json."""

import argparse
import json
import os
import re
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

INCLUDE = re.compile(r'^#include "(.+)"$')


def changed_sources(src, commits):
    """Absolute paths of the sources changed lately, as they are now."""
    out = subprocess.run(["git", "-C", src, "log", "-n", str(commits), "--name-only", "--format="],
                         capture_output=True, text=True).stdout.split()
    out += subprocess.run(["git", "-C", src, "diff", "--name-only", "HEAD"], capture_output=True, text=True).stdout.split()
    out += subprocess.run(["git", "-C", src, "ls-files", "--others", "--exclude-standard"],
                          capture_output=True, text=True).stdout.split()
    return {os.path.realpath(os.path.join(src, p)) for p in out if re.search(r"\.(c|cc|cpp|cxx)$", p)}


def batch_members(unity):
    members = []
    with open(unity) as f:
        for line in f:
            m = INCLUDE.match(line.strip())
            if m:
                members.append(os.path.realpath(m.group(1)))
    return members


def alone_command(entry, unity, member):
    """The batch's command for one member: syntax only, no object written."""
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-MD", "-MMD", "-c"):
            continue
        out.append(member if os.path.realpath(os.path.join(entry["directory"], a)) == unity else a)
    if out and os.path.basename(out[0]) == "ccache":
        out = out[1:]
    return out + ["-fsyntax-only"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--commits", type=int, default=40)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    opts = parser.parse_args()
    src = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
    with open(os.path.join(opts.build, "compile_commands.json")) as f:
        entries = json.load(f)
    wanted = changed_sources(src, opts.commits)
    work = []
    for entry in entries:
        unity = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        if "/Unity/unity_" not in unity or not os.path.exists(unity):
            continue
        for member in batch_members(unity):
            if member in wanted:
                work.append((member, entry["directory"], alone_command(entry, unity, member)))

    def check(item):
        member, directory, cmd = item
        done = subprocess.run(cmd, cwd=directory, capture_output=True, text=True)
        return member, done.returncode, done.stderr

    failed = 0
    with ThreadPoolExecutor(max_workers=max(1, opts.jobs)) as pool:
        for member, rc, err in pool.map(check, work):
            if rc != 0:
                failed += 1
                print("%s does not compile on its own:\n%s" % (os.path.relpath(member, src), err), file=sys.stderr)
    print("check_alone: %d batched sources changed lately, %d compile only inside their batch" % (len(work), failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
