#!/usr/bin/python3
"""Says how many tests build trees configured without the reference peer
(QG_WITHOUT_PEERS) left out: each tree is configured again, configure only,
in a temporary folder with a stand-in for the peer's source (the files the
configuration looks for), and its tests are counted against the tree's.
Prints nothing for a tree that has the peer.

  peer_left_out.py BUILD_DIR[:LABEL] ..."""

import os
import re
import shutil
import subprocess
import sys
import tempfile

TOTAL = re.compile(r"^Total Tests: (\d+)$", re.M)


def cache_values(build):
    values = {}
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            m = re.match(r"^([A-Za-z_0-9]+):[A-Z]+=(.*)$", line.rstrip("\n"))
            if m:
                values[m.group(1)] = m.group(2)
    return values


def count_tests(build, label):
    done = subprocess.run(["ctest", "-N"] + (["-L", label] if label else []), cwd=build,
                          capture_output=True, text=True)
    m = TOTAL.search(done.stdout)
    if done.returncode != 0 or not m:
        raise SystemExit("peer_left_out: no test count in %s: %s" % (build, done.stdout + done.stderr))
    return int(m.group(1))


def with_stand_in(cache, label):
    """The number of tests the tree would have with the peer's source."""
    work = tempfile.mkdtemp(prefix="qg_peercount_")
    try:
        peer = os.path.join(work, "gmssl")
        os.makedirs(os.path.join(peer, "include", "gmssl"))
        with open(os.path.join(peer, "CMakeLists.txt"), "w") as f:
            f.write("cmake_minimum_required(VERSION 3.25)\nproject(stand_in C)\n")
        open(os.path.join(peer, "include", "gmssl", "tls.h"), "w").close()
        build = os.path.join(work, "build")
        args = ["cmake", "-S", cache["CMAKE_HOME_DIRECTORY"], "-B", build, "-G", "Ninja",
                "-DQG_GMSSL_SOURCE=" + peer, "-DQG_GMSSL_BUILD_DIR=" + os.path.join(work, "peer")]
        for name in ("CMAKE_BUILD_TYPE", "QG_SANITIZE", "QG_TIME_FACTOR", "QG_BUILD_TESTS"):
            if name in cache:
                args.append("-D%s=%s" % (name, cache[name]))
        env = dict(os.environ, CCACHE_DISABLE="1")
        done = subprocess.run(args, env=env, capture_output=True, text=True)
        if done.returncode != 0:
            raise SystemExit("peer_left_out: the count's configuration failed:\n" + done.stdout + done.stderr)
        return count_tests(build, label)
    finally:
        shutil.rmtree(work, True)


def main(trees):
    for tree in trees:
        build, _, label = tree.partition(":")
        if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
            continue
        cache = cache_values(build)
        source = cache.get("QG_GMSSL_SOURCE", "")
        if os.path.exists(os.path.join(source, "include", "gmssl", "tls.h")):
            continue
        have = count_tests(build, label)
        full = with_stand_in(cache, label)
        print("QG_WITHOUT_PEERS: %d of %d tests%s of %s were left out (no reference peer at %s)"
              % (full - have, full, " labelled " + label if label else "", build, source))
    return 0


if __name__ == "__main__":
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    sys.exit(main(sys.argv[1:]))
